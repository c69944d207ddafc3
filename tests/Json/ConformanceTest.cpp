// The public JSONTestSuite parsing cases, read in place from the shared test data.
#include "Zarn/Json/Strict.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/TestData.hpp"

namespace Json = Zarn::Json::Strict;
namespace fs = std::filesystem;

namespace {

// Parses each corpus file and judges the result by the first letter of its name: n must fail, y
// must succeed unless listed in kRejectedByDesign, and other letters may go either way. Accepted
// documents continue into expect_fixed_point, and rejected ones must report an offset inside the
// input or at its end. The same options serve parsing and reparsing, and their depth also limits
// serializing.
const Json::ParseOptions kOptions{.max_depth = 64, .allow_float = true};

// Accepted by the grammar but rejected on purpose: object keys are unique by design.
const std::set<std::string> kRejectedByDesign = {
    "y_object_duplicated_key.json",
    "y_object_duplicated_key_and_value.json",
};

struct Case {
    std::string name;
    std::string text;
};

// A missing directory records a failure and yields an empty list, which the caller's own check
// then turns into a stop.
std::vector<Case> load_cases() {
    const fs::path dir = ZarnTest::testdata_path("json-test-suite/test_parsing");
    std::vector<Case> cases;
    if (!fs::is_directory(dir)) {
        ADD_FAILURE() << "missing conformance directory " << dir;
        return cases;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Binary mode keeps the bytes untouched, which matters for cases about line ends or
        // malformed UTF-8.
        std::ifstream in(entry.path(), std::ios::binary);
        cases.push_back({entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
    }
    // Directory order is unspecified; sorting makes failures appear in the same order on each run.
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
    return cases;
}

// Serializing a parsed document and parsing and serializing that again changes no byte.
void expect_fixed_point(const Case& c, const Json::Value& value) {
    // The comparison starts from this output, not from the file's text, because whitespace,
    // escapes and key order may legitimately differ from the source.
    const auto first = Json::serialize(value, kOptions.max_depth);
    // ASSERT leaves only this helper, so the caller still goes on to the next document.
    ASSERT_TRUE(first.has_value()) << c.name << ": " << first.error().message;
    const auto reparsed = Json::parse(*first, kOptions);
    ASSERT_TRUE(reparsed.has_value()) << c.name << ": " << reparsed.error().message;
    const auto second = Json::serialize(*reparsed, kOptions.max_depth);
    ASSERT_TRUE(second.has_value()) << c.name;
    EXPECT_EQ(*second, *first) << c.name;
}

}  // namespace

TEST(JsonConformance, TestParsingCorpus) {
    ZARN_REQUIRE_TESTDATA("json-test-suite/test_parsing");
    const std::vector<Case> cases = load_cases();
    ASSERT_FALSE(cases.empty());
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        const auto result = Json::parse(c.text, kOptions);
        const char kind = c.name.front();
        if (kind == 'n') {
            ASSERT_FALSE(result.has_value()) << c.name << " was accepted";
            EXPECT_LE(result.error().offset, c.text.size()) << c.name;
        } else if (kind == 'y' && kRejectedByDesign.contains(c.name)) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().message, "duplicate object key") << c.name;
        } else if (kind == 'y') {
            // The streamed error is evaluated only when the expectation fails, so error() isn't
            // called on a successful result.
            EXPECT_TRUE(result.has_value())
                << c.name << ": " << result.error().message << " at " << result.error().offset;
        }
        if (result.has_value()) {
            ++accepted;
            expect_fixed_point(c, *result);
        } else {
            EXPECT_LE(result.error().offset, c.text.size()) << c.name;
        }
    }
    // Without an accepted document the fixed-point check would never have run.
    EXPECT_GT(accepted, 0u);
}
