// The head snapshot: published only for the tables a request changed, shared where it did not, and
// seen by the head check as soon as the change is answered.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Registry/HeadSnapshot.hpp"
#include "Registry/SharedMap.hpp"
#include "support/PublishFixture.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

// Each table has its own bit, so one number can stand for several of them: users and sessions
// together are 1 | 4 = 5.
constexpr unsigned kNone = 0;
constexpr unsigned kUsers = 1;
constexpr unsigned kTokens = 2;
constexpr unsigned kSessions = 4;
constexpr unsigned kPackages = 8;

// The tables that `after` no longer shares with `before`.
unsigned tables_changed(const Detail::HeadSnapshot& before, const Detail::HeadSnapshot& after) {
    // Identities are compared, not contents, so a table that was rebuilt with equal entries still
    // counts as changed. That is the point: unchanged tables must be shared, not copied.
    return (before.users.identity() != after.users.identity() ? kUsers : 0) |
           (before.tokens.identity() != after.tokens.identity() ? kTokens : 0) |
           (before.sessions.identity() != after.sessions.identity() ? kSessions : 0) |
           (before.packages.identity() != after.packages.identity() ? kPackages : 0);
}

class RegistryHeadSnapshot : public PublishFixture {
  protected:
    // The head check's answer to `head`: its status and message, or 0 when the head alone decides nothing.
    std::pair<int, std::string> head_answer(const Req& head) {
        // A verdict without an answer means that the request may go on past its head. It is turned
        // into status 0, which no HTTP answer uses, so tests can compare one pair for both
        // outcomes.
        const HeadVerdict verdict = service->head_verdict(head);
        if (!verdict.answer) return {0, ""};
        return {verdict.answer->status, error_message(*verdict.answer)};
    }
};

// One step of the table below: the change is run between two snapshots, and tables is the exact
// set of bits that must differ, so a needless republication fails as well as a missed one.
struct ChangeCase {
    std::string_view what;
    std::function<void()> change;
    unsigned tables;
};

}  // namespace

TEST_F(RegistryHeadSnapshot, RepublishesOnlyTheTablesAChangeTouched) {
    // Declared outside the cases because the step that creates the token fills it in and the step
    // that revokes the token reads it, both through capture by reference.
    std::string token_id;
    // The administrator logs in before the first snapshot is taken, so this new session is not
    // counted as part of any case.
    const Session admin = login("admin", kAdminPassword);
    // The cases run in order on one service and build on each other: the token is created before
    // it is revoked, and the package is published before it gets a second release or a
    // description.
    const ChangeCase cases[] = {
        {"heartbeat of an unknown worker",
         [&] { EXPECT_EQ(call(Req("POST", "/api/v1/workers/nobody/heartbeat").bearer(alice)).status, 404); }, kNone},
        {"lease from an empty queue",
         [&] { (void)call(Req("POST", "/api/v1/queue/lease").bearer(alice).body(R"({"lease_seconds":60})")); }, kNone},
        {"failed login",
         [&] {
             // A refused login creates no session, so the sessions table must stay shared.
             EXPECT_EQ(call(Req("POST", "/api/v1/auth/login").body(R"({"username":"bob","password":"wrong"})")).status,
                       401);
         },
         kNone},
        {"login", [&] { (void)login("bob", "password1"); }, kSessions},
        {"token created",
         [&] {
             const HttpResponse made = call(Req("POST", "/api/v1/tokens").bearer(alice).body(R"({"label":"x"})"));
             EXPECT_EQ(made.status, 201);
             token_id = body_text(made, "token_id");
         },
         kTokens},
        {"token revoked",
         [&] { EXPECT_EQ(call(Req("DELETE", "/api/v1/tokens/" + token_id).bearer(alice)).status, 200); }, kTokens},
        {"package published", [&] { EXPECT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201); },
         kPackages},
        {"release published to a package that exists",
         [&] { EXPECT_EQ(call(publish("demo", "1.0.1", small_tar("newer\n"), alice)).status, 201); }, kNone},
        {"description changed",
         [&] {
             // The description is not among what the snapshot keeps of a package, so the packages
             // table stays the same although the package itself changed.
             EXPECT_EQ(call(Req("PATCH", "/api/v1/packages/demo").bearer(alice).body(R"({"description":"d"})")).status,
                       200);
         },
         kNone},
        {"user created", [&] { add_user("carol", Role::Reader); }, kUsers},
        {"user replaced, ending its session",
         [&] {
             // Bob still has the session from the earlier "login" case. Replacing the user ends
             // it, which is why two tables change here; without that login there would be no
             // session to end.
             const std::string body = R"({"username":"bob","password":"password2","role":"reader"})";
             EXPECT_EQ(call(Req("POST", "/api/v1/users").session(admin).body(body)).status, 201);
         },
         kUsers | kSessions},
        {"logout", [&] { EXPECT_EQ(call(Req("POST", "/api/v1/auth/logout").bearer(alice)).status, 200); }, kNone},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Holding the old snapshot keeps its tables alive during the change, so their identities
        // can be compared with those of the new one.
        const std::shared_ptr<const Detail::HeadSnapshot> before = service->head_snapshot();
        c.change();
        const std::shared_ptr<const Detail::HeadSnapshot> after = service->head_snapshot();
        ASSERT_TRUE(before && after);
        EXPECT_EQ(tables_changed(*before, *after), c.tables);
        if (c.tables == kNone) {
            // This asks for more than equal tables: the very same snapshot object must still be in
            // place. A new snapshot sharing all four tables would pass the comparison above but
            // fail here.
            EXPECT_EQ(before, after) << "nothing changed, so nothing is published";
        }
    }
}

TEST_F(RegistryHeadSnapshot, HeadCheckSeesEachChangeAsItIsAnswered) {
    // A token revoked.
    const HttpResponse made = call(Req("POST", "/api/v1/tokens").bearer(alice).body(R"({"label":"x"})"));
    const std::string token = body_text(made, "token");
    const Req with_token = Req("POST", "/api/v1/tokens").bearer(token);
    // The token is valid at first, so the head alone decides nothing. This makes the later 401 for
    // the same request the effect of the revocation.
    EXPECT_EQ(head_answer(with_token).first, 0);
    EXPECT_EQ(call(Req("DELETE", "/api/v1/tokens/" + body_text(made, "token_id")).bearer(alice)).status, 200);
    EXPECT_EQ(head_answer(with_token), std::pair(401, std::string("token has been revoked")));

    // A package published: an anonymous owner change is refused for a package that exists, not as missing.
    const Req owners = Req("POST", "/api/v1/packages/demo/owners");
    // While the package does not exist, even a request without credentials is told so; once it is
    // published, the same request gets a 401 instead.
    EXPECT_EQ(head_answer(owners), std::pair(404, std::string("package not found")));
    EXPECT_EQ(call(publish("demo", "1.0.0", demo_tar, alice)).status, 201);
    EXPECT_EQ(head_answer(owners), std::pair(401, std::string("authentication required")));

    // A session ended by its logout, and one ended by new credentials for its user.
    for (const bool by_logout : {true, false}) {
        SCOPED_TRACE(by_logout ? "logout" : "user replaced");
        // Each round needs a session of its own, because the round ends it.
        const Session session = login("bob", "password1");
        const Req with_session = Req("POST", "/api/v1/tokens").session(session);
        EXPECT_EQ(head_answer(with_session).first, 0);
        if (by_logout) {
            EXPECT_EQ(call(Req("POST", "/api/v1/auth/logout").session(session)).status, 200);
        } else {
            const Session admin = login("admin", kAdminPassword);
            // The password is the one bob already has, so the session must end because the user
            // was replaced, not because the password differs.
            const std::string body = R"({"username":"bob","password":"password1","role":"reader"})";
            EXPECT_EQ(call(Req("POST", "/api/v1/users").session(admin).body(body)).status, 201);
        }
        EXPECT_EQ(head_answer(with_session), std::pair(401, std::string("session expired or invalid")));
    }

    // A new user's token is known at once.
    add_user("carol", Role::Reader);
    // The token is minted for a user added a moment ago, so it passes the head check only if both
    // the user and the token have reached the snapshot.
    const std::string carol = mint("carol", {"read"});
    EXPECT_EQ(head_answer(Req("POST", "/api/v1/tokens").bearer(carol)).first, 0);
}

TEST(RegistrySharedMap, AnEditCopiesOnlyWhatItChangesAndLeavesTheOldMapAsItWas) {
    Detail::SharedMap<int>::Editor filling(Detail::SharedMap<int>{});
    for (int index = 0; index < 10000; ++index) filling.set("key-" + std::to_string(index), index);
    const Detail::SharedMap<int> base = std::move(filling).finish();
    // Compared with itself, a map shares all its leaves, so this gives their total number.
    const std::size_t leaves = base.leaves_shared_with(base);

    Detail::SharedMap<int>::Editor editing(base);
    editing.set("key-5", -5);
    editing.erase("key-6");
    // Erasing a key that is not there must change neither the size nor the entries.
    editing.erase("never-there");
    editing.set("new", 1);
    const Detail::SharedMap<int> next = std::move(editing).finish();

    ASSERT_EQ(base.size(), 10000u);
    EXPECT_EQ(*base.find("key-5"), 5);
    EXPECT_TRUE(base.contains("key-6"));
    EXPECT_FALSE(base.contains("new"));
    // One key was erased and one added, so the size is 10000 - 1 + 1.
    EXPECT_EQ(next.size(), 10000u);
    EXPECT_EQ(*next.find("key-5"), -5);
    EXPECT_FALSE(next.contains("key-6"));
    EXPECT_EQ(*next.find("new"), 1);
    // The loop starts after key 5, which was changed, and key 6, which was erased; the entries
    // from 7 on must have come through the edit untouched.
    for (int index = 7; index < 10000; ++index) ASSERT_EQ(*next.find("key-" + std::to_string(index)), index);
    // At most the three leaves of the three keys changed were copied.
    EXPECT_GE(next.leaves_shared_with(base) + 3, leaves);
    // At least one leaf must differ, or the edit would have been made in leaves that the old map
    // still uses.
    EXPECT_LT(next.leaves_shared_with(base), leaves);
}
