// The session table's bounds: an account's oldest session ends first, a full table takes room from
// the account holding the most, expired sessions end first to expire first, and every index follows
// logouts, changed users and moved expiries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Zarn/Build/Registry/SessionTable.hpp"

using namespace Zarn::Build::Registry;

namespace {

constexpr std::int64_t kLater = 2000000000;

SessionRecord session(const std::string& digest, const std::string& username, std::int64_t expires = kLater) {
    return SessionRecord{.session_sha256 = digest, .username = username, .csrf_token = "c", .expires_epoch = expires};
}

// The digests the table holds, in digest order.
std::vector<std::string> held(const SessionTable& table) {
    std::vector<std::string> digests;
    for (const auto& [digest, record] : table) digests.push_back(digest);
    return digests;
}

using Held = std::vector<std::string>;

}  // namespace

TEST(RegistrySessionTable, AnAccountAtItsBoundLosesItsOldestSession) {
    SessionTable table({.per_account = 3, .total = 100});
    for (const char* digest : {"a1", "a2", "a3"}) EXPECT_EQ(table.add(session(digest, "alice")), 0u);
    EXPECT_EQ(table.add(session("b1", "bob")), 0u);
    EXPECT_EQ(table.add(session("a4", "alice")), 1u);
    EXPECT_EQ(held(table), (Held{"a2", "a3", "a4", "b1"}));
    // A logout makes room: the next login ends nothing.
    EXPECT_TRUE(table.erase("a3"));
    EXPECT_EQ(table.add(session("a5", "alice")), 0u);
    EXPECT_EQ(table.add(session("a6", "alice")), 1u);
    EXPECT_EQ(held(table), (Held{"a4", "a5", "a6", "b1"}));
}

// Each case fills a table of four (sessions added in the order given, so the first is the oldest),
// then one login: the session it ends.
TEST(RegistrySessionTable, AFullTableTakesRoomFromTheAccountHoldingTheMost) {
    const struct {
        const char* rule;
        std::vector<std::pair<const char*, const char*>> before;  // digest, account
        std::pair<const char*, const char*> login;
        const char* ended;
    } cases[] = {
        {"a newcomer: the biggest holder gives way",
         {{"a1", "alice"}, {"a2", "alice"}, {"b1", "bob"}, {"c1", "carol"}},
         {"d1", "dave"},
         "a1"},
        {"a newcomer among equals: the oldest of them all",
         {{"a1", "alice"}, {"b1", "bob"}, {"c1", "carol"}, {"m1", "admin"}},
         {"d1", "dave"},
         "a1"},
        {"an account holding fewer than the most: the biggest holder gives way",
         {{"a1", "alice"}, {"a2", "alice"}, {"a3", "alice"}, {"m1", "admin"}},
         {"m2", "admin"},
         "a1"},
        {"an account that would tie with the most: the one whose oldest is oldest",
         {{"a1", "alice"}, {"a2", "alice"}, {"b1", "bob"}, {"c1", "carol"}},
         {"b2", "bob"},
         "a1"},
        {"an account holding as many as the most, all holding one: its own oldest",
         {{"a1", "alice"}, {"b1", "bob"}, {"c1", "carol"}, {"d1", "dave"}},
         {"d2", "dave"},
         "d1"},
        {"an account holding as many as the most, others' oldest older: its own oldest",
         {{"a1", "alice"}, {"a2", "alice"}, {"b1", "bob"}, {"b2", "bob"}},
         {"b3", "bob"},
         "b1"},
        {"the account holding the most: its own oldest",
         {{"a1", "alice"}, {"b1", "bob"}, {"b2", "bob"}, {"b3", "bob"}},
         {"b4", "bob"},
         "b1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        SessionTable table({.per_account = 10, .total = 4});
        Held expected;
        for (const auto& [digest, account] : c.before) {
            ASSERT_EQ(table.add(session(digest, account)), 0u);
            if (std::string_view(digest) != c.ended) expected.emplace_back(digest);
        }
        EXPECT_EQ(table.add(session(c.login.first, c.login.second)), 1u);
        expected.emplace_back(c.login.first);
        std::ranges::sort(expected);
        EXPECT_EQ(held(table), expected);
    }
}

TEST(RegistrySessionTable, ExpiredSessionsEndFirstToExpireFirstAndNoOthers) {
    SessionTable table;
    table.add(session("late", "alice", 300));
    table.add(session("early", "bob", 100));
    table.add(session("never", "carol", 0));
    table.add(session("now", "alice", 200));
    EXPECT_EQ(table.end_expired(200), 1u);  // only an end before `now` has passed
    EXPECT_EQ(held(table), (Held{"late", "never", "now"}));
    EXPECT_EQ(table.end_expired(1000), 2u);
    EXPECT_EQ(held(table), (Held{"never"}));

    // A moved end takes its place in that order.
    table.add(session("moved", "bob", kLater));
    EXPECT_TRUE(table.set_expiry("moved", 50));
    EXPECT_FALSE(table.set_expiry("gone", 50));
    EXPECT_EQ(table.at("moved").expires_epoch, 50);
    EXPECT_EQ(table.end_expired(60), 1u);
    EXPECT_EQ(held(table), (Held{"never"}));
}

TEST(RegistrySessionTable, EveryWayOutKeepsTheBoundsInStep) {
    SessionTable table({.per_account = 2, .total = 4});
    table.add(session("a1", "alice"));
    table.add(session("a2", "alice"));
    table.add(session("b1", "bob"));
    table.add(session("b2", "bob"));
    EXPECT_EQ(table.erase_user("alice"), 2u);
    EXPECT_FALSE(table.erase("a1"));
    // Alice holds nothing now: her logins end none of hers, and the table has room for two.
    EXPECT_EQ(table.add(session("a3", "alice")), 0u);
    EXPECT_EQ(table.add(session("a4", "alice")), 0u);
    EXPECT_EQ(table.add(session("a5", "alice")), 1u);
    EXPECT_EQ(held(table), (Held{"a4", "a5", "b1", "b2"}));
    // A moved end moves the session in its account's order: of Bob's, the one that ends first goes.
    EXPECT_TRUE(table.set_expiry("b1", kLater + 10));
    EXPECT_EQ(table.add(session("c1", "carol")), 1u);
    EXPECT_EQ(held(table), (Held{"a4", "a5", "b1", "c1"}));
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.add(session("b3", "bob")), 0u);
    EXPECT_EQ(table.size(), 1u);
}

TEST(RegistrySessionTable, NotesEverySessionAddedOrEnded) {
    SessionTable table({.per_account = 1, .total = 10});
    table.add(session("a1", "alice"));
    table.forget_changes();
    table.add(session("a2", "alice"));
    EXPECT_EQ(table.changes().keys(), (SortedSet{"a1", "a2"}));
    table.forget_changes();
    table.add(session("old", "bob", 5));
    table.forget_changes();
    table.end_expired(10);
    EXPECT_EQ(table.changes().keys(), (SortedSet{"old"}));
}
