// The binary compatibility key: its fields from a profile, its hash and matching against variants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zarn/Build/Package/BinaryCompatibility.hpp"

namespace {

using Zarn::Build::CompilerFamily;
using Zarn::Build::LtoMode;
using Zarn::Build::ProfileContext;
using Zarn::Build::Sanitizer;
using Zarn::Build::Package::BinaryCompatibilityKey;
using Zarn::Build::Package::BinaryVariantMeta;
using Zarn::Build::Package::make_binary_compatibility_key;
using Zarn::Build::Toolchain::ToolchainCapabilities;

// Sets only the inputs that the key tests vary or expect back. Sanitizers, LTO and link options
// keep the ProfileContext defaults, so a test that needs them assigns them on the returned value.
ProfileContext profile(CompilerFamily compiler, std::vector<std::string> compile_options) {
    ProfileContext context;
    context.name = "release";
    context.compiler = compiler;
    context.os = "linux";
    context.architecture = "x86_64";
    context.compile_options = std::move(compile_options);
    return context;
}

// Pins the digest of a default key to a literal. A change to the tag or to the way empty fields
// are fed in shows up here. Swapped fields would go unnoticed because all of them are empty, so
// the tests below cover position.
TEST(BuildFetchKey, EmptyKeyHashesTheTagAndTenEmptyFields) {
    EXPECT_EQ(BinaryCompatibilityKey{}.compute_key_hash(),
              "a7bcae947cb72617e0516f45b739c6c2d29deca050e5349c59cda3bde90ccaab");
}

TEST(BuildFetchKey, StdlibAndCpuFlagsComeFromWholeCompileOptions) {
    struct Case {
        CompilerFamily compiler;
        std::vector<std::string> options;
        std::string cxx_stdlib;
        std::string cpu_flags;
    };
    // Without a usable -stdlib option, gcc gives libstdc++ and clang gives the undecided
    // "libstdc++/libc++". When the option is repeated, the last one wins. The value must match as
    // a whole: "-stdlib=libc++abi" is not read as libc++, so gcc keeps its default. Of the CPU
    // options, -march and -mcpu are kept in their given order, duplicates and empty values
    // included, while -mtune is dropped.
    const Case cases[] = {
        {CompilerFamily::gcc, {}, "libstdc++", ""},
        {CompilerFamily::clang, {}, "libstdc++/libc++", ""},
        {CompilerFamily::gcc, {"-stdlib=libc++"}, "libc++", ""},
        {CompilerFamily::gcc, {"-stdlib=libc++", "-stdlib=libstdc++"}, "libstdc++", ""},
        {CompilerFamily::clang, {"-stdlib=libstdc++", "-stdlib=libc++"}, "libc++", ""},
        {CompilerFamily::gcc,
         {"-O2", "-march=armv8-a", "-mtune=native", "-mcpu=cortex-a72", "-stdlib=libc++abi"},
         "libstdc++",
         "-march=armv8-a,-mcpu=cortex-a72"},
        {CompilerFamily::gcc, {"-march="}, "libstdc++", "-march="},
        {CompilerFamily::gcc, {"-mcpu=a", "-march=b", "-mcpu=a"}, "libstdc++", "-mcpu=a,-march=b,-mcpu=a"},
    };
    for (const Case& c : cases) {
        // Rows have no name, so a failure is identified by its options. The two rows without
        // options print alike and differ only in the expected library.
        SCOPED_TRACE(testing::PrintToString(c.options));
        ProfileContext context = profile(c.compiler, c.options);
        context.link_options = {"-stdlib=libc++", "-march=ignored"};  // link options are not read
        const auto key = make_binary_compatibility_key(context, {}, "", "");
        EXPECT_EQ(key.cxx_stdlib, c.cxx_stdlib);
        EXPECT_EQ(key.cpu_flags, c.cpu_flags);
    }
}

TEST(BuildFetchKey, FieldsInTheirPlaces) {
    ProfileContext context = profile(CompilerFamily::clang, {"-march=x86-64-v3"});
    // Built by hand: the build model refuses address together with thread.
    context.sanitizers = {Sanitizer::thread, Sanitizer::address, Sanitizer::undefined};
    // Thread was listed first above, yet the key is expected to say "address+thread+undefined", so
    // the text does not follow the order written here.
    context.lto = LtoMode::thin;
    const auto key = make_binary_compatibility_key(context, {"clang 17.0.6", "x86_64-pc-linux-gnu"}, "one", "two");
    // Designated initialisers must follow the declaration order of the struct, so reordering its
    // fields breaks this list at compile time. The two caller values differ so that swapping them
    // fails the comparison.
    const BinaryCompatibilityKey expected{
        .os = "linux",
        .architecture = "x86_64",
        .compiler = "clang",
        .toolchain_identity = "clang 17.0.6|x86_64-pc-linux-gnu",
        .cxx_stdlib = "libstdc++/libc++",
        .caller_value_1 = "one",
        .cpu_flags = "-march=x86-64-v3",
        .sanitizers = "address+thread+undefined",
        .lto = "thin",
        .caller_value_2 = "two",
    };
    EXPECT_EQ(key, expected);

    // Absent inputs are not all spelled the same way: an empty toolchain still yields the
    // separator "|", no sanitizers yield an empty text, and LTO yields the word "none".
    const auto plain = make_binary_compatibility_key(profile(CompilerFamily::gcc, {}), ToolchainCapabilities{}, "", "");
    EXPECT_EQ(plain.toolchain_identity, "|");
    EXPECT_EQ(plain.sanitizers, "");
    EXPECT_EQ(plain.lto, "none");
}

TEST(BuildFetchKey, OutOfRangeEnumerationThrows) {
    // The cast yields a value meant to match no enumerator. The key builder must throw for it
    // instead of hashing some fallback text.
    ProfileContext context = profile(static_cast<CompilerFamily>(9), {});
    EXPECT_THROW((void)make_binary_compatibility_key(context, {}, "", ""), std::invalid_argument);
}

TEST(BuildFetchKey, EveryFieldAndItsBoundaryEntersTheHash) {
    // Joined without separators, "ab" + "c" and "a" + "bc" are both "abc". The hashes must still
    // differ, which holds only if the boundary between fields is hashed too.
    BinaryCompatibilityKey base;
    base.os = "ab";
    base.architecture = "c";
    BinaryCompatibilityKey moved = base;
    moved.os = "a";
    moved.architecture = "bc";
    // The same "x" goes into one caller value and then into the other, so the hash must depend on
    // which field holds a text as well as on the text.
    BinaryCompatibilityKey second = base;
    second.caller_value_2 = "x";
    BinaryCompatibilityKey first = base;
    first.caller_value_1 = "x";

    EXPECT_EQ(base.compute_key_hash(), BinaryCompatibilityKey(base).compute_key_hash());
    EXPECT_NE(base.compute_key_hash(), moved.compute_key_hash());
    EXPECT_NE(base.compute_key_hash(), second.compute_key_hash());
    EXPECT_NE(first.compute_key_hash(), second.compute_key_hash());
}

TEST(BuildFetchKey, MatchingComparesTheTenTextsOnly) {
    BinaryCompatibilityKey key;
    key.os = "linux";
    key.compiler = "gcc";
    key.lto = "none";
    key.caller_value_2 = "abi";
    // The digest, URL, signature and public key are filled in although the key has no counterpart
    // for them, which shows that they do not disturb a match.
    BinaryVariantMeta variant;
    variant.variant_id = "v1";
    variant.os = "linux";
    variant.compiler = "gcc";
    variant.lto = "none";
    variant.caller_value_2 = "abi";
    variant.sha256 = "d";
    variant.download_url = "http://h/x";
    variant.signature = "s";
    variant.public_key = "k";
    EXPECT_TRUE(key.matches(variant));

    BinaryVariantMeta other_id = variant;
    other_id.variant_id = "v2";
    other_id.signature.reset();
    EXPECT_TRUE(key.matches(other_id));

    BinaryVariantMeta longer = variant;
    // The explicit length keeps the trailing NUL, making a four-character text. A comparison that
    // stopped at the NUL would wrongly see "abi" in both.
    longer.caller_value_2 = std::string("abi\0", 4);
    EXPECT_FALSE(key.matches(longer));
    BinaryVariantMeta cased = variant;
    cased.os = "Linux";
    EXPECT_FALSE(key.matches(cased));
}

}  // namespace
