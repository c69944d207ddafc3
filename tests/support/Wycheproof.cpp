// Loading of the Wycheproof test-vector files from the shared test data.
#include "support/Wycheproof.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/TestData.hpp"

namespace ZarnTest {
namespace {

using Zarn::Json::Strict::Value;

// Loads a JSON vector file and flattens its groups into one list of cases. The constructor parses
// the text into document_, then walks testGroups and their tests; each case copies its id, comment
// and result but points back into document_ for the rest. The accessors follow those pointers
// later, so the file object must outlive the use of its cases. Missing fields raise exceptions
// through member and text_member.
const Value& member(const Value& object, std::string_view name) {
    const Value* found = object.find(name);
    if (found == nullptr) throw std::runtime_error("Wycheproof: missing field '" + std::string(name) + "'");
    return *found;
}

const std::string& text_member(const Value& object, std::string_view name) {
    const std::string* text = member(object, name).if_string();
    if (text == nullptr) throw std::runtime_error("Wycheproof: field '" + std::string(name) + "' is not a string");
    return *text;
}

}  // namespace

ByteVector WycheproofCase::bytes(std::string_view name) const { return from_hex(text_member(*test, name)); }

std::int64_t WycheproofCase::integer(std::string_view name) const {
    // The test's own field wins; the group is searched only when the test lacks it, and member
    // throws if neither has it.
    const Value* found = test->find(name);
    if (found == nullptr) found = &member(*group, name);
    const std::int64_t* value = found->if_int64();
    if (value == nullptr) throw std::runtime_error("Wycheproof: field '" + std::string(name) + "' is not an integer");
    return *value;
}

WycheproofFile::WycheproofFile(std::string_view file_name) {
    const auto path = testdata_path("wycheproof") / file_name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Wycheproof: cannot open " + path.string());
    const std::string text(std::istreambuf_iterator<char>(in), {});
    auto parsed = Zarn::Json::Strict::parse(text);
    if (!parsed) throw std::runtime_error("Wycheproof: " + path.string() + ": " + parsed.error().message);
    // Stored before the walk because the cases keep pointers to values inside document_, which
    // must not be changed or replaced afterwards.
    document_ = std::move(*parsed);

    const auto* groups = member(document_, "testGroups").if_array();
    if (groups == nullptr) throw std::runtime_error("Wycheproof: testGroups is not an array");
    for (const Value& group : *groups) {
        const auto* tests = member(group, "tests").if_array();
        if (tests == nullptr) throw std::runtime_error("Wycheproof: tests is not an array");
        for (const Value& test : *tests) {
            WycheproofCase c;
            c.id = *member(test, "tcId").if_int64();
            c.comment = text_member(test, "comment");
            c.result = text_member(test, "result");
            c.test = &test;
            c.group = &group;
            cases_.push_back(std::move(c));
        }
    }
    const std::int64_t* declared = member(document_, "numberOfTests").if_int64();
    // The null check comes first, since a numberOfTests that is not an integer has no value to
    // compare. A mismatch rejects the whole file.
    if (declared == nullptr || static_cast<std::size_t>(*declared) != cases_.size()) {
        throw std::runtime_error("Wycheproof: " + path.string() + ": test count differs from numberOfTests");
    }
}

}  // namespace ZarnTest
