// Body memory across connections: one peer holds at most its share, and room coming back goes to
// the peer holding the least and waiting the longest.
#include <gtest/gtest.h>

#include <set>
#include <span>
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

// One step of a scenario: a request (`bytes` for `id` from `peer`) or, without a peer, the release
// of `id`; and the ids granted by it.
struct Step {
    std::uint64_t id;
    const char* peer;
    std::uint64_t bytes;
    Ids granted;
};

struct Scenario {
    const char* what;
    std::uint64_t total;
    std::uint64_t share;
    std::vector<Step> steps;
};

void play(const Scenario& scenario) {
    BodyBudget budget(scenario.total, scenario.share);
    for (std::size_t index = 0; index < scenario.steps.size(); ++index) {
        const Step& step = scenario.steps[index];
        Ids granted;
        if (step.peer == nullptr)
            granted = budget.release(step.id);
        else if (budget.request(step.id, step.peer, step.bytes))
            granted = {step.id};
        EXPECT_EQ(granted, step.granted) << scenario.what << ", step " << index + 1;
    }
}

TEST(RegistryBodyBudget, RoomComingBackGoesToThePeerHoldingLeastThenWaitingLongest) {
    const Scenario scenarios[] = {
        {"one address's queued uploads do not stand ahead of another's",
         100,
         100,
         {{1, "a", 100, {1}},
          {2, "a", 100, {}},
          {3, "a", 100, {}},
          {4, "b", 100, {}},
          {1, nullptr, 0, {4}},  // "a" just had its turn: "b" waited longer
          {5, "c", 100, {}},
          {4, nullptr, 0, {2}},  // "a" waited since its return, before "c" came
          {2, nullptr, 0, {5}},
          {5, nullptr, 0, {3}}}},
        {"the address holding less goes first, though it came later",
         100,
         100,
         {{1, "a", 50, {1}},
          {2, "z", 50, {2}},
          {3, "a", 50, {}},
          {4, "b", 50, {}},
          {2, nullptr, 0, {4}},
          {1, nullptr, 0, {3}}}},
        {"an address's requests go in its own arrival order, a smaller later one not ahead of its first",
         100,
         100,
         {{1, "z", 100, {1}},
          {2, "b", 60, {}},
          {3, "a", 60, {}},
          {4, "a", 40, {}},
          {1, nullptr, 0, {2}},  // 40 left: room for the second of "a", but not for its first
          {2, nullptr, 0, {3, 4}}}},
        {"a withdrawn request gives its peer's place to its next one",
         100,
         100,
         {{1, "z", 100, {1}},
          {2, "a", 100, {}},
          {3, "b", 100, {}},
          {4, "a", 100, {}},
          {2, nullptr, 0, {}},
          {1, nullptr, 0, {3}},  // "b" waited since 3, "a" only since 4
          {3, nullptr, 0, {4}}}},
        {"the peer whose turn it is holds back smaller requests while it waits for room",
         150,
         100,
         {{1, "z", 100, {1}},
          {2, "y", 50, {2}},
          {3, "a", 100, {}},
          {4, "b", 10, {}},
          {2, nullptr, 0, {}},  // 50 free: "a" needs 100 and holds "b" back
          {1, nullptr, 0, {3, 4}}}},
    };
    for (const Scenario& scenario : scenarios) play(scenario);
}

}  // namespace
