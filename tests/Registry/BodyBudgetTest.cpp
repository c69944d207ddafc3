// Body memory across connections: one peer holds at most its share, and waiting requests are
// granted in arrival order as room comes back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Registry/BodyBudget.hpp"

namespace {

using Zarn::Build::Registry::Detail::BodyBudget;
using Ids = std::vector<std::uint64_t>;

TEST(RegistryBodyBudget, APeerHoldsAtMostItsShareWhileOthersAreGranted) {
    BodyBudget budget(400, 100);
    EXPECT_TRUE(budget.request(1, "a", 60));
    EXPECT_TRUE(budget.request(2, "a", 40));
    EXPECT_FALSE(budget.request(3, "a", 1));  // "a" holds its whole share
    EXPECT_FALSE(budget.request(4, "a", 100));
    // Another peer is not held up behind the requests that "a" has waiting.
    EXPECT_TRUE(budget.request(5, "b", 100));
    EXPECT_EQ(budget.held_by("a"), 100U);
    EXPECT_EQ(budget.in_use(), 200U);

    EXPECT_EQ(budget.release(1), Ids{3});  // 4 still does not fit the share
    EXPECT_EQ(budget.release(2), Ids{});
    EXPECT_EQ(budget.release(3), Ids{4});
    EXPECT_EQ(budget.held_by("a"), 100U);
}

TEST(RegistryBodyBudget, RoomComingBackGoesInArrivalOrder) {
    BodyBudget budget(300, 100);
    EXPECT_TRUE(budget.request(1, "a", 100));
    EXPECT_TRUE(budget.request(2, "b", 100));
    EXPECT_TRUE(budget.request(3, "c", 100));
    EXPECT_FALSE(budget.request(4, "d", 100));
    EXPECT_FALSE(budget.request(5, "e", 10));  // fits nowhere either, and comes after "d"
    EXPECT_FALSE(budget.request(6, "a", 10));  // over its share
    // Small requests do not overtake a large one waiting for overall room.
    EXPECT_EQ(budget.release(2), (Ids{4}));
    EXPECT_EQ(budget.release(3), (Ids{5}));
    EXPECT_EQ(budget.release(1), (Ids{6}));
    EXPECT_EQ(budget.in_use(), 120U);
}

TEST(RegistryBodyBudget, AWithdrawnRequestNoLongerHoldsBackThoseBehindIt) {
    BodyBudget budget(150, 100);
    EXPECT_TRUE(budget.request(1, "a", 100));
    EXPECT_FALSE(budget.request(2, "b", 100));
    EXPECT_FALSE(budget.request(3, "c", 50));  // fits, but waits behind "b"
    EXPECT_EQ(budget.release(2), Ids{3});      // "b" gave up before its turn
    EXPECT_EQ(budget.release(9), Ids{});       // unknown
    EXPECT_EQ(budget.in_use(), 150U);
    EXPECT_EQ(budget.release(1), Ids{});
    EXPECT_EQ(budget.release(3), Ids{});
    EXPECT_EQ(budget.in_use(), 0U);
}

TEST(RegistryBodyBudget, ZeroByteGrantsOfOnePeerComeAndGoInAnyOrder) {
    BodyBudget budget(200, 100);
    EXPECT_TRUE(budget.request(1, "a", 0));
    EXPECT_TRUE(budget.request(2, "a", 0));
    EXPECT_TRUE(budget.request(3, "a", 40));
    EXPECT_TRUE(budget.request(4, "a", 0));
    EXPECT_EQ(budget.release(3), Ids{});
    EXPECT_EQ(budget.release(1), Ids{});
    EXPECT_EQ(budget.release(2), Ids{});
    EXPECT_EQ(budget.held_by("a"), 0U);
    EXPECT_TRUE(budget.request(5, "a", 100));
    EXPECT_TRUE(budget.request(6, "a", 0));  // nothing more than its share
    EXPECT_EQ(budget.release(4), Ids{});
    EXPECT_EQ(budget.release(6), Ids{});
    EXPECT_EQ(budget.release(5), Ids{});
    EXPECT_EQ(budget.in_use(), 0U);
}

TEST(RegistryBodyBudget, TellsWhoseMemoryTheWaitingRequestsNeed) {
    BodyBudget budget(300, 100);
    EXPECT_TRUE(budget.request(1, "a", 100));
    EXPECT_TRUE(budget.request(2, "b", 100));
    EXPECT_FALSE(budget.request(3, "a", 50));  // past the share of "a": only "a" can make room
    EXPECT_EQ(budget.waiting(), 1U);
    EXPECT_FALSE(budget.waiting_for_room());
    EXPECT_EQ(budget.peers_over_share(), (std::set<std::string, std::less<>>{"a"}));

    EXPECT_TRUE(budget.request(4, "c", 100));
    EXPECT_FALSE(budget.request(5, "d", 60));  // within its share: anyone's memory makes room
    EXPECT_TRUE(budget.waiting_for_room());
    EXPECT_EQ(budget.release(2), Ids{5});
    EXPECT_FALSE(budget.waiting_for_room());
    EXPECT_EQ(budget.release(1), Ids{3});
    EXPECT_EQ(budget.waiting(), 0U);
    EXPECT_TRUE(budget.peers_over_share().empty());
}

}  // namespace
