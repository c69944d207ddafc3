/*
 * Pins the exact JSON text written for a collection of profiles: key order, omitted keys and the
 * spelling of enumerators. Accepted collections pass through document_of and are compared as whole
 * strings, so even a change of spacing fails. Refusals call to_json directly, because these faults
 * are accepted on declaration and come to light when the document is written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Profiles.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;
using BuildModelTesting::strict_parse;

// The document of `profiles`, after checking that the strict parser reads it and that a second
// call gives the same bytes.
std::string document_of(const Profiles& profiles) {
    // The checks are EXPECT, not ASSERT, since a fatal assertion needs a function returning void.
    // The document is returned even after a failure, so the caller's comparison still shows the
    // difference.
    std::string document = profiles.to_json();
    EXPECT_EQ(profiles.to_json(), document);
    EXPECT_NO_THROW(strict_parse(document)) << document;
    return document;
}

TEST(BuildModelProfilesDocument, BuiltInAndEmptyCollections) {
    // The four lists of a profile are written even when empty, but with no profiles at all just
    // the empty array remains.
    EXPECT_EQ(document_of(Profiles{}), R"({"schema_version":1,"profiles":[]})");
    EXPECT_EQ(document_of(default_profiles()),
              R"({"schema_version":1,"profiles":[{"name":"debug","compile_options":["-O0","-g"],"link_options":[],)"
              R"("defines":[],"sanitizers":[]},{"name":"release","compile_options":["-O3","-DNDEBUG"],)"
              R"("link_options":[],"defines":[],"sanitizers":[]}]})");
}

// Set values are written even when they equal the starting values; unset ones and empty texts
// are left out, in declaration (not name) order.
TEST(BuildModelProfilesDocument, OnlyDeclaredFieldsAreWritten) {
    Profiles profiles;
    ProfileDescription p;
    p.name = "p";
    p.compiler = CompilerFamily::gcc;
    p.nondeterministic = false;
    profiles.define(p);
    ProfileDescription full;
    full.name = "full";
    full.compile_options = {"-O1"};
    full.parent = "p";
    full.link_options = {"-s"};
    full.defines = {"X"};
    full.compiler = CompilerFamily::clang;
    full.c_standard = CStandard::default_;
    full.cxx_standard = CxxStandard::cxx26;
    full.lto = LtoMode::none;
    full.sanitizers = {Sanitizer::thread, Sanitizer::undefined};
    // Holds a real tab. The expected text is a raw string, so its \t is a backslash and a letter,
    // the JSON escape.
    full.sysroot = "/sys\t";
    full.compiler_path = "/cc";
    // The lowest value has no positive counterpart in 64 bits, so writing a sign and then the
    // negated number would overflow.
    full.reproducibility_epoch = std::numeric_limits<std::int64_t>::min();
    full.nondeterministic = true;
    profiles.define(full);
    // Declared third and expected third, though sorting by name would put it first.
    profiles.add("a", {});
    ProfileDescription zero;
    zero.name = "zero";
    // Zero is a present value and is written; profile "a", which sets no epoch, has no such key.
    zero.reproducibility_epoch = 0;
    profiles.define(zero);
    EXPECT_EQ(document_of(profiles),
              R"({"schema_version":1,"profiles":[)"
              R"({"name":"p","compiler":"gcc","nondeterministic":false,"compile_options":[],"link_options":[],)"
              R"("defines":[],"sanitizers":[]},)"
              R"({"name":"full","parent":"p","compiler":"clang","c_standard":"default","cxx_standard":"c++26",)"
              R"("lto":"none","sysroot":"/sys\t","compiler_path":"/cc","reproducibility_epoch":-9223372036854775808,)"
              R"("nondeterministic":true,"compile_options":["-O1"],"link_options":["-s"],"defines":["X"],)"
              R"("sanitizers":["thread","undefined"]},)"
              R"({"name":"a","compile_options":[],"link_options":[],"defines":[],"sanitizers":[]},)"
              R"({"name":"zero","reproducibility_epoch":0,"compile_options":[],"link_options":[],"defines":[],)"
              R"("sanitizers":[]}]})");
}

TEST(BuildModelProfilesDocument, RefusedDocuments) {
    Profiles profiles;
    ProfileDescription odd_lto;
    odd_lto.name = "p";
    odd_lto.lto = static_cast<LtoMode>(7);  // declarations leave the LTO mode unchecked
    // Must succeed: the error belongs to to_json below, not to the definition.
    profiles.define(odd_lto);
    EXPECT_EQ(invalid_argument([&] { (void)profiles.to_json(); }), "unknown LTO mode");
    Profiles odd;
    // The name is accepted as it is; its bytes are checked when the document is written.
    odd.add("p\xC0\xAF", {});  // an overlong "/"
    EXPECT_EQ(invalid_argument([&] { (void)odd.to_json(); }), "JSON string contains invalid UTF-8");
}

}  // namespace
