// What a change answers and records when its save does not surely reach the disk: a document renamed
// into place whose directory flush fails is what a restart loads, so the change stays in memory, the
// answer says it is in force (with what the success would have said) and its audit entry says so too.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "Build/Platform/FileOpsTesting.hpp"
#include "support/RegistryFixture.hpp"
#include "Zarn/Json/Strict.hpp"
#include "support/RegistrySeed.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;
namespace seam = Zarn::Build::Platform::detail::testing;

namespace {

// Keeps the latest line read, so the newline that ends the file does not count as an empty last
// line. A missing or empty file gives an empty string, which the caller's parse check has to
// catch.
std::string last_line(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::string last;
    while (std::getline(file, line)) last = line;
    return last;
}

// demo (alice; 1.9.0 yanked, with the yanked variant x), alice publishes, an administrator's token.
class RegistrySaveOutcomes : public RegistryFixture {
  protected:
    // The save puts the seeded packages and users on disk, so that a later load_locked in a test
    // comes back to them. The release and its variant start out yanked to give the unyank cases
    // something to change.
    RegistrySaveOutcomes() {
        add_user("alice", Role::Publisher);
        add_user("bob", Role::Reader);
        ReleaseMeta& release = seed_release(seed_package(*service, "demo", {"alice"}), "1.9.0", digest_of("a"), 1);
        release.yanked = true;
        seed_variant(release, "x", digest_of("b"), 1).yanked = true;
        EXPECT_TRUE(service->save_locked().has_value());
        alice = mint("alice", {"publish", "read"});
        admin_token = mint("admin", {"admin", "publish", "read"});
        bob_token = mint("bob", {"read"});
    }

    // The document is renamed into place, and then its directory's flush fails.
    seam::PlatformFaults unflushed_document() const {
        // The hook returns an error number to make a phase fail and nullopt to let it pass.
        // SyncParent comes after the rename, so the new document is already in place when the
        // error is raised. Replacements of other files pass untouched. The path is captured by
        // value because the hook outlives this function.
        return {.replace_phase = [path = service->metadata_path](const std::filesystem::path& target,
                                                                 Zarn::FileSystem::ReplacePhase phase) {
            return target == path && phase == Zarn::FileSystem::ReplacePhase::SyncParent ? std::optional<int>(EIO)
                                                                                         : std::nullopt;
        }};
    }

    // Tokens are keyed by id, so finding one by its user takes a scan. It returns the first match,
    // and an empty id if the user has none.
    std::string token_of(std::string_view username) const {
        for (const auto& [id, token] : service->tokens) {
            if (token.username == username) return id;
        }
        return {};
    }

    // Looked up afresh on each call, so that no reference is kept across a load_locked. A missing
    // package or release throws instead of being created by the lookup.
    const ReleaseMeta& release() const { return service->packages.at("demo").releases.at("1.9.0"); }

    std::string alice;
    std::string admin_token;
    std::string bob_token;
};

}  // namespace

TEST_F(RegistrySaveOutcomes, AnUnflushedDocumentKeepsTheChangeAndSaysItIsInForce) {
    const std::string bob_token_id = token_of("bob");
    // The cases share one service and run in order, each starting from what the one before left
    // behind after its reload. The requests are stored as functions because they must run later,
    // under the fault.
    const struct {
        std::string_view name;
        std::function<HttpResponse()> request;
        std::string_view action;
        std::string_view success_member;  // a member of the success answer that the 500 carries too
        // Asked twice, on the state in memory and again after the reload. Token creation answers a
        // plain true here, because its proof, a login with the returned secret, follows the loop.
        std::function<bool()> in_force;
    } cases[] = {
        {"token create", [&] { return call(Req("POST", "/api/v1/tokens").bearer(alice).body(R"({"label":"ci"})")); },
         "token.create", "token", [] { return true; }},
        {"token revoke", [&] { return call(Req("DELETE", "/api/v1/tokens/" + bob_token_id).bearer(admin_token)); },
         "token.revoke", "revoked", [&] { return service->tokens.at(bob_token_id).revoked; }},
        {"user upsert",
         [&] {
             return call(Req("POST", "/api/v1/users")
                             .bearer(admin_token)
                             .body(R"({"username":"zoe","password":"secret2","role":"admin"})"));
         },
         "user.upsert", "username", [&] { return service->users.contains("zoe"); }},
        {"owner add", [&] { return call(Req("PUT", "/api/v1/packages/demo/owners/bob").bearer(alice)); },
         "package.owner_add", "owners", [&] { return service->packages.at("demo").owners.contains("bob"); }},
        {"package update",
         [&] { return call(Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(R"({"description":"new"})")); },
         "package.update", "description", [&] { return service->packages.at("demo").description == "new"; }},
        {"unyank",
         [&] {
             return call(Req("POST", "/api/v1/packages/demo/1.9.0/yank").bearer(alice).body(R"({"yanked":false})"));
         },
         "package.unyank", "yanked", [&] { return !release().yanked; }},
        {"variant unyank",
         [&] {
             return call(
                 Req("POST", "/api/v1/packages/demo/1.9.0/binaries/x/yank").bearer(alice).body(R"({"yanked":false})"));
         },
         "binary.unyank", "yanked", [&] { return !release().binaries.at("x").yanked; }},
        {"variant publish",
         [&] { return call(Req("PUT", "/api/v1/packages/demo/1.9.0/binaries/y").bearer(alice).body("artifact")); },
         "binary.publish", "sha256", [&] { return release().binaries.contains("y"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the block so that the fault ends with the request: the checks and the
        // reload below run on normal file operations.
        HttpResponse answer;
        {
            const seam::PlatformFaultGuard guard(unflushed_document());
            answer = c.request();
        }
        EXPECT_EQ(answer.status, 500);
        // The "unknown" code is for a document that was renamed into place; a save that never got
        // that far answers "metadata_commit_failed".
        EXPECT_EQ(error_code(answer), "metadata_commit_unknown");
        EXPECT_EQ(error_message(answer),
                  "registry metadata written, but its directory could not be flushed to disk: the change is in force, "
                  "but a crash of the machine may undo it");
        // The name is searched with its quotes and colon, as in "yanked":, so that the same word
        // inside the message text cannot pass for the member.
        EXPECT_NE(answer.body.find(fmt::format("\"{}\":", c.success_member)), std::string::npos) << answer.body;
        // Stops the test here, since back() on an empty container is undefined.
        ASSERT_FALSE(service->audits.empty());
        EXPECT_EQ(service->audits.back().action, c.action);
        EXPECT_EQ(service->audits.back().outcome, "in_force_unconfirmed");
        EXPECT_TRUE(c.in_force());
        // What a restart loads agrees with what the registry serves, the entry's outcome included.
        ASSERT_TRUE(service->load_locked().has_value());
        EXPECT_TRUE(c.in_force());
        // The fault hits the directory flush of each save but lets the rename through, so the save
        // that restates the entry also lands in the document, and the reload finds the restated
        // outcome.
        EXPECT_EQ(service->audits.back().outcome, "in_force_unconfirmed");
    }
    // The token whose creation was answered 500 exists, and its secret reached the caller.
    const HttpResponse created = [&] {
        // The lambda is called at once: it limits the fault to this one request and still lets the
        // answer be const.
        const seam::PlatformFaultGuard guard(unflushed_document());
        return call(Req("POST", "/api/v1/tokens").bearer(alice).body(R"({"label":"kept"})"));
    }();
    ASSERT_TRUE(service->load_locked().has_value());
    // The secret is taken from the body of the 500 itself. A 200 after the reload proves that it
    // belongs to a token in the document on disk, not just to one in memory.
    EXPECT_EQ(call(Req("GET", "/api/v1/auth/me").bearer(body_text(created, "token"))).status, 200) << created.body;
}

// When the save restating an unconfirmed change fails too, the document in place still holds the entry
// as first saved: the window and the trail say the same, under the same number, and a restart agrees.
TEST_F(RegistrySaveOutcomes, ARestatementThatCannotBeSavedLeavesTheRecordsAgreeing) {
    const struct {
        std::string_view name;
        std::function<HttpResponse()> request;
    } cases[] = {
        {"token create", [&] { return call(Req("POST", "/api/v1/tokens").bearer(alice).body(R"({"label":"ci"})")); }},
        {"package update",
         [&] { return call(Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(R"({"description":"new"})")); }},
        {"variant publish",
         [&] { return call(Req("PUT", "/api/v1/packages/demo/1.9.0/binaries/y").bearer(alice).body("artifact")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at zero for each case, because the hook below picks the failing phase by the
        // number of the save.
        int saves = 0;
        HttpResponse answer;
        {
            // The first save is renamed into place unflushed; the one restating it is never renamed.
            const seam::PlatformFaultGuard guard(
                {.replace_phase = [&](const std::filesystem::path& target, Zarn::FileSystem::ReplacePhase phase) {
                    // Only the metadata document is counted and failed; a variant's upload writes
                    // other files, which must succeed for the request to reach its save.
                    if (target != service->metadata_path) return std::optional<int>();
                    // Prepare marks the start of a replacement and is seen before any phase that
                    // can fail, so the counter already holds the current save's number when the
                    // failing phase is chosen.
                    if (phase == Zarn::FileSystem::ReplacePhase::Prepare) ++saves;
                    // Save 1 fails in SyncParent, after its rename, so its document stays. Save 2
                    // fails in WriteTemp, before any rename, so the document of save 1 is still
                    // the one in place when the test reloads.
                    const auto failing = saves == 1 ? Zarn::FileSystem::ReplacePhase::SyncParent
                                                    : Zarn::FileSystem::ReplacePhase::WriteTemp;
                    return phase == failing ? std::optional<int>(EIO) : std::nullopt;
                }});
            answer = c.request();
        }
        // One save for the change and one for the restatement; a failed restatement is not tried
        // again.
        EXPECT_EQ(saves, 2);
        EXPECT_EQ(error_code(answer), "metadata_commit_unknown");
        // A copy, because load_locked below replaces the entries in memory. The trail's line is
        // read before the reload too, so both show what the request itself left behind.
        const AuditEntry in_window = service->audits.back();
        const auto line = Zarn::Json::Strict::parse(last_line(service->audit_trail.path()));
        ASSERT_TRUE(line);
        ASSERT_TRUE(service->load_locked().has_value());
        const AuditEntry in_document = service->audits.back();
        EXPECT_EQ(in_window, in_document);
        // The answer says the commit is unknown, yet the entry reads "ok": that is how the first
        // save wrote it, and memory has to go back to it once the restatement is lost.
        EXPECT_EQ(in_document.outcome, "ok");
        ASSERT_NE(line->find("sequence"), nullptr);
        // The sequence is cast to the signed type the JSON reader returns. The check before it
        // keeps a line without the member from being dereferenced.
        EXPECT_EQ(*line->find("sequence")->if_int64(), static_cast<std::int64_t>(in_document.sequence));
        EXPECT_EQ(*line->find("outcome")->if_string(), in_document.outcome);
    }
}

TEST_F(RegistrySaveOutcomes, AChangeKeptUnsavedIsRecordedAsSuchAndARestartUndoesIt) {
    const std::string bob_token_id = token_of("bob");
    // From here on no save gets through, but loading still works, which the reload at the end
    // depends on.
    break_saves();
    const HttpResponse revoke = call(Req("DELETE", "/api/v1/tokens/" + bob_token_id).bearer(admin_token));
    EXPECT_EQ(revoke.status, 500);
    // Unlike the unflushed case, the old document is still in place, so the answer can say for
    // certain that the change is not saved.
    EXPECT_EQ(error_code(revoke), "metadata_commit_failed");
    EXPECT_EQ(error_message(revoke),
              "cannot save registry metadata: the change is in force but not saved; a restart before the next "
              "successful save undoes it");
    EXPECT_NE(revoke.body.find(R"("revoked":true)"), std::string::npos) << revoke.body;
    EXPECT_EQ(service->audits.back().action, "token.revoke");
    EXPECT_EQ(service->audits.back().outcome, "in_force_unsaved");
    EXPECT_TRUE(service->tokens.at(bob_token_id).revoked);
    // Nothing on disk holds it: what a restart loads.
    ASSERT_TRUE(service->load_locked().has_value());
    // The reload brings back the token as it was before the request, which is the undoing that the
    // message warns of.
    EXPECT_FALSE(service->tokens.at(bob_token_id).revoked);
}

// What a failed save keeps: a change that only takes access away (the steps of taking a leaving member's
// access away among them) stays in force as a revocation does, answered with what it did, recorded
// "in_force_unsaved" and undone by a restart before the next save; a change that grants access is
// undone at once and leaves no entry.
TEST_F(RegistrySaveOutcomes, AFailedSaveKeepsWhatTakesAccessAwayAndUndoesWhatGrantsIt) {
    add_user("carol", Role::Publisher);
    add_user("dave", Role::Reader);
    // Each of these settings gives a later case something to change: dave is inactive so that
    // replacing him would reactivate him, bob is an owner who can be removed, and lib is private
    // so that it can be made public.
    service->users.at("dave").active = false;
    service->packages.at("demo").owners = {"alice", "bob"};
    seed_package(*service, "lib", {"alice"}).is_private = true;
    // Must come before the saves are broken: this is the state that each reload in the loop
    // returns to.
    ASSERT_TRUE(service->save_locked().has_value());
    // Bob logs in while saves still work; the case that replaces him checks that this session has
    // ended.
    const Session bob_session = login("bob", "password1");
    // All changes go through the administrator's token, so that no case is refused for lack of
    // rights before it reaches the save.
    const auto request = [&](std::string_view method, std::string_view path, std::string_view body = "") {
        return call(Req(method, path).bearer(admin_token).body(body));
    };
    // The password is the same in each call and differs from the seeded one, so replacing a user
    // changes the stored hash even when the role stays. The doubled braces are literal braces to
    // fmt.
    const auto user = [&](std::string_view name, std::string_view role) {
        return request("POST", "/api/v1/users",
                       fmt::format(R"({{"username":"{}","password":"secret2","role":"{}"}})", name, role));
    };
    // Returns a copy, so the hashes taken below keep their old values when a user is replaced.
    const auto password_of = [&](const std::string& name) { return service->users.at(name).password_hash; };
    const std::string bob_password = password_of("bob");
    const std::string alice_password = password_of("alice");
    const struct {
        std::string_view name;
        std::function<HttpResponse()> change;
        std::string_view action;
        // True where the change gives nobody new access. Replacing bob with the same role counts,
        // since his old password and session stop working, and so does making a package private
        // with a new description in the same request.
        bool kept;
        // Must be false before the change and again after the reload; right after the answer it
        // must equal kept.
        std::function<bool()> in_force;
    } cases[] = {
        {"owner removed", [&] { return request("DELETE", "/api/v1/packages/demo/owners/bob"); }, "package.owner_remove",
         true, [&] { return !service->packages.at("demo").owners.contains("bob"); }},
        {"user replaced with a lower role", [&] { return user("alice", "reader"); }, "user.upsert", true,
         [&] { return service->users.at("alice").role == Role::Reader && password_of("alice") != alice_password; }},
        {"user replaced with the same role", [&] { return user("bob", "reader"); }, "user.upsert", true,
         [&] {
             // The hash is compared first, so after the reload, when the old one is back, the
             // answer is false without sending a request.
             return password_of("bob") != bob_password &&
                    call(Req("GET", "/api/v1/auth/me").session(bob_session)).status == 401;
         }},
        {"package made private",
         [&] { return request("PATCH", "/api/v1/packages/demo", R"({"private":true,"description":"gone"})"); },
         "package.update", true, [&] { return service->packages.at("demo").is_private; }},
        {"owner added", [&] { return request("PUT", "/api/v1/packages/demo/owners/carol"); }, "package.owner_add",
         false, [&] { return service->packages.at("demo").owners.contains("carol"); }},
        {"user replaced with a higher role", [&] { return user("bob", "publisher"); }, "user.upsert", false,
         [&] { return service->users.at("bob").role == Role::Publisher; }},
        {"inactive user replaced", [&] { return user("dave", "reader"); }, "user.upsert", false,
         [&] { return service->users.at("dave").active; }},
        {"new user", [&] { return user("zoe", "reader"); }, "user.upsert", false,
         [&] { return service->users.contains("zoe"); }},
        {"package made public", [&] { return request("PATCH", "/api/v1/packages/lib", R"({"private":false})"); },
         "package.update", false, [&] { return !service->packages.at("lib").is_private; }},
    };
    // Stays in effect for the whole loop. The reload that ends each case resets memory to the
    // saved state, so the cases do not build on one another: bob, removed as an owner in the
    // first, is an owner again in the next.
    break_saves();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the change, because a kept change must add exactly one entry and an
        // undone one none.
        const std::size_t audits = service->audits.size();
        const HttpResponse answer = c.change();
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(error_code(answer), "metadata_commit_failed");
        EXPECT_EQ(c.in_force(), c.kept);
        if (c.kept) {
            EXPECT_EQ(error_message(answer),
                      "cannot save registry metadata: the change is in force but not saved; a restart before the "
                      "next successful save undoes it");
            ASSERT_EQ(service->audits.size(), audits + 1);
            EXPECT_EQ(service->audits.back().action, c.action);
            EXPECT_EQ(service->audits.back().outcome, "in_force_unsaved");
        } else {
            // The short message has no word of anything being in force, as the change has already
            // been taken back.
            EXPECT_EQ(error_message(answer), "cannot save registry metadata");
            EXPECT_EQ(service->audits.size(), audits);
        }
        // Nothing on disk holds it: what a restart loads.
        ASSERT_TRUE(service->load_locked().has_value());
        // Holds for both kinds: an undone change was never in force, and a kept one lived in
        // memory only.
        EXPECT_FALSE(c.in_force());
    }
}
