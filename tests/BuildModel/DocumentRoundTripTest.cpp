// Randomized, seeded and bounded: projects declared with arbitrary bytes in their texts are either
// refused as not UTF-8, or written as documents the strict parser reads back to the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "BuildModel/ModelTesting.hpp"
#include "Zarn/Build/Model/Project.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace {

using namespace Zarn::Build;
using BuildModelTesting::invalid_argument;
using BuildModelTesting::strict_parse;
using BuildModelTesting::valid_context;
namespace Json = Zarn::Json::Strict;

// Makes the random choices of a run. Numbers and texts draw from one engine, so adding or removing
// a draw changes everything after it for that seed. A seed repeats its project with the same
// build, but not surely with another compiler or library: the standard fixes the output of
// mt19937, but neither that of uniform_int_distribution nor the order in which function arguments
// are evaluated.
class RandomText {
  public:
    RandomText(std::uint32_t seed, bool raw_bytes) : engine_(seed), raw_bytes_(raw_bytes) {}

    // Both ends are included, so number(1, 6) can give 1 as well as 6.
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }

    // One to six pieces: plain and escaped ASCII, NUL and other control bytes, DEL, two-, three-
    // and four-byte characters, and (when asked for) a stray byte of 0x80 or above.
    std::string text() {
        // The NUL piece is built from a count and a character, because a string made from the
        // literal "\0" would end at once and be empty.
        static const std::vector<std::string> pieces{"a",
                                                     "Z",
                                                     "lib",
                                                     "/",
                                                     " ",
                                                     "\"",
                                                     "\\",
                                                     "\n",
                                                     "\t",
                                                     "\r",
                                                     std::string(1, '\0'),
                                                     "\x01",
                                                     "\x1F",
                                                     "\x7F",
                                                     "\xC3\xA9",
                                                     "\xE2\x82\xAC",
                                                     "\xF0\x9D\x84\x9E"};
        // At least one piece is added and none is empty, so the text is never empty and the
        // model's checks for empty names cannot be what refuses a declaration.
        std::string out;
        for (int count = number(1, 6); count > 0; --count) {
            // About one piece in ten is a stray byte. Without raw_bytes_ the number is not even
            // drawn, because && stops at the first operand.
            if (raw_bytes_ && number(0, 9) == 0) {
                out += static_cast<char>(number(0x80, 0xFF));
            } else {
                out += pieces[static_cast<std::size_t>(number(0, static_cast<int>(pieces.size()) - 1))];
            }
        }
        return out;
    }

  private:
    std::mt19937 engine_;
    bool raw_bytes_;
};

// Returns a reference into the parsed document, so the document must outlive it. A missing key
// throws, which ends the test as a failure instead of going on with a null pointer.
const Json::Value& member(const Json::Value& object, std::string_view key) {
    const Json::Value* found = object.find(key);
    if (found == nullptr) throw std::runtime_error("no member " + std::string(key));
    return *found;
}

const std::string& text_of(const Json::Value& value) { return *value.if_string(); }

// Every declared text of the project, compared with what the parsed document holds.
void expect_read_back(const Project& project, const Json::Value& document) {
    const auto& targets = *member(document, "targets").if_array();
    // A failed ASSERT returns from this helper, which keeps the loop from indexing past the
    // shorter list. The comparison by index also requires the document to keep the order of
    // declaration.
    ASSERT_EQ(targets.size(), project.targets().size());
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const TargetRecord& record = project.targets()[index];
        const Json::Value& written = targets[index];
        EXPECT_EQ(text_of(member(written, "name")), record.name);
        EXPECT_EQ(text_of(member(member(written, "sources").if_array()->at(0), "path")), record.sources[0].path);
        EXPECT_EQ(text_of(member(written, "working_directory")), record.working_directory);
        const auto& environment = *member(written, "environment").if_object();
        // The sizes must agree before entry is advanced in step with the record's map, or it could
        // run past the end.
        ASSERT_EQ(environment.size(), record.environment.size());
        auto entry = environment.begin();
        for (const auto& [key, value] : record.environment) {  // the same bytewise order
            EXPECT_EQ(entry->first, key);
            EXPECT_EQ(text_of(entry->second), value);
            ++entry;
        }
    }
    const auto& dependencies = *member(document, "dependencies").if_array();
    ASSERT_EQ(dependencies.size(), project.dependencies().size());
    for (std::size_t index = 0; index < dependencies.size(); ++index) {
        const DependencyRecord& record = project.dependencies()[index];
        const Json::Value& written = dependencies[index];
        EXPECT_EQ(text_of(member(written, "name")), record.name);
        EXPECT_EQ(text_of(member(member(written, "source"), "location")), record.location);
        const auto& options = *member(written, "options").if_object();
        ASSERT_EQ(options.size(), record.options.size());
        auto entry = options.begin();
        for (const auto& [key, value] : record.options) {
            EXPECT_EQ(entry->first, key);
            // The visitor turns whichever alternative the option holds into a Json::Value; the
            // test below declares text, integer and boolean options.
            EXPECT_EQ(entry->second,
                      std::visit([](const auto& alternative) { return Json::Value(alternative); }, value));
            ++entry;
        }
    }
}

// The texts the project stored (a refused declaration stores none of its own).
std::vector<std::string> stored_texts(const Project& project) {
    // Decides which outcome the test expects, so it has to list every stored text that random
    // bytes can reach. If one were left out, an invalid text there would make the test expect a
    // document that to_json() refuses to write.
    std::vector<std::string> texts;
    for (const auto& target : project.targets()) {
        texts.insert(texts.end(), {target.name, target.sources[0].path, target.working_directory});
        for (const auto& [key, value] : target.environment) texts.insert(texts.end(), {key, value});
    }
    for (const auto& dependency : project.dependencies()) {
        texts.insert(texts.end(), {dependency.name, dependency.location});
        for (const auto& [key, value] : dependency.options) {
            texts.push_back(key);
            // Integers and booleans hold no bytes that could be invalid, so only text values are
            // added.
            if (const auto* text = std::get_if<std::string>(&value)) texts.push_back(*text);
        }
    }
    return texts;
}

TEST(BuildModelDocumentRoundTrip, ArbitraryBytesAreRefusedOrReadBack) {
    int written = 0;
    int refused = 0;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Only even seeds may add stray bytes. The pieces are all valid UTF-8, so the 100 odd
        // seeds should each give a document that can be written.
        RandomText random(seed, seed % 2 == 0);
        Project project(valid_context());
        const auto next = [&] { return random.text(); };
        for (int count = random.number(1, 4); count > 0; --count) {
            // The digit, which no piece holds, keeps the names apart.
            project.executable(next() + std::to_string(count))
                .sources(SourceSet::file(next()))
                .working_directory(next())
                .env(next(), next())
                .env(next(), next());
        }
        for (int count = random.number(0, 3); count > 0; --count) {
            try {
                // These names have no digit to keep them apart, so two can be equal. The exception
                // then comes before path() and cmake() run, and no half-filled record is left
                // behind. Equal option names do no harm, because the document is compared with the
                // stored record and not with the generated texts.
                project.dependency(next()).path(next()).cmake(
                    {{next(), next()}, {next(), std::int64_t{random.number(-9, 9)}}, {next(), true}});
            } catch (const std::invalid_argument&) {
                // a repeated name: the dependency is not declared
            }
        }
        const auto texts = stored_texts(project);
        // The stored bytes decide, not the seed: an even seed may draw no stray byte, and stray
        // bytes can happen to form a valid character, such as 0xC3 followed by 0xA9.
        if (std::ranges::all_of(texts, [](const std::string& text) { return Util::is_valid_utf8(text); })) {
            expect_read_back(project, strict_parse(project.to_json()));
            ++written;
        } else {
            // One invalid text anywhere is enough to refuse the whole document.
            EXPECT_EQ(invalid_argument([&] { (void)project.to_json(); }), "JSON string contains invalid UTF-8");
            ++refused;
        }
    }
    // Both outcomes came up often enough for the run to mean something.
    EXPECT_GT(written, 50);
    // Refusals can come only from the 100 even seeds, so this bound asks for more than a fifth of
    // them.
    EXPECT_GT(refused, 20);
}

}  // namespace
