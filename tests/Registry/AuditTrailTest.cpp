// The audit trail: every audit entry in "audit.jsonl" after the window has dropped it, rotation by
// size, a torn last line after a crash, undone changes, failed appends, and backup and restore.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <numeric>
#include <optional>
#include <source_location>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Registry/AuditCatchUp.hpp"
#include "Registry/RecordViews.hpp"
#include "Zarn/Build/Registry/AuditTrail.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Json/Strict.hpp"
#include "support/CapturedLog.hpp"
#include "support/FlushRecorder.hpp"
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
        // The login's best-effort save fails and its report throws out of the route.
        ThrowingLogSink sink;
        EXPECT_ANY_THROW((void)service->handle_request(
            Req("POST", "/api/v1/auth/login").body(R"({"username":"admin","password":"admin-secret"})")));
    }
    EXPECT_EQ(actions_in_trail(), (std::vector<std::string>{"token.create", "auth.login"}));
}

TEST_F(RegistryAuditTrail, LineSeparatorsInAnyFieldAreEscaped) {
    // A failed login puts the name anyone sends into the trail.
    const std::string name = "a\u2028b\u2029c\u0085d";
    const std::string body = R"({"username":")" + name + R"(","password":"wrong-password"})";
    ASSERT_EQ(call(Req("POST", "/api/v1/auth/login").body(body)).status, 401);
    const std::string text = read_text(trail());
    for (const std::string_view raw : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85"}) {
        EXPECT_EQ(text.find(raw), std::string::npos);
    }
    const std::vector<std::string> lines = lines_of(trail());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("actor":"a\u2028b\u2029c\u0085d")"), std::string::npos) << lines[0];
    EXPECT_EQ(member(lines[0], "actor"), service->audits.back().actor);
    EXPECT_EQ(service->audits.back().actor,
              "a\xE2\x80\xA8"
              "b\xE2\x80\xA9"
              "c\xC2\x85"
              "d");
}

TEST_F(RegistryAuditTrail, AWindowAheadOfTheTrailCatchesUpAtStartOnce) {
    add_user("pub", Role::Publisher);
    mint("pub", {"publish"});
    mint("pub", {"read"});
    mint("pub", {"read"});
    // What a kill between a save and its trail write leaves: the last lines missing, the next one torn.
    std::vector<std::string> kept = lines_of(trail());
    ASSERT_EQ(kept.size(), 4u);
    kept.resize(2);
    std::ofstream(trail(), std::ios::binary | std::ios::trunc) << kept[0] << "\n"
                                                               << kept[1] << "\n"
                                                               << R"({"time)";
    reopen();
    std::vector<std::string> lines = lines_of(trail());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], R"({"time)");
    ASSERT_EQ(service->audits.size(), 4u);
    EXPECT_EQ(lines[3], api_form(service->audits[2]));
    EXPECT_EQ(lines[4], api_form(service->audits[3]));
    reopen();
    EXPECT_EQ(lines_of(trail()), lines);
}

namespace {

AuditEntry entry(std::int64_t timestamp, std::string target) {
    return AuditEntry{.timestamp = timestamp,
                      .actor = "admin",
                      .action = "package.yank",
                      .target = std::move(target),
                      .outcome = "ok",
                      .detail = ""};
}

}  // namespace

TEST_F(RegistryAuditTrail, TheCatchUpFindsWhereTheTrailEnds) {
    const AuditEntry a = entry(100, "a"), b = entry(100, "b"), c = entry(101, "c"), d = entry(102, "d");
    const AuditEntry older = entry(50, "older"), newer = entry(200, "newer");
    const struct {
        std::string_view name;
        std::vector<AuditEntry> live;
        std::vector<AuditEntry> rotated;  // "audit.jsonl.1"
        std::vector<AuditEntry> window;
        std::vector<AuditEntry> appended;
    } cases[] = {
        {"the window ahead", {a, b}, {}, {a, b, c, d}, {c, d}},
        {"the trail ahead", {a, b, c, d}, {}, {a, b}, {}},
        {"in step", {a, b, c}, {}, {a, b, c}, {}},
        {"an entry repeated within a second", {c, a}, {}, {c, a, a, a}, {a, a}},
        {"no trail yet", {}, {}, {a, b}, {a, b}},
        {"the trail behind the whole window", {older}, {}, {a, b}, {a, b}},
        {"the window saved before the trail's last entry", {newer}, {}, {a, b}, {}},
        {"a live file begun after a rotation", {}, {a, b}, {a, b, c}, {c}},
        {"lines in both files", {b}, {a}, {a, b, c}, {c}},
    };
    const auto write_lines = [](const fs::path& path, const std::vector<AuditEntry>& entries) {
        if (entries.empty()) return;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const AuditEntry& written : entries) out << api_form(written) << "\n";
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(trail());
        fs::remove(service->audit_trail.rotated_path(1));
        {
            std::lock_guard hold(service->mutex);
            service->audits.assign(test.window.begin(), test.window.end());
            ASSERT_TRUE(service->save_locked());
        }
        write_lines(trail(), test.live);
        write_lines(service->audit_trail.rotated_path(1), test.rotated);
        reopen();
        std::vector<std::string> expected;
        for (const AuditEntry& written : test.live) expected.push_back(api_form(written));
        for (const AuditEntry& appended : test.appended) expected.push_back(api_form(appended));
        EXPECT_EQ(lines_of(trail()), expected);
    }
}

namespace {

AuditEntry numbered(std::uint64_t sequence, std::int64_t timestamp, std::string action = "package.yank") {
    return AuditEntry{.timestamp = timestamp,
                      .actor = "admin",
                      .action = std::move(action),
                      .target = "demo@1.0.0",
                      .outcome = "ok",
                      .detail = "",
                      .sequence = sequence};
}

// Entries `first` to `last`, all alike but for their number: equal yanks within one second.
std::vector<AuditEntry> run_of(std::uint64_t first, std::uint64_t last) {
    std::vector<AuditEntry> entries;
    for (std::uint64_t sequence = first; sequence <= last; ++sequence) entries.push_back(numbered(sequence, 100));
    return entries;
}

std::vector<AuditEntry> joined(std::vector<AuditEntry> head, const std::vector<AuditEntry>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TEST(RegistryAuditCatchUp, AppendsExactlyTheEntriesNumberedAfterTheTrail) {
    const AuditEntry failed_login = numbered(3, 100, "auth.login");
    const AuditEntry old_a = entry(100, "a"), old_b = entry(100, "b");  // saved before numbering
    const AuditEntry restored = entry(90, "restored");                  // a backup's entry, numbers dropped
    const struct {
        std::string_view name;
        std::vector<AuditEntry> trail_end;
        std::vector<AuditEntry> window;
        std::size_t first_unwritten;
        std::uint64_t last_sequence;
    } cases[] = {
        {"in step", run_of(1, 3), run_of(1, 3), 3, 3},
        {"the window ahead", run_of(1, 2), run_of(1, 4), 2, 4},
        {"an unsaved entry ends the trail, a saved one the window", joined(run_of(1, 2), {failed_login}),
         joined(run_of(1, 2), {numbered(4, 100)}), 2, 4},
        {"unsaved entries past the window", joined(run_of(1, 2), {failed_login}), run_of(1, 2), 2, 3},
        {"seventy equal entries, the last unwritten", run_of(1, 69), run_of(1, 70), 69, 70},
        {"seventy equal entries, all written", run_of(1, 70), run_of(1, 70), 70, 70},
        {"a clock stepped back, in step",
         {numbered(1, 500), numbered(2, 100), numbered(3, 100)},
         {numbered(1, 500), numbered(2, 100), numbered(3, 100)},
         3,
         3},
        {"a clock stepped back, the window ahead",
         {numbered(1, 500)},
         {numbered(1, 500), numbered(2, 100), numbered(3, 100)},
         1,
         3},
        {"no trail yet", {}, run_of(1, 2), 0, 2},
        {"a kept trail beside a new document", run_of(7, 8), {}, 0, 8},
        {"a restore, its line written", run_of(1, 9), {restored, restored, numbered(9, 100)}, 3, 9},
        {"a restore, its line unwritten", run_of(1, 8), {restored, restored, numbered(9, 100)}, 2, 9},
        {"a restore into a trail from before numbering", {old_a}, {restored, numbered(1, 100)}, 1, 1},
        {"numbering begun after a trail from before it", {old_a, old_b}, {old_a, old_b, numbered(1, 100)}, 2, 1},
        {"a document from before numbering beside a numbered trail", {old_a, numbered(1, 100)}, {old_a, old_b}, 2, 1},
        {"before numbering: the window ahead", {old_a}, {old_a, old_b}, 1, 0},
        {"before numbering: an entry repeated within a second", {old_b, old_a}, {old_b, old_a, old_a}, 2, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::deque<AuditEntry> window(test.window.begin(), test.window.end());
        const Detail::TrailCatchUp plan = Detail::plan_trail_catch_up(test.trail_end, window);
        std::vector<std::size_t> unwritten(window.size() - test.first_unwritten);
        std::iota(unwritten.begin(), unwritten.end(), test.first_unwritten);
        EXPECT_EQ(plan.unwritten, unwritten);
        EXPECT_EQ(plan.last_sequence, test.last_sequence);
    }
}

// Unwritten entries that share a number (a hand-edited document, or one from a registry that restated
// an entry under a number of its own) are appended once each number: the trail never holds one twice.
TEST(RegistryAuditCatchUp, NeverAppendsANumberTwice) {
    const struct {
        std::string_view name;
        std::vector<AuditEntry> trail_end;
        std::vector<AuditEntry> window;
        std::vector<std::size_t> unwritten;
        std::uint64_t last_sequence;
    } cases[] = {
        {"the window's last two share a number",
         run_of(1, 4),
         joined(run_of(1, 4), {numbered(5, 100), numbered(5, 100)}),
         {4},
         5},
        {"one of them written", run_of(1, 5), joined(run_of(1, 4), {numbered(5, 100), numbered(5, 100)}), {}, 5},
        {"a number going back",
         run_of(1, 2),
         {numbered(1, 100), numbered(2, 100), numbered(4, 100), numbered(3, 100), numbered(5, 100)},
         {2, 4},
         5},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::deque<AuditEntry> window(test.window.begin(), test.window.end());
        const Detail::TrailCatchUp plan = Detail::plan_trail_catch_up(test.trail_end, window);
        EXPECT_EQ(plan.unwritten, test.unwritten);
        EXPECT_EQ(plan.last_sequence, test.last_sequence);
    }
}

// Entries of requests that never save reach the trail alone; the next run numbers after them, so the
// trail never holds a number twice.
TEST_F(RegistryAuditTrail, NumbersGoOnAfterTheTrailAcrossARestart) {
    mint("admin", {"read"});
    ASSERT_EQ(call(Req("POST", "/api/v1/auth/login").body(R"({"username":"admin","password":"wrong-one"})")).status,
              401);
    reopen();
    ASSERT_EQ(service->audits.size(), 1u);  // the failed login was never saved
    mint("admin", {"read"});
    reopen();
    mint("admin", {"read"});
    std::vector<std::int64_t> sequences;
    for (const std::string& line : lines_of(trail())) {
        auto parsed = Zarn::Json::Strict::parse(line);
        ASSERT_TRUE(parsed) << line;
        const Zarn::Json::Strict::Value* sequence = parsed->find("sequence");
        ASSERT_NE(sequence, nullptr) << line;
        ASSERT_NE(sequence->if_int64(), nullptr) << line;
        sequences.push_back(*sequence->if_int64());
    }
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(service->audits.back().sequence, 4u);
}

TEST_F(RegistryAuditTrail, TheDataDirectoryStaysLockedUntilTheTrailIsDone) {
    const std::string admin = mint("admin", {"admin", "read", "publish"});
    fs::remove(trail());
    fs::create_directory(trail());  // the line waits for a later write
    EXPECT_EQ(call(Req("POST", "/api/v1/tokens").bearer(admin).body("{}")).status, 201);
    // The last attempt at shutdown reports the line it could not write; by then the lock must still be held.
    const fs::path data_dir = service->config.data_dir;
    std::optional<bool> locked_at_report;
    Zarn::Log::reset_for_testing();
    Zarn::Log::register_sink(
        [&](Zarn::Log::Level, std::string_view, std::string_view message, const std::source_location&) {
            if (message.find("audit entries not written") == std::string_view::npos) return;
            const int directory = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            locked_at_report = ::flock(directory, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(directory);
        });
    Zarn::Log::set_min_level(Zarn::Log::Level::Debug);
    Zarn::Log::set_enabled(true);
    service.reset();
    Zarn::Log::reset_for_testing();
    ASSERT_TRUE(locked_at_report.has_value());
    EXPECT_TRUE(*locked_at_report);
}

TEST_F(RegistryAuditTrail, BackupCopiesTheTrailAndRestoreAddsOnlyItsOwnEntryToTheLiveTrail) {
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

    service->audit_trail.set_rotate_bytes(AuditTrailLimits::kRotateBytes);
    add_user("late", Role::Reader);
    const std::vector<std::string> live_before = lines_of(trail());
    const std::uint64_t last_before = service->audit_sequence;
    ASSERT_TRUE(service->restore_from(backup));
    // The backup's window comes in unnumbered, followed by the restore's own entry.
    ASSERT_EQ(service->audits.size(), 3u);
    for (std::size_t index = 0; index + 1 < service->audits.size(); ++index) {
        EXPECT_NE(service->audits[index].target, "late");
        EXPECT_EQ(service->audits[index].sequence, 0u);
    }
    const AuditEntry& restore = service->audits.back();
    EXPECT_EQ(restore.action, "registry.restore");
    EXPECT_EQ(restore.target, backup.native());
    EXPECT_EQ(restore.sequence, last_before + 1);
    std::vector<std::string> expected = live_before;
    expected.push_back(api_form(restore));
    EXPECT_EQ(lines_of(trail()), expected);

    // A start takes none of the backup's entries into the trail, whether the restore's line was written
    // or a crash came before it.
    reopen();
    EXPECT_EQ(lines_of(trail()), expected);
    std::ofstream before(trail(), std::ios::binary | std::ios::trunc);
    for (const std::string& line : live_before) before << line << "\n";
    before.close();
    reopen();
    EXPECT_EQ(lines_of(trail()), expected);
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

// A crash between two renames of a rotation leaves one rotated name missing; the next rotation moves
// only the files below it, so that no file but the oldest of a full set is ever lost.
TEST(RegistryAuditTrailRotation, AGapLeftByACrashIsFilledWithoutLosingAFile) {
    constexpr int kNoGap = 0;
    for (int gap = kNoGap; gap <= AuditTrailLimits::kKeptFiles; ++gap) {
        SCOPED_TRACE(gap);
        const Zarn::FileSystem::TempDir dir("audit_gap_");
        AuditTrail trail(dir.path() / "audit.jsonl", 33);
        std::ofstream(trail.path(), std::ios::binary) << numbered_line(0) << "\n";
        for (int index = 1; index <= AuditTrailLimits::kKeptFiles; ++index) {
            if (index != gap)
                std::ofstream(trail.rotated_path(index), std::ios::binary) << numbered_line(index) << "\n";
        }
        trail.stage(std::string(40, 'x'));  // longer than the rest of the live file's room
        ASSERT_TRUE(trail.flush());

        EXPECT_EQ(read_text(trail.rotated_path(1)), numbered_line(0) + "\n");
        const int moved_up_to = gap == kNoGap ? AuditTrailLimits::kKeptFiles : gap;
        for (int index = 2; index <= AuditTrailLimits::kKeptFiles; ++index) {
            const int held = index <= moved_up_to ? index - 1 : index;
            EXPECT_EQ(read_text(trail.rotated_path(index)), numbered_line(held) + "\n") << index;
        }
        EXPECT_FALSE(fs::exists(trail.rotated_path(AuditTrailLimits::kKeptFiles + 1)));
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

TEST(RegistryAuditTrailWrites, ADiskWithSomeRoomTakesTheWholeLinesThatFit) {
    const Zarn::FileSystem::TempDir dir("audit_room_");
    AuditTrail trail(dir.path() / "audit.jsonl");
    const auto line = [](int number) {
        return fmt::format(R"({{"n":{:06},"pad":"{}"}})", number, std::string(80, 'x'));
    };
    trail.stage(line(0));
    ASSERT_TRUE(trail.flush());
    const std::uintmax_t first_size = fs::file_size(trail.path());

    // A file size limit stands for a disk that has 100 kB left: a write past it is cut short.
    constexpr int kLines = 30000;  // about 3 MB waiting
    constexpr rlim_t kRoom = 100000;
    for (int number = 1; number <= kLines; ++number) trail.stage(line(number));
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    rlimit limited = original;
    limited.rlim_cur = static_cast<rlim_t>(first_size) + kRoom;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto cut_short = trail.flush();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(cut_short);
    const std::string reported = Zarn::Result::format_chain(cut_short.error());
    EXPECT_NE(reported.find("File too large"), std::string::npos) << reported;
    const std::string text = read_text(trail.path());
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_GT(text.size(), first_size + kRoom - (line(0).size() + 1));  // all the room that whole lines fill
    EXPECT_TRUE(trail.has_staged());

    // Room again: the waiting lines follow, none repeated or lost.
    ASSERT_TRUE(trail.flush());
    EXPECT_FALSE(trail.has_staged());
    const std::vector<std::string> lines = lines_of(trail.path());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines) + 1);
    for (int number = 0; number <= kLines; ++number) ASSERT_EQ(lines[number], line(number)) << number;
}

// --- Numbers at their edges --------------------------------------------------------------------

namespace {

// A hand-edited "sequence" of the last entry and what the start makes of it: the next entry's number,
// or a refusal whose message holds `refusal`.
struct EdgeCase {
    std::string_view written;
    std::optional<std::uint64_t> next;
    std::string_view refusal;
};

const EdgeCase kEdgeCases[] = {
    {"2", 3, ""},
    // The last numbers are read, but a change is refused once fewer than kAuditNumbersReserved are left
    // (next 0): the registry never numbers an entry past what a start reads.
    {"9007199254740975", 9007199254740976ULL, ""},
    {"9007199254740976", 0, ""},
    {"9007199254740991", 0, ""},
    {"18446744073709551614", std::nullopt,
     R"("sequence" 18446744073709551614 is not a whole number from 1 to 9007199254740991 in digits)"},
    {"18446744073709551615", std::nullopt, R"("sequence" 18446744073709551615 is not a whole number)"},
    {"18446744073709551616", std::nullopt, R"("sequence" 18446744073709551616 is not a whole number)"},
    {"0", std::nullopt, R"("sequence" 0 is not a whole number)"},  // an unnumbered entry has no "sequence"
    {"-3", std::nullopt, R"("sequence" -3 is not a whole number)"},
    {R"("7")", std::nullopt, R"("sequence" "7" is not a whole number)"},
    {"null", std::nullopt, R"("sequence" null is not a whole number)"},
    {"7.0", std::nullopt,
     R"("sequence" 7 is written with a fraction or an exponent: it is not a whole number from 1 to 9007199254740991 in digits)"},
    {"7.5", std::nullopt, R"("sequence" 7.5 is written with a fraction or an exponent)"},
    {"1e3", std::nullopt, R"("sequence" 1000 is written with a fraction or an exponent)"},
};

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `text` with the last `"sequence":2` in it written as `written`.
std::string renumbered(std::string text, std::string_view written) {
    const std::string_view old_member = R"("sequence":2})";
    const std::size_t at = text.rfind(old_member);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at, old_member.size(), fmt::format(R"("sequence":{}}})", written));
    return text;
}

class RegistryAuditSequence : public RegistryAuditTrail {
  protected:
    // The window saved with two entries, numbered 1 and 2, and the trail holding both.
    void two_entries() {
        std::lock_guard hold(service->mutex);
        service->audits.assign({numbered(1, 100), numbered(2, 100)});
        ASSERT_TRUE(service->save_locked());
        write_text(trail(), api_form(service->audits[0]) + "\n" + api_form(service->audits[1]) + "\n");
    }
    // Opens the data directory again: the start's refusal as its message, or "" when it serves. A refused
    // start leaves `damaged` as it is; then it is put back as `whole`.
    std::string reopen_refused(const fs::path damaged,
                               const std::string& whole) {  // NOLINT: a copy outlives the service
        RegistryConfig config = service->config;
        service.reset();
        const std::string damaged_text = read_text(damaged);
        auto opened = RegistryService::open(config);
        if (opened) {
            service = std::move(*opened);
            return {};
        }
        const std::string message = Zarn::Result::format_chain(opened.error());
        EXPECT_EQ(read_text(damaged), damaged_text) << "a refused start changed " << damaged;
        write_text(damaged, whole);
        auto again = RegistryService::open(config);
        EXPECT_TRUE(again) << again.error().message;
        if (again) service = std::move(*again);
        return message;
    }
};

}  // namespace

// A number the start cannot continue from, or cannot read, in the document or on the trail's last
// line, refuses the start with the file and the line: taking it for none would number entries twice,
// rewrite the document without it, or append its entry again.
TEST_F(RegistryAuditSequence, TheStartRefusesANumberItCannotContinueFrom) {
    for (const EdgeCase& test : kEdgeCases) {
        SCOPED_TRACE(test.written);
        for (const bool in_document : {true, false}) {
            SCOPED_TRACE(in_document ? "the document's last entry" : "the trail's last line");
            ASSERT_NE(service, nullptr);
            two_entries();
            const fs::path edited = in_document ? service->metadata_path : trail();
            const std::string whole = read_text(edited);
            write_text(edited, renumbered(whole, test.written));
            const std::string refusal = reopen_refused(edited, whole);
            if (test.next) {
                ASSERT_EQ(refusal, "");
                // A window entry numbered after the trail's last is appended; nothing is appended twice.
                const bool window_ahead = in_document && (*test.next == 0 || *test.next > 3);
                const std::vector<std::string> lines = lines_of(trail());
                EXPECT_EQ(lines.size(), window_ahead ? 3u : 2u);
                EXPECT_TRUE(lines.back().ends_with(fmt::format(R"("sequence":{}}})", test.written))) << lines.back();
                if (*test.next == 0) {
                    const auto refused = service->create_token("admin", "test", {"read"}, 0);
                    ASSERT_FALSE(refused);
                    EXPECT_NE(refused.error().message.find("no change can be recorded"), std::string::npos);
                    EXPECT_EQ(lines_of(trail()), lines);
                    EXPECT_EQ(
                        call(Req("POST", "/api/v1/auth/login").body(R"({"username":"admin","password":"x"})")).status,
                        503);
                    continue;
                }
                mint("admin", {"read"});
                EXPECT_EQ(service->audits.back().sequence, *test.next);
                continue;
            }
            EXPECT_NE(refusal.find(edited.native()), std::string::npos) << refusal;
            // The registry writes its document on one line: only the entry's index says where.
            const std::string place =
                in_document ? R"(registry metadata: entry 2 of "audits"; caused by)" : "line 2; caused by";
            EXPECT_NE(refusal.find(fmt::format("{}: {}", place, test.refusal)), std::string::npos) << refusal;
        }
    }
}

// A document written by another program, one member a line: the refusal names the entry's line.
TEST_F(RegistryAuditSequence, ARefusalNamesTheLineOfAnEntryInAMultiLineDocument) {
    two_entries();
    std::string text = renumbered(read_text(service->metadata_path), "7.5");
    const std::size_t audits = text.find(R"("audits":[)");
    ASSERT_NE(audits, std::string::npos);
    // "users" to "packages" on line 1, "audits" on line 3 with its first entry, the second on line 4.
    text.insert(audits, "\n\n");
    const std::size_t second = text.find(R"(,{"timestamp")", audits);
    ASSERT_NE(second, std::string::npos);
    text.insert(second + 1, "\n\t");
    const std::string whole = read_text(service->metadata_path);
    write_text(service->metadata_path, text);
    const std::string refusal = reopen_refused(service->metadata_path, whole);
    EXPECT_NE(refusal.find(R"(entry 2 of "audits" (line 4); caused by: "sequence" 7.5 is written)"), std::string::npos)
        << refusal;
}

// Lines that are no entries at the trail's end (torn, damaged, one longer than a read of the trail)
// are read past to its last entry, however many they are: nothing is appended again and the numbers
// go on after it. Its last entry may be in the rotated file.
TEST_F(RegistryAuditSequence, TheStartReadsPastLinesThatAreNoEntries) {
    std::string damage;
    for (int index = 0; index < 70; ++index) damage += fmt::format("garbage {}\n", index);
    damage += std::string(AuditTrailLimits::kMaxTailBytes * 2 + 10, 'x') + "\n";
    for (int index = 0; index < 70; ++index)
        damage += R"({"timestamp":1,"act)"
                  "\n";
    for (const bool rotated : {false, true}) {
        SCOPED_TRACE(rotated ? "the entries in audit.jsonl.1" : "the entries in audit.jsonl");
        two_entries();
        const std::string entries = read_text(trail());
        if (rotated) {
            fs::rename(trail(), service->audit_trail.rotated_path(1));
            write_text(trail(), damage);
        } else {
            write_text(trail(), entries + damage);
        }
        const std::string trail_before = read_text(trail());
        reopen();
        EXPECT_EQ(read_text(trail()), trail_before);
        mint("admin", {"read"});
        EXPECT_EQ(service->audits.back().sequence, 3u);
        fs::remove(service->audit_trail.rotated_path(1));
    }
}

// Entries without a number after the trail's last numbered one (appended by hand, or a trail's from
// before numbering) hide where numbering stands however many they are: it is found further back, and
// nothing is appended again or numbered twice.
TEST_F(RegistryAuditSequence, UnnumberedLinesAfterTheLastNumberedOneHideNothing) {
    const struct {
        std::string_view name;
        std::string trail_head;  // what the trail holds before the unnumbered lines; "" for the two entries
        std::string unnumbered;
        std::size_t count;
        std::uint64_t next;
    } cases[] = {
        {"64 empty objects", "", "{}", 64, 3},
        {"a numbered first line and 70 unnumbered entries",
         R"({"timestamp":1,"actor":"admin","action":"token.create","target":"t","outcome":"ok","detail":"","sequence":5000})",
         R"({"timestamp":1,"actor":"admin","action":"package.yank"})", 70, 5001},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        two_entries();
        std::string text = test.trail_head.empty() ? read_text(trail()) : test.trail_head + "\n";
        for (std::size_t index = 0; index < test.count; ++index) text += test.unnumbered + "\n";
        write_text(trail(), text);
        reopen();
        EXPECT_EQ(read_text(trail()), text);
        mint("admin", {"read"});
        EXPECT_EQ(service->audits.back().sequence, test.next);
    }
}

// A number written with a leading zero, which no JSON reader takes, is refused by name in the document
// (with the entry's index) and on the trail (with the line), never read as corrupt JSON or read past.
TEST_F(RegistryAuditSequence, ANumberWithALeadingZeroIsRefusedByName) {
    for (const bool in_document : {true, false}) {
        SCOPED_TRACE(in_document ? "the document's last entry" : "the trail's last line");
        two_entries();
        const fs::path edited = in_document ? service->metadata_path : trail();
        const std::string whole = read_text(edited);
        write_text(edited, renumbered(whole, "007"));
        const std::string refusal = reopen_refused(edited, whole);
        const std::string place = in_document ? R"(registry metadata: entry 2 of "audits")"
                                              : fmt::format("audit trail '{}' line 2", trail().native());
        EXPECT_NE(refusal.find(fmt::format("{}; caused by: \"sequence\" 007 is written with a leading zero: it is not "
                                           "a whole number from 1 to 9007199254740991 in digits",
                                           place)),
                  std::string::npos)
            << refusal;
    }
}

// However the document around a number written with a leading zero is damaged, the start that looks
// for the number's entry ends, refused: every cut of the document, and every byte of JSON's syntax put
// at every place in it. Where the number still stands, the refusal names it.
TEST_F(RegistryAuditSequence, DamageAroundALeadingZeroIsRefusedWithoutWaiting) {
    two_entries();
    const std::string whole = read_text(service->metadata_path);
    const std::string damaged = renumbered(whole, "07");
    std::vector<std::string> variants;
    for (std::size_t at = 0; at < damaged.size(); ++at) {
        variants.push_back(damaged.substr(0, at));
        for (const char byte : std::string_view("{}[],:\"\\")) {
            variants.push_back(damaged.substr(0, at) + byte + damaged.substr(at));
        }
    }
    std::lock_guard hold(service->mutex);
    for (const std::string& variant : variants) {
        write_text(service->metadata_path, variant);
        const auto loaded = service->load_locked();
        ASSERT_FALSE(loaded) << variant;
        if (variant.find(R"("sequence":07)") == std::string::npos) continue;
        const std::string refusal = Zarn::Result::format_chain(loaded.error());
        EXPECT_NE(refusal.find(R"("sequence" 07)"), std::string::npos) << variant << "\n" << refusal;
        EXPECT_NE(refusal.find("is written with a leading zero"), std::string::npos) << variant << "\n" << refusal;
    }
    write_text(service->metadata_path, whole);
    EXPECT_TRUE(service->load_locked());
}

// A bad number far back in a long trail is named by its line, counted through the whole file.
TEST_F(RegistryAuditSequence, ARefusalCountsTheLinesOfALongTrail) {
    two_entries();
    std::string text;
    const std::string padding = R"({"timestamp":1,"actor":"admin","action":"package.yank"})";
    for (int index = 0; index < 30000; ++index) text += padding + "\n";  // about 1.7 MB of unnumbered entries
    const std::string whole = read_text(trail());
    text += renumbered(whole, "1e3");
    for (int index = 0; index < 100; ++index) text += "torn\n";
    write_text(trail(), text);
    const std::string refusal = reopen_refused(trail(), whole);
    EXPECT_NE(refusal.find(fmt::format("audit trail '{}' line 30002; caused by: \"sequence\" 1000 is written",
                                       trail().native())),
              std::string::npos)
        << refusal;
}

// --- The directory's flush -------------------------------------------------------------------------

// With every flush of the data directory failing, each line still reaches the trail: the directory is
// flushed only when the file gained its name there, a failure is a warning that names "audit.jsonl",
// and the flush is tried at each write until it succeeds.
TEST_F(RegistryAuditTrail, AFailingDirectoryFlushKeepsNoLineFromTheTrail) {
    const fs::path data_dir = service->config.data_dir;
    const auto failed_login = [&] {
        ASSERT_EQ(
            call(Req("POST", "/api/v1/auth/login").body(R"({"username":"nobody","password":"wrong-one"})")).status,
            401);
    };
    const auto count = [](const std::vector<fs::path>& flushed, const fs::path& directory) {
        return std::count(flushed.begin(), flushed.end(), directory);
    };
    CapturedLog log(Zarn::Log::Level::Warning);
    ASSERT_FALSE(fs::exists(trail()));
    {
        const FlushRecorder flushes({data_dir});
        for (int index = 0; index < 3; ++index) failed_login();
        EXPECT_EQ(lines_of(trail()).size(), 3u);
        EXPECT_EQ(count(flushes.directories(), data_dir), 3);
    }
    const std::vector<std::string> warnings = log.messages("Registry");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find(fmt::format("audit trail: '{}' is written, but the directory", trail().native())),
              std::string::npos)
        << warnings[0];
    {
        const FlushRecorder flushes;
        failed_login();
        failed_login();
        EXPECT_EQ(lines_of(trail()).size(), 5u);
        // Once the file's name is on disk, its directory is not flushed again.
        EXPECT_EQ(count(flushes.directories(), data_dir), 1);
    }
    EXPECT_EQ(log.messages("Registry").size(), 3u);

    // A file that was there before the start: its directory is never flushed for it.
    reopen();
    const FlushRecorder flushes({data_dir});
    failed_login();
    EXPECT_EQ(count(flushes.directories(), data_dir), 0);
    EXPECT_EQ(lines_of(trail()).size(), 6u);
    EXPECT_EQ(log.messages("Registry").size(), 3u);
}
