// Admission on a fake clock: fair shares of slots, waiting places, body storage, head bytes and a
// shared answer budget between addresses, and who gives way, how and when, whenever one waits.
// Occupants are seen to move each `kUnit` bytes; how fast they move orders only one address's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Registry/Admission.hpp"

namespace {

using namespace Zarn::Build::Registry::Detail;
using namespace std::chrono_literals;
using Time = AdmissionClock::time_point;

const Time kStart = Time{} + 1000s;
constexpr std::uint64_t kUnit = 1000;

AdmissionRules rules_with(std::uint32_t slots, std::uint32_t per_address, std::uint32_t places) {
    return {.slots = slots,
            .slots_per_address = per_address,
            .waiting_places = places,
            .waiting_grace = 1000ms,
            .give_way = 1000ms,
            .tenure = 5000ms,
            .head_grace = 2000ms,
            .storage_bytes = 100,
            .head_bytes = 1000,
            .memory_bytes = 100,
            .body_step = 1000,  // whole bodies, but where a case sets a step
            .progress_bytes = kUnit};
}

std::string fmt_address(std::uint64_t id) { return "10.0.0." + std::to_string(id); }

std::vector<Decision> decide(Admission& admission, Time now) { return admission.next(now).decisions; }

// What an occupant is doing when another address begins to wait.
enum class Doing { Head, Body, Parked, Queued, Handling, Sending, Draining };

// Builds occupants on a fake clock, each let in and brought to what it is doing.
class Room {
  public:
    explicit Room(AdmissionRules rules) : admission(rules) {}

    std::uint64_t occupy(const std::string& address, Doing doing, std::uint64_t moved = 0, Time at = kStart) {
        const std::uint64_t id = next_id++;
        admission.arrive(id, address, at);
        EXPECT_EQ(decide(admission, at), (std::vector<Decision>{{Verdict::Admit, id}})) << address;
        switch (doing) {
            case Doing::Head: break;
            case Doing::Body:
                admission.ask_storage(id, 1, at);
                EXPECT_EQ(decide(admission, at), (std::vector<Decision>{{Verdict::Grant, id}}));
                admission.body_progress(id, moved, at + 500ms);
                break;
            case Doing::Parked:
                admission.ask_storage(id, 1000, at);  // beyond the whole budget while another holds some
                (void)decide(admission, at);
                break;
            case Doing::Queued: admission.queued(id, at); break;
            case Doing::Handling:
                admission.queued(id, at);
                admission.handling(id);
                break;
            case Doing::Sending:
                admission.answering(id, {}, at);
                admission.answer_progress(id, moved, at + 500ms);
                break;
            case Doing::Draining:
                admission.answering(id, {}, at);
                admission.draining(id, at);
                break;
        }
        return id;
    }

    std::uint64_t wait(const std::string& address, Time at) {
        const std::uint64_t id = next_id++;
        admission.arrive(id, address, at);
        return id;
    }

    // A body of `declared` bytes granted its first step at once.
    std::uint64_t begin_upload(const std::string& address, std::uint64_t declared, Time at) {
        const std::uint64_t id = occupy(address, Doing::Head, 0, at);
        admission.ask_storage(id, declared, at);
        EXPECT_EQ(decide(admission, at), (std::vector<Decision>{{Verdict::Grant, id}})) << address;
        return id;
    }

    // A body of `bytes` received in full, granted step by step as it came, and queued for the handler.
    std::uint64_t complete_upload(const std::string& address, std::uint64_t bytes, Time at) {
        const std::uint64_t id = occupy(address, Doing::Head, 0, at);
        admission.ask_storage(id, bytes, at);
        while (admission.granted(id) < bytes) {
            const std::uint64_t held = admission.granted(id);
            (void)decide(admission, at);
            if (admission.granted(id) == held) {
                ADD_FAILURE() << address << ": no room for its next step";
                break;
            }
            admission.body_progress(id, std::min(bytes, admission.granted(id)), at);
        }
        admission.queued(id, at);
        return id;
    }

    Admission admission;
    std::uint64_t next_id = 1;
};

TEST(RegistryAdmissionSlots, AFreedSlotGoesToTheWaitingAddressHoldingFewestWhateverItsArrival) {
    Room room(rules_with(2, 64, 8));
    const auto first = room.occupy("a", Doing::Handling);
    room.occupy("a", Doing::Handling);
    const auto own = room.wait("a", kStart);
    const auto other = room.wait("b", kStart + 1s);
    EXPECT_TRUE(decide(room.admission, kStart + 1s).empty());
    room.admission.leave(first);
    EXPECT_EQ(decide(room.admission, kStart + 2s), (std::vector<Decision>{{Verdict::Admit, other}}));
    EXPECT_EQ(room.admission.waiting_of("a"), 1U);
    (void)own;
}

// Address "a" holds the full table; address "b", holding none, waits from kStart. Which occupant of
// "a" leaves, how, and when.
struct PreemptionCase {
    const char* name;
    std::vector<Doing> holder;
    std::vector<std::uint64_t> moved;
    std::optional<std::size_t> leaves;  // index into `holder`
    Verdict how = Verdict::Cut;
};

void PrintTo(const PreemptionCase& test, std::ostream* out) { *out << test.name; }

class RegistryAdmissionPreemption : public ::testing::TestWithParam<PreemptionCase> {};

TEST_P(RegistryAdmissionPreemption, TheHolderOfMostGivesItsLeastProductiveOccupantUpWithinTheGrace) {
    const PreemptionCase& test = GetParam();
    Room room(rules_with(static_cast<std::uint32_t>(test.holder.size()), 64, 8));
    std::vector<std::uint64_t> ids;
    for (std::size_t index = 0; index < test.holder.size(); ++index)
        ids.push_back(room.occupy("a", test.holder[index], test.moved[index], kStart - 500ms + index * 100ms));
    const auto waiter = room.wait("b", kStart);
    // Within the grace nobody gives way; the loop is told when to look again.
    const Decisions early = room.admission.next(kStart + 999ms);
    EXPECT_TRUE(early.decisions.empty());
    if (!test.leaves) {
        EXPECT_TRUE(decide(room.admission, kStart + 60s).empty());
        return;
    }
    EXPECT_EQ(early.wake, kStart + 1s);
    const std::uint64_t leaving = ids[*test.leaves];
    std::vector<Decision> expected{{test.how, leaving}};
    if (test.how == Verdict::Cut) expected.push_back({Verdict::Admit, waiter});
    EXPECT_EQ(decide(room.admission, kStart + 1s), expected);
    if (test.how == Verdict::Busy) {
        // A request whose head is complete leaves with its answer: its slot comes free once it closed.
        EXPECT_TRUE(decide(room.admission, kStart + 2s).empty()) << "only one gives way for one waiter";
        room.admission.leave(leaving);
        EXPECT_EQ(decide(room.admission, kStart + 2s), (std::vector<Decision>{{Verdict::Admit, waiter}}));
    }
    EXPECT_EQ(room.admission.slots_of("b"), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryAdmissionPreemption,
    ::testing::Values(
        PreemptionCase{"OldestHeadFirst", {Doing::Sending, Doing::Head, Doing::Head}, {0, 0, 0}, 1},
        PreemptionCase{"ThenTheNewestRequestQueuedForTheHandlerAnswered",
                       {Doing::Sending, Doing::Queued, Doing::Queued},
                       {0, 0, 0},
                       2,
                       Verdict::Busy},
        PreemptionCase{"ThenABodyWaitingForStorageAnswered",
                       {Doing::Body, Doing::Parked, Doing::Sending},
                       {0, 0, 0},
                       1,
                       Verdict::Busy},
        PreemptionCase{
            "ThenTheReaderIdleLongest", {Doing::Sending, Doing::Sending, Doing::Sending}, {9000, 100, 5000}, 1},
        PreemptionCase{"AnIdleBodyIsAnsweredNotClosed", {Doing::Body, Doing::Sending}, {10, 900000}, 0, Verdict::Busy},
        PreemptionCase{"ABodyThatMovesStaysWhileAReaderIsPaused", {Doing::Body, Doing::Sending}, {900000, 0}, 1},
        // Uploads sent at one pace: the last begun gives way, not the one nearly done.
        PreemptionCase{"OfBodiesMovingAlikeTheLastBegun",
                       {Doing::Handling, Doing::Body, Doing::Body, Doing::Body},
                       {0, 8000, 8000, 8000},
                       3,
                       Verdict::Busy},
        PreemptionCase{
            "RequestsWithTheHandlerStay", {Doing::Handling, Doing::Handling, Doing::Handling}, {0, 0, 0}, {}},
        PreemptionCase{"AnEqualHoldersRequestQueuedForTheHandlerStays", {Doing::Queued}, {0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three addresses hold one slot each of a full table, seated 2 s before a fourth, holding none,
// begins to wait. Occupants that move keep moving every quarter second. One that has moved not a
// byte gives way after the grace; otherwise one gives way once seated for the tenure, whatever its
// rate: the same one (by address) for every rate.
struct EqualHoldersCase {
    const char* name;
    std::vector<Doing> holders;
    std::vector<std::uint64_t> moves;  // bytes each moves every quarter second
    std::optional<std::size_t> leaves;
    Verdict how = Verdict::Cut;
    std::chrono::milliseconds after = 3s;  // from when the waiter came
};

void PrintTo(const EqualHoldersCase& test, std::ostream* out) { *out << test.name; }

class RegistryAdmissionEqualHolders : public ::testing::TestWithParam<EqualHoldersCase> {};

TEST_P(RegistryAdmissionEqualHolders, OneGivesWayAfterItsTenureWhateverItsRate) {
    const EqualHoldersCase& test = GetParam();
    Room room(rules_with(3, 64, 8));
    std::vector<std::uint64_t> ids;
    for (std::size_t index = 0; index < test.holders.size(); ++index)
        ids.push_back(room.occupy(fmt_address(index), test.holders[index], 0, kStart - 2s));
    const auto waiter = room.wait("waiter", kStart);
    std::optional<Decision> first;
    Time decided_at{};
    for (Time now = kStart - 2s + 250ms; now <= kStart + 20s && !first; now += 250ms) {
        const auto ticks = static_cast<std::uint64_t>((now - (kStart - 2s)) / 250ms);
        for (std::size_t index = 0; index < ids.size(); ++index) {
            if (test.holders[index] == Doing::Body)
                room.admission.body_progress(ids[index], ticks * test.moves[index], now);
            if (test.holders[index] == Doing::Sending)
                room.admission.answer_progress(ids[index], ticks * test.moves[index], now);
        }
        for (const Decision& decision : decide(room.admission, now))
            if (decision.id != waiter && !first) {
                first = decision;
                decided_at = now;
            }
    }
    if (!test.leaves) {
        EXPECT_FALSE(first) << "requests waiting for the server stay";
        return;
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Decision{test.how, ids[*test.leaves]}));
    EXPECT_EQ(decided_at, kStart + test.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryAdmissionEqualHolders,
    ::testing::Values(
        EqualHoldersCase{"AllMoving", {Doing::Sending, Doing::Body, Doing::Sending}, {5000, 5000, 5000}, 2},
        EqualHoldersCase{
            "APausedReader", {Doing::Sending, Doing::Sending, Doing::Sending}, {5000, 0, 5000}, 1, Verdict::Cut, 1s},
        EqualHoldersCase{"AllPaused", {Doing::Sending, Doing::Sending, Doing::Sending}, {0, 0, 0}, 2, Verdict::Cut, 1s},
        EqualHoldersCase{
            "AParkedBody", {Doing::Body, Doing::Parked, Doing::Sending}, {5000, 0, 5000}, 1, Verdict::Busy, 1s},
        EqualHoldersCase{
            "ATrickledBody", {Doing::Sending, Doing::Sending, Doing::Body}, {5000, 5000, 1}, 2, Verdict::Busy},
        EqualHoldersCase{"AFastBodyBesidePausedReaders",
                         {Doing::Sending, Doing::Sending, Doing::Body},
                         {0, 0, 90000},
                         1,
                         Verdict::Cut,
                         1s},
        EqualHoldersCase{"AFastBody", {Doing::Sending, Doing::Sending, Doing::Body}, {1, 1, 90000}, 2, Verdict::Busy},
        EqualHoldersCase{
            "ARequestWaitingForTheHandler", {Doing::Queued, Doing::Sending, Doing::Queued}, {0, 5000, 0}, 1},
        EqualHoldersCase{"RequestsTheHandlerHas", {Doing::Handling, Doing::Handling, Doing::Handling}, {0, 0, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryAdmissionSlots, WhenTheLargestHolderHasNothingToGiveTheNextAboveTheWaiterGivesWay) {
    // Five slots: "a" has three requests with the handler, "b" two answers that moved nothing.
    Room room(rules_with(5, 64, 8));
    for (int index = 0; index < 3; ++index) room.occupy("a", Doing::Handling, 0, kStart - 1s);
    const auto b1 = room.occupy("b", Doing::Sending, 0, kStart - 1s);
    room.occupy("b", Doing::Sending, 0, kStart - 500ms);
    const auto c = room.wait("c", kStart);
    EXPECT_TRUE(decide(room.admission, kStart + 999ms).empty());
    EXPECT_EQ(decide(room.admission, kStart + 1s), (std::vector<Decision>{{Verdict::Cut, b1}, {Verdict::Admit, c}}));
}

TEST(RegistryAdmissionSlots, OfEqualHoldersTheOccupantStoppedLongestGivesWayWhateverItsAddress) {
    // Three addresses hold one answer each, seated alike; each stopped taking bytes at another time.
    Room room(rules_with(3, 64, 8));
    const auto a = room.occupy("a", Doing::Sending, 0, kStart - 3s);
    const auto b = room.occupy("b", Doing::Sending, 0, kStart - 3s);
    const auto c = room.occupy("c", Doing::Sending, 0, kStart - 3s);
    room.admission.answer_progress(a, 10, kStart - 1s);
    room.admission.answer_progress(c, 10, kStart - 500ms);
    const auto waiter = room.wait("waiter", kStart);
    EXPECT_TRUE(decide(room.admission, kStart + 999ms).empty()) << "the waiter waits the grace";
    EXPECT_EQ(decide(room.admission, kStart + 1s),
              (std::vector<Decision>{{Verdict::Cut, b}, {Verdict::Admit, waiter}}));
}

TEST(RegistryAdmissionSlots, AConnectionThatOnlyDrainsGivesItsSlotToAWaiterAtOnce) {
    // Waiting for a full table, or for its own address's share.
    for (const auto& [slots, per_address] : {std::pair{2U, 64U}, std::pair{8U, 2U}}) {
        Room room(rules_with(slots, per_address, 8));
        room.occupy("a", Doing::Handling);
        const auto drains = room.occupy("a", Doing::Draining);
        EXPECT_EQ(room.admission.slots_of("a"), 2U);
        const auto waiter = room.wait("a", kStart + 1ms);
        EXPECT_EQ(decide(room.admission, kStart + 1ms),
                  (std::vector<Decision>{{Verdict::Cut, drains}, {Verdict::Admit, waiter}}))
            << slots << " slots";
    }
}

TEST(RegistryAdmissionSlots, AnOccupantSentAwayGivesItsSlotUpAtOnceWhenItsAnswerIsWritten) {
    Room room(rules_with(2, 64, 8));
    const auto idle = room.occupy("a", Doing::Body, 0, kStart - 2s);
    room.occupy("a", Doing::Body, 5 * kUnit, kStart - 2s);
    const auto waiter = room.wait("b", kStart);
    EXPECT_EQ(decide(room.admission, kStart + 1s), (std::vector<Decision>{{Verdict::Busy, idle}}));
    EXPECT_TRUE(decide(room.admission, kStart + 1s).empty()) << "its busy answer is still being written";
    room.admission.answering(idle, {}, kStart + 1s);
    room.admission.draining(idle, kStart + 1s);
    EXPECT_EQ(decide(room.admission, kStart + 1s),
              (std::vector<Decision>{{Verdict::Cut, idle}, {Verdict::Admit, waiter}}));
}

TEST(RegistryAdmissionSlots, AQueuedRequestTheHandlerTookAlreadyStaysAndAnotherGivesWay) {
    Room room(rules_with(3, 64, 8));
    const auto taken = room.occupy("a", Doing::Queued, 0, kStart - 1s);
    const auto still_queued = room.occupy("a", Doing::Queued, 0, kStart - 500ms);
    room.occupy("a", Doing::Handling, 0, kStart - 500ms);
    const auto waiter = room.wait("b", kStart);
    // The newest queued is asked first; the I/O loop finds the handler has it, and says so.
    EXPECT_EQ(decide(room.admission, kStart + 1s), (std::vector<Decision>{{Verdict::Busy, still_queued}}));
    room.admission.handling(still_queued);
    EXPECT_EQ(decide(room.admission, kStart + 1s), (std::vector<Decision>{{Verdict::Busy, taken}}));
    room.admission.leave(taken);
    EXPECT_EQ(decide(room.admission, kStart + 1s), (std::vector<Decision>{{Verdict::Admit, waiter}}));
}

TEST(RegistryAdmissionSlots, TheWaiterNeverWaitsPastTheGraceWhileAnotherHoldsTwoBeyondIt) {
    // Holder counts against what the waiting address already holds; the table is always full.
    for (const auto& [holder_count, waiter_count] : std::vector<std::pair<int, int>>{{3, 0}, {5, 2}, {8, 1}, {4, 3}}) {
        Room room(rules_with(static_cast<std::uint32_t>(holder_count + waiter_count), 64, 64));
        for (int index = 0; index < holder_count; ++index) room.occupy("a", Doing::Sending, 0, kStart - 5s);
        for (int index = 0; index < waiter_count; ++index) room.occupy("b", Doing::Handling, 0, kStart - 5s);
        for (int index = 0; index < 8; ++index) room.wait("b", kStart);
        (void)decide(room.admission, kStart + 1s);
        // Fair once "a" holds at most one more than "b".
        const auto held = room.admission.slots_of("a");
        const auto waiter_held = room.admission.slots_of("b");
        EXPECT_LE(held, waiter_held + 1) << holder_count << " against " << waiter_count;
        EXPECT_GE(held + 1, waiter_held) << holder_count << " against " << waiter_count;
    }
}

TEST(RegistryAdmissionSlots, AHeadLateForItsGraceGivesWayToItsOwnAddressAtItsShare) {
    Room room(rules_with(8, 2, 8));
    const auto late = room.occupy("a", Doing::Head, 0, kStart);
    room.occupy("a", Doing::Handling, 0, kStart);
    const auto own = room.wait("a", kStart + 100ms);
    EXPECT_EQ(room.admission.next(kStart + 1s).wake, kStart + 2s);
    EXPECT_EQ(decide(room.admission, kStart + 2s),
              (std::vector<Decision>{{Verdict::Cut, late}, {Verdict::Admit, own}}));
}

TEST(RegistryAdmissionWayIn, AFullLineTakesNoNewcomerUntilAWaiterMayGiveItsPlaceUp) {
    struct Case {
        const char* name;
        std::uint32_t per_address;
        bool prompt;
        std::chrono::milliseconds opens_after;
    };
    for (const Case& test :
         {Case{"silent waiters after the grace", 2, false, 1000ms},
          Case{"waiters whose request is in after five graces", 2, true, 5000ms},
          Case{"waiters whose address holds its whole share and let none in after the grace", 1, true, 1000ms}}) {
        Room room(rules_with(1, test.per_address, 3));
        room.occupy("a", Doing::Handling);
        std::vector<std::uint64_t> line;
        for (int index = 0; index < 3; ++index) line.push_back(room.wait("a", kStart));
        if (test.prompt)
            for (auto id : line) room.admission.request_seen(id);
        (void)decide(room.admission, kStart);
        EXPECT_FALSE(room.admission.accepting(kStart + test.opens_after - 1ms)) << test.name;
        EXPECT_EQ(room.admission.next(kStart).wake, kStart + test.opens_after) << test.name;
        EXPECT_TRUE(room.admission.accepting(kStart + test.opens_after)) << test.name;
        // A newcomer of another address takes the place of the newest that may give it up.
        const auto newcomer = room.wait("b", kStart + test.opens_after);
        EXPECT_EQ(decide(room.admission, kStart + test.opens_after),
                  (std::vector<Decision>{{Verdict::Shed, line.back()}}))
            << test.name;
        EXPECT_EQ(room.admission.waiting_of("b"), 1U);
        (void)newcomer;
    }
}

TEST(RegistryAdmissionWayIn, AnAddressFloodingSilentConnectionsGivesUpItsOwnPlacesToAnother) {
    Room room(rules_with(4, 2, 16));
    room.occupy("a", Doing::Head, 0, kStart);
    room.occupy("a", Doing::Head, 0, kStart);
    Time now = kStart;
    std::vector<Decision> shed;
    // 100 a second for 5 s: its own arrivals and departures move nothing for anyone else.
    for (int index = 0; index < 500; ++index, now += 10ms) {
        if (!room.admission.accepting(now)) continue;
        room.wait("a", now);
        for (const Decision& decision : decide(room.admission, now))
            if (decision.verdict == Verdict::Shed) shed.push_back(decision);
    }
    EXPECT_FALSE(shed.empty());
    ASSERT_TRUE(room.admission.accepting(now)) << "the way in stays open";
    const auto other = room.wait("b", now);
    const std::vector<Decision> decided = decide(room.admission, now);
    EXPECT_TRUE(std::ranges::find(decided, Decision{Verdict::Admit, other}) != decided.end());
    EXPECT_TRUE(std::ranges::find(decided, Decision{Verdict::Shed, other}) == decided.end());
}

TEST(RegistryAdmissionWayIn, APromptBurstWaitsForItsTurnInsteadOfBeingShed) {
    // One address, 1000 prompt requests, 2 slots and 10 places: the backlog holds the rest.
    Room room(rules_with(8, 2, 10));
    Time now = kStart;
    std::size_t answered = 0;
    std::size_t backlog = 1000;
    std::vector<std::uint64_t> in_slots;
    for (int turn = 0; turn < 5000 && answered < 1000; ++turn, now += 1ms) {
        while (backlog > 0 && room.admission.accepting(now)) {
            const auto id = room.wait("a", now);
            room.admission.request_seen(id);
            --backlog;
        }
        for (const Decision& decision : decide(room.admission, now)) {
            ASSERT_EQ(decision.verdict, Verdict::Admit);
            in_slots.push_back(decision.id);
        }
        // Each request in a slot is answered within the millisecond.
        for (auto id : in_slots) room.admission.leave(id);
        answered += in_slots.size();
        in_slots.clear();
    }
    EXPECT_EQ(answered, 1000U);
}

TEST(RegistryAdmissionWayIn, AmongEqualAddressesTheOneOverstayingItsGraceGivesWayNotTheNewcomer) {
    // Many addresses with one waiter each (a crowd of single connections): a newcomer let in because a
    // waiter overstayed is not itself shed as the newest of equals.
    Room room(rules_with(1, 1, 3));
    room.occupy("x", Doing::Handling);
    const auto overstaying = room.wait("a", kStart);
    room.wait("b", kStart + 500ms);
    room.wait("c", kStart + 600ms);
    (void)decide(room.admission, kStart + 600ms);
    const Time open = kStart + 1000ms;
    ASSERT_TRUE(room.admission.accepting(open));
    const auto newcomer = room.wait("d", open);
    EXPECT_EQ(decide(room.admission, open), (std::vector<Decision>{{Verdict::Shed, overstaying}}));
    EXPECT_EQ(room.admission.waiting_of("d"), 1U);
    // While the address with most waiting is another, it is still the one that gives a place up.
    const auto second = room.wait("b", open + 100ms);
    EXPECT_EQ(decide(room.admission, open + 100ms), (std::vector<Decision>{{Verdict::Shed, second}}));
    (void)newcomer;
}

TEST(RegistryAdmissionStorage, ABodyIsGrantedWhenItFitsAndTheAddressHoldingLeastGoesFirst) {
    Room room(rules_with(16, 8, 16));
    const auto a1 = room.occupy("a", Doing::Head);
    const auto a2 = room.occupy("a", Doing::Head);
    const auto b1 = room.occupy("b", Doing::Head);
    room.admission.ask_storage(a1, 60, kStart);
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, a1}}));
    room.admission.ask_storage(a2, 30, kStart);
    room.admission.ask_storage(b1, 30, kStart + 1ms);
    // 40 free: "b", holding none, is first although "a" asked first.
    EXPECT_EQ(decide(room.admission, kStart + 2ms), (std::vector<Decision>{{Verdict::Grant, b1}}));
    EXPECT_EQ(room.admission.storage_of("b"), 30U);
}

struct StorageCase {
    const char* name;
    std::vector<std::uint64_t> holder_bodies;  // of address "a", each granted
    std::vector<std::uint64_t> holder_moves;   // bytes each body brings every half second
    std::uint64_t asked;                       // by address "b", holding nothing, from kStart + 1 s
    std::optional<std::size_t> answered;       // the body of "a" answered busy for it
    Time at = kStart + 2s;                     // when
};

void PrintTo(const StorageCase& test, std::ostream* out) { *out << test.name; }

// Body storage and body memory are shared by the same rule: each case runs for both.
class RegistryAdmissionStorageShare : public ::testing::TestWithParam<std::tuple<StorageCase, bool>> {};

TEST_P(RegistryAdmissionStorageShare, WhileAnotherWaitsAHolderOfMoreGivesItsLeastProductiveBodyUp) {
    const auto& [test, in_memory] = GetParam();
    Room room(rules_with(16, 8, 16));
    auto ask = [&](std::uint64_t id, std::uint64_t bytes, Time at) {
        if (in_memory)
            room.admission.ask_memory(id, bytes, at);
        else
            room.admission.ask_storage(id, bytes, at);
    };
    auto held_by = [&](const char* address) {
        return in_memory ? room.admission.memory_of(address) : room.admission.storage_of(address);
    };
    std::vector<std::uint64_t> bodies;
    for (std::uint64_t size : test.holder_bodies) {
        const auto id = room.occupy("a", Doing::Head);
        ask(id, size, kStart);
        EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, id}}));
        bodies.push_back(id);
    }
    const auto feed = [&](Time now) {
        const auto halves = static_cast<std::uint64_t>((now - kStart) / 500ms);
        for (std::size_t index = 0; index < bodies.size(); ++index)
            room.admission.body_progress(bodies[index], halves * test.holder_moves[index], now);
    };
    feed(kStart + 500ms);
    const auto asking = room.occupy("b", Doing::Head);
    ask(asking, test.asked, kStart + 1s);
    feed(kStart + 1s);
    Time now = kStart + 1500ms;
    for (; now < test.at; now += 500ms) {
        feed(now);
        EXPECT_TRUE(decide(room.admission, now).empty());
    }
    feed(now);
    const std::vector<Decision> decided = decide(room.admission, now);
    if (!test.answered) {
        EXPECT_TRUE(decided.empty());
        for (now += 500ms; now <= kStart + 30s; now += 500ms) {
            feed(now);
            EXPECT_TRUE(decide(room.admission, now).empty());
        }
        return;
    }
    EXPECT_EQ(decided, (std::vector<Decision>{{Verdict::Busy, bodies[*test.answered]}, {Verdict::Grant, asking}}));
    EXPECT_LE(held_by("a"), 100 - test.asked);
    EXPECT_EQ(in_memory ? room.admission.storage_in_use() : room.admission.memory_in_use(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryAdmissionStorageShare,
    ::testing::Combine(
        ::testing::Values(StorageCase{"TheLeastProductiveOfMany", {30, 30, 30}, {9000, 5, 3000}, 30, 1},
                          StorageCase{"OnlyABodyThatLeavesItAtLeastTheWaitersShare", {70, 20}, {1, 5}, 25, 1},
                          // Else, as between equals, a body held for the tenure: the same whatever its rate.
                          StorageCase{"AnAddresssOnlyUploadGivesWayAfterItsTenureIdle", {90}, {1}, 40, 0, kStart + 5s},
                          StorageCase{
                              "AnAddresssOnlyUploadGivesWayAfterItsTenureMoving", {90}, {5000}, 40, 0, kStart + 5s},
                          StorageCase{"OfTwoTheOneThatMovedLeastLately", {45, 45}, {5000, 1}, 50, 1, kStart + 5s}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "InMemory" : "InStorage");
    });

TEST(RegistryAdmissionStorage, AHolderOfLessIsNotMadeToGiveWayForOneWhoseOnlyBodyIsTooLargeToGive) {
    // "big" holds 50 in one body, "honest" 36 in three; "c" asks 20. Giving up the body of "big"
    // would leave it less than "c": that waits for the tenure, as between equals, and "honest",
    // holding less, keeps its bodies meanwhile.
    Room room(rules_with(16, 8, 16));
    const auto big = room.begin_upload("big", 50, kStart);
    for (int body = 0; body < 3; ++body) room.begin_upload("honest", 12, kStart);
    const auto asking = room.occupy("c", Doing::Head, 0, kStart + 1s);
    room.admission.ask_storage(asking, 20, kStart + 1s);
    for (Time now = kStart + 1s; now < kStart + 5s; now += 500ms)
        EXPECT_TRUE(decide(room.admission, now).empty()) << (now - kStart).count();
    EXPECT_EQ(decide(room.admission, kStart + 5s),
              (std::vector<Decision>{{Verdict::Busy, big}, {Verdict::Grant, asking}}));
    EXPECT_EQ(room.admission.storage_of("honest"), 36U);
}

TEST(RegistryAdmissionStorage, MemoryAndStorageAreBudgetsApart) {
    Room room(rules_with(16, 8, 16));
    const auto in_memory = room.occupy("a", Doing::Head);
    const auto stored = room.occupy("b", Doing::Head);
    const auto more_memory = room.occupy("c", Doing::Head);
    room.admission.ask_memory(in_memory, 80, kStart);
    room.admission.ask_storage(stored, 80, kStart);
    room.admission.ask_memory(more_memory, 30, kStart);
    EXPECT_EQ(decide(room.admission, kStart),
              (std::vector<Decision>{{Verdict::Grant, stored}, {Verdict::Grant, in_memory}}));
    EXPECT_EQ(room.admission.memory_in_use(), 80U);
    EXPECT_EQ(room.admission.storage_in_use(), 80U);
    // The memory comes back with the answer's start, and goes to the body waiting for it.
    room.admission.answering(in_memory, {}, kStart + 10ms);
    EXPECT_EQ(decide(room.admission, kStart + 10ms), (std::vector<Decision>{{Verdict::Grant, more_memory}}));
    EXPECT_EQ(room.admission.memory_of("c"), 30U);
    room.admission.leave(more_memory);
    room.admission.leave(stored);
    EXPECT_EQ(room.admission.memory_in_use() + room.admission.storage_in_use(), 0U);
}

TEST(RegistryAdmissionStorage, TheBudgetIsNeverMoreThanTheDiskCanHold) {
    Room room(rules_with(16, 8, 16));
    room.admission.limit_storage(50);
    const auto first = room.occupy("a", Doing::Head);
    const auto second = room.occupy("b", Doing::Head);
    room.admission.ask_storage(first, 40, kStart);
    room.admission.ask_storage(second, 40, kStart);
    // Within the rules' 100, but the disk holds 50: the second waits its turn instead of failing.
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, first}}));
    EXPECT_TRUE(decide(room.admission, kStart + 500ms).empty());
    room.admission.limit_storage(80);  // the disk freed space
    EXPECT_EQ(decide(room.admission, kStart + 500ms), (std::vector<Decision>{{Verdict::Grant, second}}));

    // A body larger than the rules' whole budget is granted alone rather than never; one larger than
    // what the disk has is not, alone or not: the disk's reserve and the room claimed for a tree are
    // no one's to take.
    room.admission.leave(first);
    room.admission.leave(second);
    room.admission.limit_storage(1000);
    const auto large = room.occupy("c", Doing::Head);
    room.admission.ask_storage(large, 400, kStart + 601s);
    EXPECT_EQ(decide(room.admission, kStart + 601s), (std::vector<Decision>{{Verdict::Grant, large}}));
    room.admission.leave(large);
    room.admission.limit_storage(10);
    const auto lone = room.occupy("d", Doing::Head);
    room.admission.ask_storage(lone, 40, kStart + 602s);
    EXPECT_TRUE(decide(room.admission, kStart + 602s).empty());
    room.admission.limit_storage(40);  // the disk freed space
    EXPECT_EQ(decide(room.admission, kStart + 603s), (std::vector<Decision>{{Verdict::Grant, lone}}));
}

TEST(RegistryAdmissionStorage, ALoneBodyIsGrantedStepsWithinTheDiskOnlyAndGivesWayWhenTheDiskStaysFull) {
    AdmissionRules rules = rules_with(16, 8, 16);
    rules.storage_bytes = 1000;
    rules.body_step = 10;
    Room room(rules);
    room.admission.limit_storage(35);
    const auto lone = room.occupy("lone", Doing::Head);
    room.admission.ask_storage(lone, 300, kStart);
    for (std::uint64_t received = 0; received < 30; received += 10) {
        room.admission.body_progress(lone, received, kStart);
        EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, lone}}));
    }
    room.admission.body_progress(lone, 30, kStart);
    for (Time now = kStart; now < kStart + 5s; now += 250ms)
        EXPECT_TRUE(decide(room.admission, now).empty()) << "its fourth step would take the disk's reserve";
    EXPECT_EQ(room.admission.storage_in_use(), 30U);
    // No other body holds room that could come back: once the tenure passes, it is refused for room.
    EXPECT_EQ(decide(room.admission, kStart + 5s), (std::vector<Decision>{{Verdict::NoRoom, lone}}));

    // Beside a smaller publish, the lone body that holds the disk gives way at once, as every body
    // holding room waits for its next step.
    const auto big = room.occupy("big", Doing::Head, 0, kStart + 10s);
    room.admission.leave(lone);
    room.admission.ask_storage(big, 300, kStart + 10s);
    for (std::uint64_t received = 0; received < 30; received += 10) {
        room.admission.body_progress(big, received, kStart + 10s);
        EXPECT_EQ(decide(room.admission, kStart + 10s), (std::vector<Decision>{{Verdict::Grant, big}}));
    }
    room.admission.body_progress(big, 30, kStart + 10s);
    const auto small = room.occupy("small", Doing::Head, 0, kStart + 11s);
    room.admission.ask_storage(small, 10, kStart + 11s);
    EXPECT_EQ(decide(room.admission, kStart + 11s),
              (std::vector<Decision>{{Verdict::Busy, big}, {Verdict::Grant, small}}));
}

TEST(RegistryAdmissionStorage, WhenTheLargestHolderHasNothingToGiveTheNextAboveTheWaiterGivesWay) {
    // 130 bytes: "a" holds 70 in two requests for the handler, "b" three bodies of 20 being read.
    for (const bool taken : {true, false}) {
        AdmissionRules rules = rules_with(16, 8, 16);
        rules.storage_bytes = 130;
        Room room(rules);
        std::vector<std::uint64_t> requests;
        for (int index = 0; index < 2; ++index) {
            const auto id = room.occupy("a", Doing::Head);
            room.admission.ask_storage(id, 35, kStart);
            (void)decide(room.admission, kStart);
            room.admission.queued(id, kStart);
            if (taken) room.admission.handling(id);
            requests.push_back(id);
        }
        std::vector<std::uint64_t> bodies;
        for (std::uint64_t index = 0; index < 3; ++index) {
            const auto id = room.occupy("b", Doing::Head);
            room.admission.ask_storage(id, 20, kStart);
            (void)decide(room.admission, kStart);
            room.admission.body_progress(id, 5000 * (index + 1), kStart + 500ms);
            bodies.push_back(id);
        }
        ASSERT_EQ(room.admission.storage_in_use(), 130U);
        const auto c = room.occupy("c", Doing::Head, 0, kStart + 500ms);
        room.admission.ask_storage(c, 20, kStart + 500ms);
        EXPECT_TRUE(decide(room.admission, kStart + 1499ms).empty()) << taken;
        // A body received in full waits for the server, queued or taken: a body of "b" still being
        // read is answered instead.
        EXPECT_EQ(decide(room.admission, kStart + 1500ms),
                  (std::vector<Decision>{{Verdict::Busy, bodies[0]}, {Verdict::Grant, c}}))
            << taken;
        EXPECT_EQ(room.admission.storage_of("a"), 70U);
        (void)requests;
    }
}

TEST(RegistryAdmissionStorage, AnAddressThatHeldNoStorageLatelyIsGrantedBeforeABusyUploader) {
    Room room(rules_with(16, 8, 16));
    const auto busy = room.occupy("busy", Doing::Head);
    room.admission.ask_storage(busy, 100, kStart);
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, busy}}));
    // Uploading one after another: its next body asks long before the newcomer's.
    const auto next = room.occupy("busy", Doing::Head, 0, kStart + 1s);
    const auto light = room.occupy("light", Doing::Head, 0, kStart + 1s);
    room.admission.ask_storage(next, 60, kStart + 1s);
    room.admission.body_progress(busy, 5000, kStart + 1s);
    room.admission.queued(busy, kStart + 1500ms);
    room.admission.answering(busy, {}, kStart + 1600ms);
    room.admission.ask_storage(light, 60, kStart + 1600ms);
    // Both hold nothing now; the one that held none lately goes first.
    EXPECT_EQ(decide(room.admission, kStart + 1600ms), (std::vector<Decision>{{Verdict::Grant, light}}));
    room.admission.leave(light);
    EXPECT_EQ(decide(room.admission, kStart + 1600ms), (std::vector<Decision>{{Verdict::Grant, next}}));
}

TEST(RegistryAdmissionStorage, AnAddressWhoseBodiesComeBackWholeOneAfterAnotherIsNotLightBetweenThem) {
    // 100 bytes in steps of 10. "busy" uploads 30 bytes whole, is answered, and asks again; "honest"
    // holds a step of its first body and asks its next; the last step of room comes back. Until
    // "busy" has held none for the tenure (5 s), it counts as holding the 30 it held lately.
    for (const auto& [asks_again, first] : {std::pair{2s, "honest"}, std::pair{6s, "busy"}}) {
        SCOPED_TRACE(asks_again.count());
        AdmissionRules rules = rules_with(16, 8, 16);
        rules.body_step = 10;
        Room room(rules);
        const auto honest = room.begin_upload("honest", 50, kStart);
        const auto busy = room.complete_upload("busy", 30, kStart);
        room.admission.answering(busy, {}, kStart + 1s);
        room.complete_upload("filler", 80, kStart + 1s);
        const auto last = room.complete_upload("last", 10, kStart + 1s);
        ASSERT_EQ(room.admission.storage_in_use(), 100U);
        const Time now = kStart + asks_again;
        const auto again = room.occupy("busy", Doing::Head, 0, now);
        room.admission.ask_storage(again, 30, now);
        room.admission.body_progress(honest, 10, now);
        EXPECT_TRUE(decide(room.admission, now).empty());
        room.admission.answering(last, {}, now);
        EXPECT_EQ(decide(room.admission, now),
                  (std::vector<Decision>{{Verdict::Grant, std::string_view(first) == "honest" ? honest : again}}));
    }
}

TEST(RegistryAdmissionStorage, AnAddressHoldingSomeGoesByWhatItHoldsNotByWhatItHeldLately) {
    // 100 bytes in steps of 10. "honest" held 30 in three overlapping bodies, two of them answered
    // since: it holds 10 and asks its next step beside "other", which holds 20.
    AdmissionRules rules = rules_with(16, 8, 16);
    rules.body_step = 10;
    Room room(rules);
    const auto honest = room.begin_upload("honest", 50, kStart);
    const auto second = room.complete_upload("honest", 10, kStart);
    const auto third = room.complete_upload("honest", 10, kStart);
    for (const auto answered : {second, third}) room.admission.answering(answered, {}, kStart + 1s);
    const auto other = room.begin_upload("other", 50, kStart + 1s);
    room.admission.body_progress(other, 10, kStart + 1s);
    EXPECT_EQ(decide(room.admission, kStart + 1s), (std::vector<Decision>{{Verdict::Grant, other}}));
    room.complete_upload("filler", 60, kStart + 1s);
    const auto last = room.complete_upload("last", 10, kStart + 1s);
    ASSERT_EQ(room.admission.storage_in_use(), 100U);
    const Time now = kStart + 2s;
    room.admission.body_progress(honest, 10, now);
    room.admission.body_progress(other, 20, now);
    EXPECT_TRUE(decide(room.admission, now).empty());
    room.admission.answering(last, {}, now);
    EXPECT_EQ(decide(room.admission, now), (std::vector<Decision>{{Verdict::Grant, honest}}));
}

TEST(RegistryAdmissionStorage, SixtyFourAddressesWithOneLargeUploadEachAreAllGrantedAtOnce) {
    AdmissionRules rules = rules_with(4096, 64, 4096);
    constexpr std::uint64_t kLargest = std::uint64_t{64} << 20;
    rules.storage_bytes = 64 * kLargest;  // the server's default
    rules.body_step = std::uint64_t{1} << 20;
    Admission admission(rules);
    for (std::uint64_t id = 1; id <= 64; ++id) admission.arrive(id, fmt_address(id), kStart);
    (void)admission.next(kStart);
    for (std::uint64_t id = 1; id <= 64; ++id) admission.ask_storage(id, std::uint64_t{32} << 20, kStart);
    EXPECT_EQ(admission.next(kStart).decisions.size(), 64U);
    EXPECT_EQ(admission.storage_in_use(), std::uint64_t{64} << 20) << "each its first step";
}

TEST(RegistryAdmissionHeads, PastTheHeadBytesTheLargestHeadOfTheAddressHoldingMostIsClosed) {
    Room room(rules_with(16, 8, 16));
    const auto a1 = room.occupy("a", Doing::Head);
    const auto a2 = room.occupy("a", Doing::Head);
    const auto b1 = room.occupy("b", Doing::Head);
    room.admission.head_bytes(a1, 300);
    room.admission.head_bytes(a2, 400);
    room.admission.head_bytes(b1, 200);
    EXPECT_TRUE(decide(room.admission, kStart).empty());
    room.admission.head_bytes(b1, 450);  // 1150: "b" grows, but "a" holds most
    // Asked at once after the read that passed the bound, before any other decision is due.
    EXPECT_TRUE(room.admission.heads_past_bound());
    EXPECT_EQ(room.admission.heads_giving_way(kStart).decisions, (std::vector<Decision>{{Verdict::Cut, a2}}));
    EXPECT_FALSE(room.admission.heads_past_bound());
    EXPECT_TRUE(decide(room.admission, kStart).empty());
    // Past it again: next() at the end of the turn says the same.
    room.admission.head_bytes(b1, 900);  // 1200: "b" holds most now
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Cut, b1}}));
    room.admission.head_bytes(a1, 0);
    EXPECT_TRUE(decide(room.admission, kStart).empty());
}

TEST(RegistryAdmissionHeads, TheHeadsOfBodiesStillArrivingCountAndTheLargestGivesWay) {
    // Three addresses, each with one body being read under a head of about 300 bytes, beside a
    // request received in full under a smaller one: the third body passes the bound of 1000. The
    // head of the address holding most goes, busy, as its body is still arriving.
    AdmissionRules rules = rules_with(16, 8, 16);
    rules.storage_bytes = 10000;
    Room room(rules);
    const auto complete = room.occupy("done", Doing::Head);
    room.admission.head_bytes(complete, 200);
    room.admission.ask_storage(complete, 10, kStart);
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, complete}}));
    room.admission.body_progress(complete, 10, kStart);
    room.admission.queued(complete, kStart);
    std::vector<std::uint64_t> bodies;
    for (std::uint64_t index = 0; index < 3; ++index) {
        const auto id = room.occupy(fmt_address(index), Doing::Head);
        room.admission.head_bytes(id, index == 1 ? 310 : 250 + 10 * index);
        room.admission.ask_storage(id, 1000, kStart);
        bodies.push_back(id);
        if (index < 2) {
            EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, id}}));
            room.admission.body_progress(id, 10, kStart);
        }
    }
    EXPECT_EQ(room.admission.head_bytes_in_use(), 1030U);
    EXPECT_EQ(decide(room.admission, kStart),
              (std::vector<Decision>{{Verdict::Grant, bodies[2]}, {Verdict::Busy, bodies[1]}}));
    EXPECT_EQ(room.admission.head_bytes_in_use(), 720U);
    EXPECT_TRUE(decide(room.admission, kStart + 1s).empty());
}

// What the address holding most ("a", 800 head bytes) is doing with its heads when a smaller one
// ("b": a head still arriving and a body being read, 250) takes the whole past the bound of 1000.
struct HeadsCase {
    std::string name;
    std::vector<std::pair<Doing, std::uint64_t>> largest;  // what each head of "a" does, its bytes
    std::optional<std::size_t> gives;                      // which of them gives way, if any
    Verdict verdict = Verdict::Busy;
    friend std::ostream& operator<<(std::ostream& out, const HeadsCase& tested) { return out << tested.name; }
};

class RegistryAdmissionHeadsLargest : public ::testing::TestWithParam<HeadsCase> {};

TEST_P(RegistryAdmissionHeadsLargest, NobodyGivesWayToAHolderOfMoreHeadBytes) {
    const HeadsCase& tested = GetParam();
    AdmissionRules rules = rules_with(16, 8, 16);
    rules.storage_bytes = 10000;
    Room room(rules);
    std::vector<std::uint64_t> largest;
    for (const auto& [doing, bytes] : tested.largest) {
        const auto id = room.occupy("a", Doing::Head);
        room.admission.head_bytes(id, bytes);
        if (doing == Doing::Body) {
            room.admission.ask_storage(id, 1000, kStart);
            EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, id}}));
            room.admission.body_progress(id, 10, kStart);
        } else if (doing == Doing::Queued || doing == Doing::Handling) {
            room.admission.queued(id, kStart);
            if (doing == Doing::Handling) room.admission.handling(id);
        }
        largest.push_back(id);
    }
    const auto body = room.occupy("b", Doing::Head);
    room.admission.head_bytes(body, 100);
    room.admission.ask_storage(body, 1000, kStart);
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, body}}));
    room.admission.body_progress(body, 10, kStart);
    const auto arriving = room.occupy("b", Doing::Head);
    room.admission.head_bytes(arriving, 150);

    const std::vector<Decision> expected =
        tested.gives ? std::vector<Decision>{{tested.verdict, largest[*tested.gives]}} : std::vector<Decision>{};
    EXPECT_EQ(room.admission.heads_giving_way(kStart).decisions, expected) << "asked after the read";
    EXPECT_TRUE(decide(room.admission, kStart + 2s).empty()) << "next() says no more";
    EXPECT_EQ(room.admission.slots_of("b"), 2U) << "the smaller holder keeps its head and its body";
    EXPECT_EQ(room.admission.granted(body), 1000U);
}

INSTANTIATE_TEST_SUITE_P(
    RegistryAdmissionHeads, RegistryAdmissionHeadsLargest,
    ::testing::Values(
        HeadsCase{"ItsHeadStillArrivingIsClosed", {{Doing::Queued, 500}, {Doing::Head, 300}}, 1, Verdict::Cut},
        HeadsCase{"ItsHeadWhoseBodyIsStillArrivingIsAnsweredBusy", {{Doing::Queued, 300}, {Doing::Body, 500}}, 1},
        HeadsCase{"ItsNewestRequestQueuedForTheHandlerIsAnsweredBusy",
                  {{Doing::Queued, 300}, {Doing::Queued, 500}, {Doing::Handling, 200}},
                  1},
        HeadsCase{"WhenTheHandlerHasAllItsHeadsNobodyGivesWay", {{Doing::Handling, 500}, {Doing::Handling, 300}}, {}}),
    [](const ::testing::TestParamInfo<HeadsCase>& info) { return info.param.name; });

TEST(RegistryAdmissionHeads, ACompleteHeadStaysCountedUntilItsAnswerBeginsAndGivesWayWhileItsBodyWaits) {
    Room room(rules_with(16, 8, 16));
    const auto holder = room.occupy("a", Doing::Body);  // holds body storage, so the next one waits
    const auto parked = room.occupy("a", Doing::Head);
    const auto queued = room.occupy("b", Doing::Head);
    room.admission.head_bytes(parked, 600);
    room.admission.ask_storage(parked, 1000, kStart);
    room.admission.head_bytes(queued, 300);
    room.admission.queued(queued, kStart);
    EXPECT_TRUE(decide(room.admission, kStart).empty());
    EXPECT_EQ(room.admission.head_bytes_in_use(), 900U) << "complete heads, whatever their requests do";

    const auto arriving = room.occupy("b", Doing::Head);
    room.admission.head_bytes(arriving, 150);  // 1050: "a" holds most, with a complete head only
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Busy, parked}}));
    EXPECT_EQ(room.admission.head_bytes_in_use(), 450U);
    room.admission.answering(queued, {}, kStart);
    EXPECT_EQ(room.admission.head_bytes_in_use(), 150U);
    room.admission.leave(arriving);
    room.admission.leave(holder);
    EXPECT_EQ(room.admission.head_bytes_in_use(), 0U);
}

TEST(RegistryAdmissionBudget, ARefusalForABudgetCutsTheSlowestWriterOfTheAddressHoldingMostOfIt) {
    Room room(rules_with(16, 8, 16));
    std::vector<std::uint64_t> writers;
    for (const auto& [address, delivered] :
         std::vector<std::pair<std::string, std::uint64_t>>{{"a", 500}, {"a", 20}, {"b", 0}, {"a", 700}}) {
        const auto id = room.occupy(address, Doing::Head);
        room.admission.answering(id, {"listing", address}, kStart);
        room.admission.answer_progress(id, delivered, kStart + 1s);
        writers.push_back(id);
    }
    const auto other = room.occupy("c", Doing::Head);
    room.admission.answering(other, {"other", {}}, kStart);
    EXPECT_TRUE(decide(room.admission, kStart + 2s).empty()) << "nobody waits for it";
    room.admission.budget_waited({"listing", {}}, "c", kStart + 2s);
    EXPECT_EQ(room.admission.next(kStart + 2s).wake, kStart + 3s);
    EXPECT_EQ(decide(room.admission, kStart + 3s), (std::vector<Decision>{{Verdict::Cut, writers[1]}}));
    EXPECT_TRUE(decide(room.admission, kStart + 10s).empty()) << "one refusal, one writer";
}

TEST(RegistryAdmissionBudget, WithinAUsersPartTheRuleBetweenAddressesApplies) {
    // One user's listings are read at 20 addresses, another user's at one; a 21st address of the
    // first user is refused for its user's part. Readers sip: each took a unit at its own moment,
    // but one. The writer writing longest gives way once it wrote for the tenure, whatever its rate.
    struct Case {
        const char* name;
        std::optional<std::size_t> idle;  // the one reader of the user that took nothing lately
        Time refused;
        bool cut;
    };
    for (const Case& test : {Case{"before the tenure none, though one is idle", 7, kStart + 2500ms, false},
                             Case{"before the tenure none", {}, kStart + 2500ms, false},
                             Case{"after it the one writing longest, idle", 0, kStart + 4500ms, true},
                             Case{"after it the one writing longest, taking", {}, kStart + 4500ms, true}}) {
        Room room(rules_with(64, 8, 64));
        std::vector<std::uint64_t> writers;
        for (std::uint64_t index = 0; index < 20; ++index) {
            const auto id = room.occupy(fmt_address(index), Doing::Head);
            room.admission.answering(id, {"listing", "worker"}, kStart);
            writers.push_back(id);
        }
        const auto stranger = room.occupy("other", Doing::Head);
        room.admission.answering(stranger, {"listing", "reader"}, kStart);  // idle longest of all
        for (std::uint64_t index = 0; index < 20; ++index)
            if (index != test.idle) room.admission.answer_progress(writers[index], kUnit, kStart + 3s + index * 10ms);
        room.admission.budget_waited({"listing", "worker"}, "10.0.1.1", test.refused);
        EXPECT_TRUE(decide(room.admission, test.refused + 999ms).empty()) << test.name;
        const std::vector<Decision> decided = decide(room.admission, test.refused + 1s);
        if (test.cut)
            EXPECT_EQ(decided, (std::vector<Decision>{{Verdict::Cut, writers[0]}})) << test.name;
        else
            EXPECT_TRUE(decided.empty()) << test.name;
        EXPECT_EQ(room.admission.slots_of("other"), 1U) << "another user's reader is not asked";
    }
}

TEST(RegistryAdmissionStorage, ABodyReceivedInFullIsNeverTakenBackForRoom) {
    // 4000 bytes: four addresses each have one complete 1000-byte upload queued for the handler (or
    // with it); a fifth asks 1000. It waits, however long, until room comes back.
    for (const bool taken : {false, true}) {
        AdmissionRules rules = rules_with(16, 8, 16);
        rules.storage_bytes = 4000;
        Room room(rules);
        std::vector<std::uint64_t> uploads;
        for (std::uint64_t index = 0; index < 4; ++index)
            uploads.push_back(room.complete_upload(fmt_address(index), 1000, kStart - 20s));
        if (taken) room.admission.handling(uploads[2]);
        const auto fifth = room.occupy("fifth", Doing::Head);
        room.admission.ask_storage(fifth, 1000, kStart);
        for (Time now = kStart; now <= kStart + 60s; now += 250ms)
            EXPECT_TRUE(decide(room.admission, now).empty()) << taken;
        room.admission.answering(uploads[2], {}, kStart + 61s);
        EXPECT_EQ(decide(room.admission, kStart + 61s), (std::vector<Decision>{{Verdict::Grant, fifth}}));
    }
}

TEST(RegistryAdmissionStorage, AnAddressWithinItsShareKeepsItsRoomWhenThoseHoldingMoreHaveOnlyCompleteBodies) {
    // 3600 bytes: three addresses each hold a complete 1000-byte upload queued for the handler, a slow
    // uploader two bodies of 300 still arriving; a fifth asks 300. Five addresses: a share is 720.
    AdmissionRules rules = rules_with(16, 8, 16);
    rules.storage_bytes = 3600;
    Room room(rules);
    std::vector<std::uint64_t> uploads;
    for (std::uint64_t index = 0; index < 3; ++index)
        uploads.push_back(room.complete_upload(fmt_address(index), 1000, kStart - 20s));
    for (int index = 0; index < 2; ++index) {
        const auto id = room.occupy("slow", Doing::Head, 0, kStart - 20s);
        room.admission.ask_storage(id, 300, kStart - 20s);
        (void)decide(room.admission, kStart - 20s);
        room.admission.body_progress(id, 100, kStart - 1s);
    }
    ASSERT_EQ(room.admission.storage_in_use(), 3600U);
    const auto fifth = room.occupy("fifth", Doing::Head);
    room.admission.ask_storage(fifth, 300, kStart);
    for (Time now = kStart; now <= kStart + 30s; now += 250ms) EXPECT_TRUE(decide(room.admission, now).empty());
    room.admission.answering(uploads[0], {}, kStart + 31s);
    EXPECT_EQ(decide(room.admission, kStart + 31s), (std::vector<Decision>{{Verdict::Grant, fifth}}));
}

TEST(RegistryAdmissionStorage, AnAddressHoldingSomeAndAskingForMoreIsCountedOnceInTheEqualPart) {
    // 900 bytes in steps of 100: "b" holds a complete body of 400, "a" holds exactly 300 of a body
    // still arriving, "c" holds 200 and waits for its next step. Three addresses: the part is 300,
    // and "a" is within it, so it never gives its body up for "c".
    AdmissionRules rules = rules_with(16, 8, 16);
    rules.storage_bytes = 900;
    rules.body_step = 100;
    Room room(rules);
    room.complete_upload("b", 400, kStart - 20s);
    const auto a = room.begin_upload("a", 1000, kStart - 20s);
    for (std::uint64_t received = 100; received < 300; received += 100) {
        room.admission.body_progress(a, received, kStart - 20s);
        EXPECT_EQ(decide(room.admission, kStart - 20s), (std::vector<Decision>{{Verdict::Grant, a}}));
    }
    room.admission.body_progress(a, 250, kStart - 19s);
    const auto c = room.begin_upload("c", 1000, kStart - 19s);
    room.admission.body_progress(c, 100, kStart - 19s);
    EXPECT_EQ(decide(room.admission, kStart - 19s), (std::vector<Decision>{{Verdict::Grant, c}}));
    room.admission.body_progress(c, 200, kStart - 18s);
    ASSERT_EQ(room.admission.storage_in_use(), 900U);
    for (Time now = kStart - 18s; now <= kStart + 30s; now += 250ms)
        EXPECT_TRUE(decide(room.admission, now).empty()) << "at " << (now - kStart).count();
    EXPECT_EQ(room.admission.storage_of("a"), 300U);
}

TEST(RegistryAdmissionStorage, ABodyIsGrantedAStepAtATimeAsItsBytesCome) {
    AdmissionRules rules = rules_with(16, 8, 16);
    rules.storage_bytes = 100;
    rules.body_step = 10;
    Room room(rules);
    const auto slow = room.occupy("slow", Doing::Head);
    room.admission.ask_storage(slow, 95, kStart);
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, slow}}));
    EXPECT_EQ(room.admission.granted(slow), 10U);
    room.admission.body_progress(slow, 9, kStart + 1s);
    EXPECT_TRUE(decide(room.admission, kStart + 1s).empty()) << "within its step";
    room.admission.body_progress(slow, 10, kStart + 2s);
    EXPECT_EQ(decide(room.admission, kStart + 2s), (std::vector<Decision>{{Verdict::Grant, slow}}));
    EXPECT_EQ(room.admission.granted(slow), 20U);
    for (std::uint64_t received = 20; received < 95; received += 10) {
        room.admission.body_progress(slow, received, kStart + 3s);
        EXPECT_EQ(decide(room.admission, kStart + 3s), (std::vector<Decision>{{Verdict::Grant, slow}}));
    }
    EXPECT_EQ(room.admission.granted(slow), 95U) << "the last step is what is left";
    EXPECT_EQ(room.admission.storage_of("slow"), 95U);
    room.admission.body_progress(slow, 95, kStart + 4s);
    room.admission.queued(slow, kStart + 4s);
    EXPECT_TRUE(decide(room.admission, kStart + 4s).empty());
    EXPECT_EQ(room.admission.storage_in_use(), 95U);
}

TEST(RegistryAdmissionStorage, WhenRoomRunsOutTheAddressHoldingMostIsNotReadFurtherBeforeAnyoneIsRefused) {
    // "big" has 8 of 10 steps; "small" asks its first. The next step of each goes to "small" first,
    // and "big" waits for room (its client told to wait by flow control), not answered busy.
    AdmissionRules rules = rules_with(16, 8, 16);
    rules.storage_bytes = 100;
    rules.body_step = 10;
    Room room(rules);
    const auto big = room.occupy("big", Doing::Head);
    room.admission.ask_storage(big, 1000, kStart);
    for (std::uint64_t received = 0; received < 80; received += 10) {
        room.admission.body_progress(big, received, kStart);
        EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, big}}));
    }
    const auto small = room.occupy("small", Doing::Head);
    room.admission.ask_storage(small, 1000, kStart + 1s);
    EXPECT_EQ(decide(room.admission, kStart + 1s), (std::vector<Decision>{{Verdict::Grant, small}}));
    room.admission.body_progress(big, 80, kStart + 2s);
    room.admission.body_progress(small, 10, kStart + 2s);
    EXPECT_EQ(decide(room.admission, kStart + 2s), (std::vector<Decision>{{Verdict::Grant, small}}));
    EXPECT_EQ(room.admission.storage_in_use(), 100U);
    // Both wait now: every body holding room is stopped for its next step, so none gives any back
    // by itself, and the address holding most gives one up at once rather than after the grace.
    room.admission.body_progress(small, 20, kStart + 3s);
    EXPECT_EQ(decide(room.admission, kStart + 3s),
              (std::vector<Decision>{{Verdict::Busy, big}, {Verdict::Grant, small}}));
}

TEST(RegistryAdmissionStorage, SixtyFourTrickledBodiesDeclaringTheLargestLeaveAnHonestPublishItsSteps) {
    // The server's default budget and step: 64 addresses each declare 32 MiB and send 8 KiB every
    // 0.9 s for ten minutes; an honest 5 MB publish from another address is granted every step as
    // it asks, each at once.
    // An address's share of slots as large as the table, so that the account holds them all.
    AdmissionRules rules = rules_with(4096, 4096, 4096);
    rules.storage_bytes = std::uint64_t{64} << 25;
    rules.body_step = std::uint64_t{1} << 20;
    Admission admission(rules);
    for (std::uint64_t id = 1; id <= 65; ++id) admission.arrive(id, fmt_address(id), kStart);
    (void)admission.next(kStart);
    for (std::uint64_t id = 1; id <= 64; ++id) admission.ask_storage(id, std::uint64_t{32} << 20, kStart);
    EXPECT_EQ(admission.next(kStart).decisions.size(), 64U);
    EXPECT_EQ(admission.storage_in_use(), std::uint64_t{64} << 20) << "a step each, not 32 MiB";
    Time now = kStart;
    for (std::uint64_t tick = 1; tick <= 667; ++tick) {
        now = kStart + tick * 900ms;
        for (std::uint64_t id = 1; id <= 64; ++id) admission.body_progress(id, tick * 8192, now);
        for (const Decision& decision : admission.next(now).decisions) EXPECT_EQ(decision.verdict, Verdict::Grant);
    }
    EXPECT_LE(admission.storage_in_use(), std::uint64_t{64} * 7 << 20) << "what they sent, in steps";
    constexpr std::uint64_t kPublish = 5'000'000;
    admission.ask_storage(65, kPublish, now);
    for (std::uint64_t received = 0;; received += std::uint64_t{1} << 20) {
        const std::vector<Decision> decided = admission.next(now).decisions;
        ASSERT_EQ(decided, (std::vector<Decision>{{Verdict::Grant, 65}})) << received;
        if (admission.granted(65) == kPublish) break;
        admission.body_progress(65, admission.granted(65), now);
    }
}

// Invariant: no decision between addresses depends on a client's rate. Two addresses hold the same
// of a unit, seated alike, and differ only in how fast they move (the slow one a byte every quarter
// second: one that moves nothing at all gives way after the grace); a third waits. Run once, then
// with the rates swapped: the same address gives way, at the same time.
struct NoRateCase {
    const char* name;
    Doing doing;
    std::uint64_t fast;  // bytes the fast one moves every quarter second
};

void PrintTo(const NoRateCase& test, std::ostream* out) { *out << test.name; }

class RegistryAdmissionNoRate : public ::testing::TestWithParam<NoRateCase> {};

TEST_P(RegistryAdmissionNoRate, HoldersDifferingOnlyInRateAreTreatedAlike) {
    const NoRateCase& test = GetParam();
    auto run = [&](bool swapped) {
        AdmissionRules rules = rules_with(test.doing == Doing::Body ? 16 : 2, 64, 8);
        rules.storage_bytes = 2000;
        rules.body_step = 1000;
        rules.progress_bytes = 1;
        Room room(rules);
        const std::uint64_t first = room.occupy("a", Doing::Head, 0, kStart - 2s);
        const std::uint64_t second = room.occupy("b", Doing::Head, 0, kStart - 2s);
        const std::uint64_t ids[] = {first, second};
        for (std::uint64_t id : ids) {
            if (test.doing == Doing::Body) {
                room.admission.ask_storage(id, 1000, kStart - 2s);
                (void)decide(room.admission, kStart - 2s);
            } else {
                room.admission.answering(id, {}, kStart - 2s);
            }
        }
        std::uint64_t waiter = 0;
        if (test.doing == Doing::Body) {
            waiter = room.occupy("c", Doing::Head, 0, kStart);
            room.admission.ask_storage(waiter, 1000, kStart);
        } else {
            waiter = room.wait("c", kStart);
        }
        for (Time now = kStart - 2s + 250ms; now <= kStart + 20s; now += 250ms) {
            const auto ticks = static_cast<std::uint64_t>((now - (kStart - 2s)) / 250ms);
            for (std::size_t index = 0; index < 2; ++index) {
                const bool fast = (index == 0) != swapped;
                // A body moves within its first step: it never asks for another.
                if (test.doing == Doing::Body)
                    room.admission.body_progress(ids[index],
                                                 std::min<std::uint64_t>(fast ? ticks * test.fast : ticks, 999), now);
                else
                    room.admission.answer_progress(ids[index], fast ? ticks * test.fast : ticks, now);
            }
            for (const Decision& decision : decide(room.admission, now))
                if (decision.id != waiter) return std::tuple{decision.verdict, decision.id, now};
        }
        return std::tuple{Verdict::Admit, std::uint64_t{0}, Time{}};
    };
    const auto once = run(false);
    EXPECT_NE(std::get<1>(once), 0U) << "one gives way";
    EXPECT_EQ(once, run(true));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryAdmissionNoRate,
                         ::testing::Values(NoRateCase{"SlotsAByteSipperAndATakingOne", Doing::Sending, 5000},
                                           NoRateCase{"SlotsASlowReaderAndAFastOne", Doing::Sending, 90000},
                                           NoRateCase{"StorageATrickledBodyAndAQuickerOne", Doing::Body, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// A head still arriving after its grace gives way to a waiter of an address holding fewer slots
// than its own, or of its own address at its whole share; never to a bigger holder. The issue's
// shape at a limit of 1024 descriptors (298 slots): "a" holds 63 unread downloads, four addresses
// the other 234 slots, "slow" one head sent a byte every 0.2 s.
TEST(RegistryAdmissionHeads, AMovingHeadGivesItsSlotOnlyToAnAddressHoldingFewer) {
    struct Case {
        const char* name;
        std::string waiter;
        std::uint32_t per_address;
        bool cut;
    };
    for (const Case& test : {Case{"a bigger holder's 64th connection", "a", 64, false},
                             Case{"an address holding none", "new", 64, true}}) {
        Room room(rules_with(298, test.per_address, 64));
        for (int index = 0; index < 63; ++index) room.occupy("a", Doing::Sending, 0, kStart - 10s);
        for (int index = 0; index < 234; ++index) room.occupy(fmt_address(index % 4), Doing::Handling, 0, kStart - 10s);
        const auto slow = room.occupy("slow", Doing::Head, 0, kStart - 1s);
        const auto waiter = room.wait(test.waiter, kStart);
        std::vector<Decision> decided;
        Time decided_at{};
        for (Time now = kStart; now <= kStart + 20s && decided.empty(); now += 100ms) {
            room.admission.head_bytes(slow, 100 + static_cast<std::uint64_t>((now - kStart) / 200ms));
            decided = decide(room.admission, now);
            decided_at = now;
        }
        if (!test.cut) {
            EXPECT_TRUE(decided.empty()) << test.name;
            EXPECT_EQ(room.admission.slots_of("slow"), 1U) << test.name;
            continue;
        }
        // "a" holds two or more beyond a waiter holding none, and gives a download up within the grace.
        ASSERT_EQ(decided.size(), 2U) << test.name;
        EXPECT_EQ(decided[1], (Decision{Verdict::Admit, waiter})) << test.name;
        EXPECT_NE(decided[0].id, slow) << test.name;
        EXPECT_EQ(decided_at, kStart + 1s) << test.name;
    }
}

TEST(RegistryAdmissionHeads, ALateHeadGivesWayToAnAddressHoldingFewerSlotsOnly) {
    // Four slots: "a" three requests with the handler (nothing to give), "slow" a head. Who waits
    // decides whether the head, late from 2 s after its slot, gives way.
    for (const auto& [waiter, cut] : {std::pair{"a", false}, std::pair{"new", true}}) {
        Room room(rules_with(4, 64, 8));
        for (int index = 0; index < 3; ++index) room.occupy("a", Doing::Handling, 0, kStart);
        const auto slow = room.occupy("slow", Doing::Head, 0, kStart);
        const auto waiting = room.wait(waiter, kStart);
        EXPECT_TRUE(decide(room.admission, kStart + 1999ms).empty()) << waiter;
        const std::vector<Decision> decided = decide(room.admission, kStart + 2s);
        if (cut)
            EXPECT_EQ(decided, (std::vector<Decision>{{Verdict::Cut, slow}, {Verdict::Admit, waiting}})) << waiter;
        else
            EXPECT_TRUE(decide(room.admission, kStart + 60s).empty()) << waiter;
    }
}

// A call out of its phase is its caller's fault: asserted, and changing nothing without asserts.
TEST(RegistryAdmissionPhasesDeathTest, ACallOutOfItsPhaseChangesNothing) {
    struct Case {
        const char* name;
        Doing doing;
        void (*call)(Admission&, std::uint64_t);
    };
    const Case cases[] = {
        {"storage asked again for a body already granted", Doing::Body,
         [](Admission& admission, std::uint64_t id) { admission.ask_storage(id, 90, kStart); }},
        {"a caller named after its body's grant", Doing::Body,
         [](Admission& admission, std::uint64_t id) { (void)admission.known_caller(id, "alice", kStart); }},
        {"storage asked by a request with the handler", Doing::Handling,
         [](Admission& admission, std::uint64_t id) { admission.ask_storage(id, 90, kStart); }},
        {"a request queued again", Doing::Queued,
         [](Admission& admission, std::uint64_t id) { admission.queued(id, kStart); }},
        {"draining before its answer", Doing::Handling,
         [](Admission& admission, std::uint64_t id) { admission.draining(id, kStart); }},
    };
    for (const Case& test : cases) {
        Room room(rules_with(4, 4, 4));
        const auto id = room.occupy("a", test.doing);
        const std::uint64_t held = room.admission.storage_in_use();
        EXPECT_DEBUG_DEATH(test.call(room.admission, id), "") << test.name;
        EXPECT_EQ(room.admission.storage_in_use(), held) << test.name;
    }
}

TEST(RegistryAdmissionPhases, StorageInUseIsWhatTheBodiesHoldInEveryOrderOfEvents) {
    // Connections of four addresses, some of them then known as one of two accounts, go through
    // their phases as the I/O loop may take them, interleaved at random; what is held always adds up.
    enum class Step { Waiting, Head, Asking, Body, Queued, Sending, Gone };
    Room room(rules_with(8, 4, 64));
    std::map<std::uint64_t, Step> steps;
    std::map<std::uint64_t, std::uint64_t> asked;
    std::uint64_t seed = 12345;
    const auto roll = [&seed](std::uint64_t below) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % below;
    };
    const auto expected_storage = [&] {
        std::uint64_t held = 0;
        for (const auto& [id, step] : steps)
            if (step == Step::Body || step == Step::Queued) held += asked[id];
        return held;
    };
    Time now = kStart;
    for (int turn = 0; turn < 3000; ++turn, now += 10ms) {
        if (roll(2) == 0) steps[room.wait(fmt_address(roll(4)), now)] = Step::Waiting;
        for (const Decision& decision : decide(room.admission, now)) {
            Step& step = steps[decision.id];
            if (decision.verdict == Verdict::Admit) step = Step::Head;
            if (decision.verdict == Verdict::Grant) step = Step::Body;
            if (decision.verdict == Verdict::Shed || decision.verdict == Verdict::Cut) step = Step::Gone;
            if (decision.verdict == Verdict::Busy) {
                room.admission.leave(decision.id);
                step = Step::Gone;
            }
        }
        if (room.next_id == 1) continue;
        const std::uint64_t id = 1 + roll(room.next_id - 1);
        Step& step = steps[id];
        const std::uint64_t choice = roll(3);
        switch (step) {
            case Step::Head:
                if (choice == 0) {
                    asked[id] = 10 + roll(40);
                    room.admission.ask_storage(id, asked[id], now);
                    step = Step::Asking;
                } else if (choice == 1) {
                    // Stays in its head, or leaves busy when its account holds all it may.
                    if (!room.admission.known_caller(id, roll(2) == 0 ? "alice" : "bob", now)) {
                        room.admission.leave(id);
                        step = Step::Gone;
                    }
                } else {
                    room.admission.queued(id, now);
                    step = Step::Queued;
                }
                break;
            case Step::Body:
                if (choice == 0) room.admission.body_progress(id, roll(5000), now);
                if (choice == 1) {
                    room.admission.queued(id, now);
                    step = Step::Queued;
                }
                if (choice == 2) {
                    room.admission.answering(id, {}, now);
                    step = Step::Sending;
                }
                break;
            case Step::Queued:
                room.admission.answering(id, {}, now);
                step = Step::Sending;
                break;
            case Step::Sending:
                if (choice == 0) room.admission.answer_progress(id, roll(5000), now);
                if (choice == 1) room.admission.draining(id, now);
                if (choice == 2) {
                    room.admission.leave(id);
                    step = Step::Gone;
                }
                break;
            case Step::Waiting:
            case Step::Asking:
                if (choice == 0) {
                    room.admission.leave(id);
                    step = Step::Gone;
                }
                break;
            case Step::Gone: break;
        }
        ASSERT_EQ(room.admission.storage_in_use(), expected_storage()) << "turn " << turn;
    }
    for (std::uint64_t id = 1; id < room.next_id; ++id) room.admission.leave(id);
    EXPECT_EQ(room.admission.storage_in_use(), 0U);
    EXPECT_EQ(room.admission.occupied(), 0U);
    EXPECT_EQ(room.admission.waiting(), 0U);
}

}  // namespace

namespace {

// Of `count` connections, each from an address never seen before, whose heads present the
// credential of `account`.
std::vector<std::uint64_t> rotating(Room& room, const std::string& account, int count, Time at) {
    std::vector<std::uint64_t> ids;
    for (int index = 0; index < count; ++index) {
        const auto id = room.occupy(account + "-address-" + std::to_string(index), Doing::Head, 0, at);
        EXPECT_TRUE(room.admission.known_caller(id, account, at)) << index;
        ids.push_back(id);
    }
    return ids;
}

}  // namespace

TEST(RegistryAdmissionAccounts, ConnectionsOfOneAccountFromManyAddressesHoldSlotsAsOne) {
    // Eight slots, all held by one account's connections from eight addresses (one each), all
    // moving: a fresh address waits. As addresses they would hold one slot each, one more than the
    // waiter, and give way only after the tenure; as one account they hold eight, and give one up
    // within the grace.
    Room room(rules_with(8, 64, 64));
    const auto ids = rotating(room, "mallory", 8, kStart - 1s);
    EXPECT_EQ(room.admission.slots_of(Admission::account_unit("mallory")), 8U);
    EXPECT_EQ(room.admission.slots_of("mallory-address-0"), 0U);
    for (const auto id : ids) {
        room.admission.answering(id, {}, kStart - 1s);  // answers its readers keep taking
        room.admission.answer_progress(id, 2 * kUnit, kStart + 500ms);
    }
    const auto honest = room.wait("10.9.9.9", kStart);
    EXPECT_TRUE(decide(room.admission, kStart + 500ms).empty());
    const std::vector<Decision> decided = decide(room.admission, kStart + 1s);
    ASSERT_EQ(decided.size(), 2U);
    EXPECT_EQ(decided[0].verdict, Verdict::Cut);
    EXPECT_EQ(decided[1], (Decision{Verdict::Admit, honest}));
}

TEST(RegistryAdmissionAccounts, AnAccountTricklingFromThousandsOfAddressesGivesStorageUpToAnHonestPublish) {
    // The server's default budget and step: 2,600 connections of one publisher account, each from a
    // new address, declare 32 MiB and trickle; as one account they are the heaviest holder, so an
    // honest 5 MB publish of another account is granted every step without ever giving one back.
    // An address's share of slots as large as the table, so that the account holds them all.
    AdmissionRules rules = rules_with(4096, 4096, 4096);
    rules.storage_bytes = std::uint64_t{64} << 25;
    rules.body_step = std::uint64_t{1} << 20;
    Room room(rules);
    const auto trickles = rotating(room, "mallory", 2600, kStart - 60s);
    for (const auto id : trickles) room.admission.ask_storage(id, std::uint64_t{32} << 20, kStart - 60s);
    (void)decide(room.admission, kStart - 60s);
    EXPECT_EQ(room.admission.storage_in_use(), rules.storage_bytes) << "the whole budget, a step each";
    const auto honest = room.occupy("10.9.9.9", Doing::Head);
    EXPECT_TRUE(room.admission.known_caller(honest, "alice", kStart));
    constexpr std::uint64_t kPublish = 5'000'000;
    room.admission.ask_storage(honest, kPublish, kStart);
    Time now = kStart;
    while (room.admission.granted(honest) < kPublish && now < kStart + 60s) {
        for (const Decision& decision : decide(room.admission, now)) {
            if (decision.id == honest) {
                EXPECT_EQ(decision.verdict, Verdict::Grant) << "the honest publish gave way";
            }
            if (decision.verdict == Verdict::Busy) room.admission.leave(decision.id);
        }
        room.admission.body_progress(honest, room.admission.granted(honest), now);
        now += 250ms;
    }
    EXPECT_EQ(room.admission.granted(honest), kPublish) << "granted within " << (now - kStart).count();
    EXPECT_LT(now, kStart + 30s);
}

// An account holds at most the slots of an address, whether its connections come from one address or
// from many: a head that would take it past them is answered busy, and gives its address its slot
// back; so does a head the account keeps. Those answered or only draining hold none of the account's.
namespace {

struct AccountSlotsCase {
    std::string name;
    int addresses;  // the connections come from this many addresses, in turn
    friend std::ostream& operator<<(std::ostream& out, const AccountSlotsCase& tested) { return out << tested.name; }
};

class RegistryAdmissionAccountSlots : public ::testing::TestWithParam<AccountSlotsCase> {};

}  // namespace

TEST_P(RegistryAdmissionAccountSlots, AnAccountHoldsAtMostTheSlotsOfAnAddress) {
    constexpr int kShare = 8;
    Room room(rules_with(64, kShare, 64));
    const std::string account = Admission::account_unit("reader");
    std::vector<std::uint64_t> kept;
    for (int index = 0; index < 3 * kShare; ++index) {
        const std::string address = fmt_address(static_cast<std::uint64_t>(index % GetParam().addresses));
        const auto id = room.occupy(address, Doing::Head);
        room.admission.head_bytes(id, 100);
        const bool keeps = room.admission.known_caller(id, "reader", kStart);
        EXPECT_EQ(keeps, index < kShare) << index;
        EXPECT_EQ(room.admission.slots_of(address), 0U) << "its address has its slot back";
        if (keeps) kept.push_back(id);
        if (!keeps) room.admission.leave(id);  // its busy answer written and its client gone
    }
    EXPECT_EQ(room.admission.slots_of(account), static_cast<std::uint32_t>(kShare));
    EXPECT_EQ(room.admission.head_bytes_in_use(), 100U * kShare) << "the heads sent away are let go";
    // One of its requests answered and only draining leaves the account room for one more.
    room.admission.answering(kept.front(), {}, kStart);
    room.admission.draining(kept.front(), kStart);
    const auto next = room.occupy(fmt_address(0), Doing::Head);
    EXPECT_TRUE(room.admission.known_caller(next, "reader", kStart));
    const auto beyond = room.occupy(fmt_address(1), Doing::Head);
    EXPECT_FALSE(room.admission.known_caller(beyond, "reader", kStart));
    EXPECT_TRUE(decide(room.admission, kStart + 1s).empty()) << "it leaves by its own answer, not a decision";
    // Another account and the addresses themselves hold their own shares all the same.
    const auto other = room.occupy(fmt_address(1), Doing::Head);
    EXPECT_TRUE(room.admission.known_caller(other, "writer", kStart));
    for (int index = 0; index < kShare; ++index) room.occupy(fmt_address(2), Doing::Head);
    EXPECT_EQ(room.admission.slots_of(fmt_address(2)), static_cast<std::uint32_t>(kShare));
}

INSTANTIATE_TEST_SUITE_P(RegistryAdmissionAccounts, RegistryAdmissionAccountSlots,
                         ::testing::Values(AccountSlotsCase{"FromOneAddress", 1},
                                           AccountSlotsCase{"FromManyAddresses", 1000}),
                         [](const ::testing::TestParamInfo<AccountSlotsCase>& info) { return info.param.name; });
