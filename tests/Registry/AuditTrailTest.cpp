// The audit trail: every audit entry in "audit.jsonl" after the window has dropped it, rotation by
// size, a torn last line after a crash, undone changes, failed appends, and backup and restore.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Registry/RecordViews.hpp"
#include "Zarn/Build/Registry/AuditTrail.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Json/Strict.hpp"
#include "support/CapturedLog.hpp"
#include "support/RegistryFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a file; a last piece without its line feed (a torn line) is the last element.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool parses_as_object(const std::string& line) {
    auto parsed = Zarn::Json::Strict::parse(line);
    return parsed && parsed->is_object();
}

std::string member(const std::string& line, std::string_view key) {
    auto parsed = Zarn::Json::Strict::parse(line);
    if (!parsed) return {};
    const Zarn::Json::Strict::Value* value = parsed->find(key);
    const std::string* text = value != nullptr ? value->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
}

// The entry as the API's audit list writes it.
std::string api_form(const AuditEntry& entry) {
    Zarn::Build::Util::JsonWriter out;
    Zarn::Build::Registry::Detail::write_audit_json(out, entry);
    return std::move(out).take();
}

class RegistryAuditTrail : public RegistryFixture {
  protected:
    [[nodiscard]] fs::path trail() const { return dir.path() / "data" / "audit.jsonl"; }
    [[nodiscard]] std::vector<std::string> actions_in_trail() const {
        std::vector<std::string> actions;
        for (const std::string& line : lines_of(trail())) actions.push_back(member(line, "action"));
        return actions;
    }
    [[nodiscard]] bool window_has(std::string_view action) const {
        for (const AuditEntry& entry : service->audits) {
            if (entry.action == action) return true;
        }
        return false;
    }
    void reopen() {
        RegistryConfig config = service->config;
        service.reset();
        auto opened = RegistryService::open(std::move(config));
        ASSERT_TRUE(opened) << opened.error().message;
        service = std::move(*opened);
    }
};

}  // namespace

TEST_F(RegistryAuditTrail, EntriesPushedOutOfTheWindowStayInTheTrail) {
    add_user("pub", Role::Publisher);
    const std::string token = mint("pub", {"publish"});
    const Session session = login("admin", kAdminPassword);
    constexpr int kRegistrations = 2100;
    for (int index = 0; index < kRegistrations; ++index) {
        ASSERT_EQ(call(Req("POST", "/api/v1/workers").bearer(token)).status, 201);
    }
    ASSERT_FALSE(window_has("auth.login"));  // the flood has pushed them out of the window

    const std::vector<std::string> lines = lines_of(trail());
    ASSERT_EQ(lines.size(), 3u + kRegistrations);
    EXPECT_EQ(member(lines[0], "action"), "user.create");
    EXPECT_EQ(member(lines[1], "action"), "token.create");
    EXPECT_EQ(member(lines[2], "action"), "auth.login");
    EXPECT_EQ(member(lines[2], "actor"), "admin");
    for (std::size_t index = 3; index < lines.size(); ++index) {
        ASSERT_EQ(member(lines[index], "action"), "worker.register") << index;
    }
    // The window's entries end the trail, written exactly as the API writes them.
    const std::size_t first = lines.size() - service->audits.size();
    for (std::size_t index = 0; index < service->audits.size(); ++index) {
        ASSERT_EQ(lines[first + index], api_form(service->audits[index])) << index;
    }
    struct stat status {};
    ASSERT_EQ(::stat(trail().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(session.cookie.empty());
}

TEST_F(RegistryAuditTrail, TornLastLineLeavesEveryEarlierLineReadable) {
    add_user("pub", Role::Publisher);
    mint("pub", {"publish"});
    reopen();
    // What a crash in the middle of a write leaves: the start of a line, no line feed.
    const std::string torn = R"({"timestamp":1700000000,"actor":"pub","act)";
    std::ofstream(trail(), std::ios::binary | std::ios::app) << torn;
    mint("pub", {"read"});

    const std::vector<std::string> lines = lines_of(trail());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(parses_as_object(lines[0]));
    EXPECT_TRUE(parses_as_object(lines[1]));
    EXPECT_EQ(lines[2], torn);
    EXPECT_EQ(member(lines[3], "action"), "token.create");
    EXPECT_TRUE(read_text(trail()).ends_with("}\n"));
}

TEST_F(RegistryAuditTrail, ChangesUndoneAfterAFailedSaveLeaveNoLine) {
    const std::string admin = mint("admin", {"admin", "read", "publish"});
    break_saves();
    const auto answer = call(Req("POST", "/api/v1/users")
                                 .bearer(admin)
                                 .body(R"({"username":"carol","password":"password1","role":"reader"})"));
    EXPECT_EQ(error_code(answer), "metadata_commit_failed");
    EXPECT_FALSE(service->create_user("dave", "password1", Role::Reader));

    EXPECT_EQ(actions_in_trail(), (std::vector<std::string>{"token.create"}));
    EXPECT_FALSE(window_has("user.upsert"));
    EXPECT_FALSE(window_has("user.create"));
}

TEST_F(RegistryAuditTrail, AFailedAppendAnswersAndKeepsTheLinesForTheNextRequest) {
    const std::string admin = mint("admin", {"admin", "read", "publish"});
    fs::remove(trail());
    fs::create_directory(trail());  // refused to root as well
    CapturedLog log(Zarn::Log::Level::Warning);
    EXPECT_EQ(call(Req("POST", "/api/v1/tokens").bearer(admin).body(R"({"label":"first"})")).status, 201);
    const std::vector<std::string> warnings = log.messages("Registry");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(trail().native()), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("Is a directory"), std::string::npos) << warnings[0];

    fs::remove(trail());
    EXPECT_EQ(call(Req("POST", "/api/v1/tokens").bearer(admin).body(R"({"label":"second"})")).status, 201);
    const std::vector<std::string> lines = lines_of(trail());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(member(lines[0], "detail"), "first");
    EXPECT_EQ(member(lines[1], "detail"), "second");
}

TEST_F(RegistryAuditTrail, ARouteThatThrowsStillWritesItsLines) {
    const std::string admin = mint("admin", {"admin", "read", "publish"});
    break_saves();
    {
        // The best-effort save fails and its report throws out of the route.
        ThrowingLogSink sink;
        EXPECT_ANY_THROW((void)service->handle_request(Req("POST", "/api/v1/tokens").bearer(admin).body("{}")));
    }
    EXPECT_EQ(actions_in_trail(), (std::vector<std::string>{"token.create", "token.create"}));
}

TEST_F(RegistryAuditTrail, BackupCopiesTheTrailAndRestoreLeavesTheLiveTrailAlone) {
    service->audit_trail.set_rotate_bytes(1);  // every line in a file of its own
    add_user("pub", Role::Publisher);
    mint("pub", {"publish"});
    const fs::path backup = dir.path() / "backup";
    ASSERT_TRUE(service->backup_to(backup));
    EXPECT_EQ(read_text(backup / "audit.jsonl"), read_text(trail()));
    EXPECT_EQ(read_text(backup / "audit.jsonl.1"), read_text(service->audit_trail.rotated_path(1)));
    EXPECT_FALSE(fs::exists(backup / "audit.jsonl.2"));
    struct stat status {};
    ASSERT_EQ(::stat((backup / "audit.jsonl").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    add_user("late", Role::Reader);
    const std::string live_before = read_text(trail());
    ASSERT_TRUE(service->restore_from(backup));
    for (const AuditEntry& entry : service->audits) EXPECT_NE(entry.target, "late");  // the backup's window
    EXPECT_EQ(read_text(trail()), live_before);
    EXPECT_EQ(member(lines_of(trail()).back(), "target"), "late");
}

// --- The trail file on its own: rotation by size --------------------------------------------

namespace {

struct RotationCase {
    std::string_view name;
    std::uint64_t rotate_bytes;
    int lines;
    bool one_flush;  // all lines in one flush rather than one flush each
    // First and last line number of each file, the live file first, then ".1", ".2", ...
    std::vector<std::pair<int, int>> files;
};

// Each line is 10 bytes and its line feed.
std::string numbered_line(int number) { return fmt::format(R"({{"n":{:04}}})", number); }

}  // namespace

TEST(RegistryAuditTrailRotation, KeepsTheNewestFiles) {
    const RotationCase cases[] = {
        {"below the size", 33, 3, false, {{0, 2}}},
        {"one rotation", 33, 4, false, {{3, 3}, {0, 2}}},
        {"every kept file", 33, 24, false, {{21, 23}, {18, 20}, {15, 17}, {12, 14}, {9, 11}, {6, 8}, {3, 5}, {0, 2}}},
        {"the oldest dropped",
         33,
         30,
         false,
         {{27, 29}, {24, 26}, {21, 23}, {18, 20}, {15, 17}, {12, 14}, {9, 11}, {6, 8}}},
        {"rotating within one flush", 33, 10, true, {{9, 9}, {6, 8}, {3, 5}, {0, 2}}},
        {"lines longer than the size", 5, 3, true, {{2, 2}, {1, 1}, {0, 0}}},
    };
    for (const RotationCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Zarn::FileSystem::TempDir dir("audit_rotation_");
        AuditTrail trail(dir.path() / "audit.jsonl", test.rotate_bytes);
        for (int number = 0; number < test.lines; ++number) {
            trail.stage(numbered_line(number));
            if (!test.one_flush) {
                ASSERT_TRUE(trail.flush());
            }
        }
        ASSERT_TRUE(trail.flush());
        for (std::size_t index = 0; index < test.files.size(); ++index) {
            const fs::path file = index == 0 ? trail.path() : trail.rotated_path(static_cast<int>(index));
            std::string expected;
            for (int number = test.files[index].first; number <= test.files[index].second; ++number) {
                expected += numbered_line(number) + "\n";
            }
            EXPECT_EQ(read_text(file), expected) << file.filename();
        }
        for (int index = static_cast<int>(test.files.size()); index <= AuditTrailLimits::kKeptFiles + 1; ++index) {
            EXPECT_FALSE(fs::exists(trail.rotated_path(index))) << index;
        }
    }
}

TEST(RegistryAuditTrailRotation, AWithdrawnLineIsNeverWritten) {
    const Zarn::FileSystem::TempDir dir("audit_withdraw_");
    AuditTrail trail(dir.path() / "audit.jsonl");
    trail.stage(numbered_line(1));
    trail.stage(numbered_line(2));
    EXPECT_TRUE(trail.withdraw_last());
    ASSERT_TRUE(trail.flush());
    EXPECT_FALSE(trail.withdraw_last());  // written lines stay
    EXPECT_EQ(read_text(trail.path()), numbered_line(1) + "\n");
}
