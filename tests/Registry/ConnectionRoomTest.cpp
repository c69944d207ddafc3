// The rule of giving way on a fake clock, and the line of connections waiting for a slot.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Registry/ConnectionRoom.hpp"

namespace {

using namespace Zarn::Build::Registry::Detail;
using namespace std::chrono_literals;

// Whether `occupant` gives way at `now`, counted from the fake clock's zero.
struct GiveWayCase {
    const char* what;
    Occupant occupant;
    std::chrono::milliseconds now;
    bool gives_way;
};

void expect_give_way(const RoomRules& rules, std::span<const GiveWayCase> cases) {
    for (const GiveWayCase& c : cases) {
        EXPECT_EQ(gives_way_from(c.occupant, rules) <= RoomClock::time_point{} + c.now, c.gives_way) << c.what;
    }
}

TEST(RegistryConnectionRoom, OnlyALateHeadOrAStalledBodyGivesWay) {
    const RoomRules rules{.head_grace = 2000ms, .body_stall = 3000ms};
    const RoomClock::time_point start{};  // the fake clock's zero
    const GiveWayCase cases[] = {
        {"a head just seated", {OccupantPhase::Head, start}, 0ms, false},
        {"a head within its grace", {OccupantPhase::Head, start}, 1999ms, false},
        {"a head at the end of its grace", {OccupantPhase::Head, start}, 2000ms, true},
        {"a head long late", {OccupantPhase::Head, start}, 60000ms, true},
        {"a head seated later", {OccupantPhase::Head, start + 5000ms}, 6000ms, false},
        {"a body that just brought a byte", {OccupantPhase::Body, start + 9000ms}, 9000ms, false},
        {"a body quiet for less than the stall", {OccupantPhase::Body, start}, 2999ms, false},
        {"a body quiet for the stall", {OccupantPhase::Body, start}, 3000ms, true},
        {"a request with the handler", {OccupantPhase::Served, start}, 3600000ms, false},
    };
    expect_give_way(rules, cases);
    EXPECT_EQ(gives_way_from({OccupantPhase::Served, start}, rules), RoomClock::time_point::max());
}

TEST(RegistryConnectionRoom, AGrantedBodyThatCannotMakeItsDeadlineGivesWayAfterTheGrace) {
    const RoomRules rules{.head_grace = 2000ms, .body_stall = 10000ms, .pace_grace = 5000ms};
    const RoomClock::time_point start{};
    // Granted at 0 with 30 s to its deadline; `last` is when it last brought a byte.
    auto body = [&](std::uint64_t received, std::uint64_t expected, std::chrono::milliseconds last) {
        return Occupant{OccupantPhase::Body, start + last, BodyPace{start, start + 30000ms, received, expected}};
    };
    const GiveWayCase cases[] = {
        // A byte a second of a 32 MiB body: never stalls, yet is hopelessly behind once the grace is over.
        {"a trickle within the grace", body(4, 33554432, 4000ms), 4999ms, false},
        {"a trickle at the end of the grace", body(5, 33554432, 5000ms), 5000ms, true},
        {"a trickled login body, 20 of 100 bytes at 20 s", body(20, 100, 20000ms), 20000ms, true},
        {"no byte at all since the grant, past the grace", body(0, 1000, 0ms), 5000ms, true},
        // 5 MB at 500 KB/s needs 10 s of its 30: far ahead all along.
        {"a steady upload after the grace", body(2500000, 5000000, 5000ms), 5000ms, false},
        {"a steady upload near its end", body(4500000, 5000000, 9000ms), 9000ms, false},
        // A slow start is forgiven, and so is a pause while the rest can still come in time.
        {"no byte yet within the grace", body(0, 1000, 0ms), 4999ms, false},
        {"half the bytes in a third of the time", body(500, 1000, 10000ms), 10000ms, false},
        {"half the bytes, then silence until half the time", body(500, 1000, 10000ms), 14999ms, false},
        {"half the bytes, then silence past half the time", body(500, 1000, 10000ms), 15000ms, true},
        // The stall rule still holds for a body that is ahead; one waiting for memory cannot send, and
        // is never late.
        {"a body ahead but quiet for the stall", body(900, 1000, 1000ms), 11000ms, true},
        {"a body waiting for memory", {OccupantPhase::AwaitingMemory, start + 1000ms}, 10999ms, false},
        {"a body waiting for memory long past the stall",
         {OccupantPhase::AwaitingMemory, start + 1000ms},
         3600000ms,
         false},
    };
    expect_give_way(rules, cases);
    // Behind once the share of time gone exceeds the share of bytes received; never once all came.
    EXPECT_EQ(behind_from(BodyPace{start, start + 30000ms, 600, 1000}, rules), start + 18000ms);
    EXPECT_EQ(behind_from(BodyPace{start, start + 30000ms, 1000, 1000}, rules), RoomClock::time_point::max());
    EXPECT_EQ(behind_from(BodyPace{start, start + 30000ms, 0, 0}, rules), RoomClock::time_point::max());
}

TEST(RegistryConnectionRoom, AnAnswerGivesWayWhenItsReaderStallsOrFallsBelowTheLeastRate) {
    const RoomRules rules{.send_stall = 60000ms, .send_grace = 60000ms, .min_send_bytes_per_second = 8192};
    const RoomClock::time_point start{};
    // Begun at 0; `last` is when its reader last took a byte, `delivered` what it took in all.
    auto answer = [&](std::uint64_t delivered, std::chrono::milliseconds last) {
        return Occupant{OccupantPhase::Sending, start + last, std::nullopt, SendPace{start, delivered}};
    };
    const GiveWayCase cases[] = {
        {"a reader that just took a byte", answer(1000, 59000ms), 59000ms, false},
        {"a reader quiet for less than the stall", answer(1000000, 1000ms), 60999ms, false},
        {"a reader quiet for the stall", answer(1000000, 1000ms), 61000ms, true},
        // 9 KB/s all along: never stalls, and stays above the least rate.
        {"a steady reader above the rate, long after the grace", answer(9000 * 600, 600000ms), 600000ms, false},
        // 4 KB/s all along: the rate rule holds only once the grace has passed.
        {"a reader below the rate within the grace", answer(4000 * 59, 59000ms), 59000ms, false},
        {"a reader below the rate at the end of the grace", answer(4000 * 60, 60000ms), 60000ms, true},
        // 8192 * 100 bytes earn 100 s at the least rate.
        {"a fast start earns its time", answer(8192 * 100, 70000ms), 99999ms, false},
        {"a fast start once its earned time is spent", answer(8192 * 100, 90000ms), 100000ms, true},
    };
    expect_give_way(rules, cases);
    // Without a rate rule only the stall counts.
    const RoomRules no_rate{.send_stall = 60000ms, .min_send_bytes_per_second = 0};
    EXPECT_EQ(gives_way_from(answer(0, 5000ms), no_rate), start + 65000ms);
    EXPECT_EQ(too_slow_from(SendPace{start, 0}, no_rate), RoomClock::time_point::max());
}

// Whether newcomers stay in the backlog, with every step's moment counted from the fake clock's zero.
TEST(RegistryConnectionRoom, NewcomersWaitInTheBacklogOnlyWhileTheLineMoves) {
    struct Step {
        const char* what;
        std::chrono::milliseconds now;
        bool full;
        bool moved;  // a connection that waited was let in just before
        bool holds_back;
        std::chrono::milliseconds releases_at;  // -1: never
    };
    const Step steps[] = {
        {"places to spare", 0ms, false, false, false, -1ms},
        {"every place taken", 100ms, true, false, true, 350ms},
        {"still within the stall", 349ms, true, false, true, 350ms},
        {"stood still for the stall", 350ms, true, false, false, -1ms},
        // Newcomers let in on arrival do not count: the line still stands still.
        {"newcomers taken at once", 400ms, true, false, false, -1ms},
        {"long after", 5000ms, true, false, false, -1ms},
        {"a waiting connection let in", 5001ms, true, true, true, 5251ms},
        {"within the stall again", 5250ms, true, false, true, 5251ms},
        {"moved again before the stall", 5251ms, true, true, true, 5501ms},
        {"a place came free", 5300ms, false, false, false, -1ms},
        {"full again: the clock starts anew", 5400ms, true, false, true, 5650ms},
    };
    LineStall line(250ms);
    const RoomClock::time_point zero{};
    for (const Step& step : steps) {
        if (step.moved) line.moved();
        EXPECT_EQ(line.holds_back(step.full, zero + step.now), step.holds_back) << step.what;
        const RoomClock::time_point releases =
            step.releases_at < 0ms ? RoomClock::time_point::max() : zero + step.releases_at;
        EXPECT_EQ(line.releases_at(zero + step.now), releases) << step.what;
    }
}

TEST(RegistryConnectionRoom, WhileOthersWaitABodyMayTakeTheBaseAndItsLengthAtThePaceRate) {
    const RoomRules rules{};  // 30 s and 1 MiB/s: a body of 32 MiB may take 62 s; grace 5 s
    const RoomClock::time_point start{};
    constexpr std::uint64_t kBody = 33554432;
    // Granted at 0 with the deadline of 32 MiB at the floor of 64 KiB/s: 30 s + 512 s.
    auto upload = [&](std::uint64_t received, std::chrono::milliseconds at) {
        return Occupant{OccupantPhase::Body, start + at, BodyPace{start, start + 542000ms, received, kBody}};
    };
    const GiveWayCase cases[] = {
        {"1 MB/s at the end of the grace", upload(5000000, 5000ms), 5000ms, false},
        {"1 MB/s after a silent start of 2 s", upload(3000000, 5000ms), 5000ms, false},
        {"1 MB/s nearly done", upload(33000000, 33000ms), 33000ms, false},
        {"0.6 MB/s after 50 s", upload(30000000, 50000ms), 50000ms, false},
        // Above the floor, so within its own deadline, but holding memory others wait for.
        {"128 KiB/s at the end of the grace", upload(655360, 5000ms), 5000ms, true},
        {"512 KiB/s after 20 s", upload(10485760, 20000ms), 20000ms, true},
    };
    expect_give_way(rules, cases);
    // A body's own deadline still bounds the time it may take: half of it in half of 20 s.
    EXPECT_EQ(behind_from(BodyPace{start, start + 20000ms, kBody / 2, kBody}, rules), start + 10000ms);
    // With 31 of its 32 MiB in, it is behind from 31/32 of the 62 s on.
    EXPECT_EQ(behind_from(BodyPace{start, start + 542000ms, kBody - 1048576, kBody}, rules), start + 60062500us);
}

TEST(RegistryConnectionRoom, TimeForABodyAtARate) {
    struct Case {
        std::uint64_t bytes;
        std::uint64_t bytes_per_second;
        std::chrono::milliseconds time;
    };
    const Case cases[] = {
        {0, 65536, 0ms}, {33554432, 65536, 512000ms}, {100000, 65536, 1525ms},
        {1000, 0, 0ms},  {UINT64_MAX, 1, 86400000ms}, {UINT64_MAX, UINT64_MAX, 1000ms},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(time_for(c.bytes, c.bytes_per_second)), c.time)
            << c.bytes << " at " << c.bytes_per_second;
    }
}

TEST(RegistryConnectionRoom, TheNewestOfTheAddressWithMostWaitingForMemoryLeavesFirst) {
    const RoomRules rules{.body_stall = 2000ms};
    const RoomClock::time_point start{};
    struct Case {
        const char* what;
        std::vector<MemoryWaiter> waiters;
        std::optional<std::uint64_t> leaving;
        std::chrono::milliseconds from;
    };
    const Case cases[] = {
        {"nobody waits for memory", {}, std::nullopt, 0ms},
        {"the address with one upload stays",
         {{1, "a", start}, {2, "honest", start + 500ms}, {3, "a", start + 1000ms}, {5, "a", start + 3000ms}},
         5,
         5000ms},
        {"a tie goes against the address whose newest came last",
         {{1, "a", start}, {2, "b", start}, {3, "b", start}, {4, "a", start + 100ms}},
         4,
         2100ms},
        {"alone, the one upload leaves once it waited the stall", {{7, "honest", start + 1000ms}}, 7, 3000ms},
    };
    for (const Case& c : cases) {
        const std::optional<Leaver> leaver = first_waiter_to_leave(c.waiters, rules);
        ASSERT_EQ(leaver.has_value(), c.leaving.has_value()) << c.what;
        if (!leaver) continue;
        EXPECT_EQ(leaver->id, *c.leaving) << c.what;
        EXPECT_EQ(leaver->from, start + c.from) << c.what;
    }
}

// Admits whatever the room lets in, in order, as a table with unlimited slots would.
std::vector<std::uint64_t> admit_all(WaitingRoom& room) {
    std::vector<std::uint64_t> admitted;
    while (auto next = room.next()) {
        room.admit(*next);
        admitted.push_back(*next);
    }
    return admitted;
}

TEST(RegistryConnectionRoom, WaitersGoInArrivalOrderPastPeersAtTheirShare) {
    WaitingRoom room(16, 2);
    for (std::uint64_t id = 1; id <= 4; ++id) room.arrive(id, "a");
    room.arrive(5, "b");
    EXPECT_EQ(room.overflow(), std::nullopt);
    // "a" gets its share of two; "b", which came later, is not held up behind "a": holding fewer
    // slots, it goes first once "a" holds one.
    EXPECT_EQ(admit_all(room), (std::vector<std::uint64_t>{1, 5, 2}));
    EXPECT_EQ(room.waiting(), 2U);
    EXPECT_EQ(room.crowded_peers(), (std::vector<std::string>{"a"}));

    room.closed("a");
    EXPECT_EQ(admit_all(room), (std::vector<std::uint64_t>{3}));
    room.closed("b");
    EXPECT_EQ(admit_all(room), std::vector<std::uint64_t>{});
    EXPECT_EQ(room.slots_of("a"), 2U);
    EXPECT_EQ(room.slots_of("b"), 0U);
    room.closed("a");
    room.closed("a");
    EXPECT_EQ(admit_all(room), (std::vector<std::uint64_t>{4}));
    EXPECT_TRUE(room.crowded_peers().empty());
}

TEST(RegistryConnectionRoom, ASlotThatComesFreeGoesToThePeerHoldingFewest) {
    WaitingRoom room(16, 4);
    for (std::uint64_t id = 1; id <= 3; ++id) {
        room.arrive(id, "a");
        room.admit(id);
    }
    room.arrive(4, "c");
    room.admit(4);
    // "a" holds three slots and has waited longest for more; "c" holds one, "b" none.
    room.arrive(5, "a");
    room.arrive(6, "a");
    room.arrive(7, "c");
    room.arrive(8, "b");
    EXPECT_EQ(admit_all(room), (std::vector<std::uint64_t>{8, 7, 5}));
    EXPECT_EQ(room.waiting(), 1U);  // "a" holds its share
}

TEST(RegistryConnectionRoom, FullPlacesCostThePeerWithTheMostWaitingItsNewest) {
    WaitingRoom room(4, 1);
    auto arrive = [&](std::uint64_t id, std::string_view peer) {
        room.arrive(id, peer);
        return room.overflow();
    };
    EXPECT_EQ(arrive(1, "a"), std::nullopt);
    EXPECT_EQ(arrive(2, "a"), std::nullopt);
    EXPECT_EQ(arrive(3, "a"), std::nullopt);
    EXPECT_EQ(arrive(4, "b"), std::nullopt);
    EXPECT_EQ(arrive(5, "c"), std::optional<std::uint64_t>(3));  // "a" has three waiting
    EXPECT_EQ(arrive(6, "a"), std::optional<std::uint64_t>(6));  // still the most: its newest is the newcomer
    EXPECT_EQ(arrive(7, "b"), std::optional<std::uint64_t>(7));  // a tie goes against the newest arrival
    EXPECT_EQ(room.overflow(), std::nullopt);
    EXPECT_EQ(room.waiting(), 4U);
    EXPECT_EQ(admit_all(room), (std::vector<std::uint64_t>{1, 4, 5}));
    room.closed("a");
    EXPECT_EQ(admit_all(room), (std::vector<std::uint64_t>{2}));
}

TEST(RegistryConnectionRoom, ClearingReturnsEveryWaiterAndKeepsTheSlots) {
    WaitingRoom room(8, 1);
    room.arrive(1, "a");
    room.arrive(2, "a");
    room.arrive(3, "b");
    ASSERT_EQ(admit_all(room), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(room.clear(), std::vector<std::uint64_t>{2});
    EXPECT_EQ(room.waiting(), 0U);
    EXPECT_EQ(room.slots_of("a"), 1U);
}

}  // namespace
