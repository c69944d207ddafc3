// Admission on a fake clock: fair shares of slots, waiting places, body storage, head bytes and a
// shared answer budget between addresses, and who gives way, how and when, whenever one waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Registry/Admission.hpp"

namespace {

using namespace Zarn::Build::Registry::Detail;
using namespace std::chrono_literals;
using Time = RoomClock::time_point;

const Time kStart = Time{} + 1000s;

AdmissionRules rules_with(std::uint32_t slots, std::uint32_t per_address, std::uint32_t places) {
    return {.slots = slots,
            .slots_per_address = per_address,
            .waiting_places = places,
            .waiting_grace = 1000ms,
            .give_way = 1000ms,
            .head_grace = 2000ms,
            .storage_bytes = 100,
            .head_bytes = 1000,
            .memory_bytes = 100};
}

std::string fmt_address(std::uint64_t id) { return "10.0.0." + std::to_string(id); }

std::vector<Decision> decide(Admission& admission, Time now) { return admission.next(now).decisions; }

// What an occupant is doing when another address begins to wait.
enum class Doing { Head, Body, Parked, Sending, Served };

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
            case Doing::Sending:
                admission.answering(id, {}, at);
                admission.answer_progress(id, moved, at + 500ms);
                break;
            case Doing::Served: admission.served(id); break;
        }
        return id;
    }

    std::uint64_t wait(const std::string& address, Time at) {
        const std::uint64_t id = next_id++;
        admission.arrive(id, address, at);
        return id;
    }

    Admission admission;
    std::uint64_t next_id = 1;
};

TEST(RegistryAdmissionSlots, AFreedSlotGoesToTheWaitingAddressHoldingFewestWhateverItsArrival) {
    Room room(rules_with(2, 64, 8));
    const auto first = room.occupy("a", Doing::Served);
    room.occupy("a", Doing::Served);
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
        PreemptionCase{"ThenABodyWaitingForStorageAnswered",
                       {Doing::Body, Doing::Parked, Doing::Sending},
                       {0, 0, 0},
                       1,
                       Verdict::Busy},
        PreemptionCase{"ThenTheSlowestReader", {Doing::Sending, Doing::Sending, Doing::Sending}, {9000, 100, 5000}, 1},
        PreemptionCase{"APausedReaderBeforeASlowBody", {Doing::Body, Doing::Sending}, {10, 0}, 1},
        PreemptionCase{"ASlowBodyIsAnsweredNotClosed", {Doing::Body, Doing::Sending}, {10, 900000}, 0, Verdict::Busy},
        PreemptionCase{"RequestsWithTheHandlerStay", {Doing::Served, Doing::Served, Doing::Served}, {0, 0, 0}, {}},
        PreemptionCase{"TwoBeyondTheWaiterIsNeeded", {Doing::Sending}, {0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryAdmissionSlots, TheWaiterNeverWaitsPastTheGraceWhileAnotherHoldsTwoBeyondIt) {
    // Holder counts against what the waiting address already holds; the table is always full.
    for (const auto& [holder_count, waiter_count] : std::vector<std::pair<int, int>>{{3, 0}, {5, 2}, {8, 1}, {4, 3}}) {
        Room room(rules_with(static_cast<std::uint32_t>(holder_count + waiter_count), 64, 64));
        for (int index = 0; index < holder_count; ++index) room.occupy("a", Doing::Sending, 0, kStart - 5s);
        for (int index = 0; index < waiter_count; ++index) room.occupy("b", Doing::Served, 0, kStart - 5s);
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
    room.occupy("a", Doing::Served, 0, kStart);
    const auto own = room.wait("a", kStart + 100ms);
    EXPECT_EQ(room.admission.next(kStart + 1s).wake, kStart + 2s);
    EXPECT_EQ(decide(room.admission, kStart + 2s),
              (std::vector<Decision>{{Verdict::Cut, late}, {Verdict::Admit, own}}));
}

TEST(RegistryAdmissionWayIn, AFullLineTakesNoNewcomerUntilAWaiterMayGiveItsPlaceUp) {
    struct Case {
        const char* name;
        bool prompt;
        std::chrono::milliseconds opens_after;
    };
    for (const Case& test : {Case{"silent waiters after the grace", false, 1000ms},
                             Case{"waiters whose request is in after five graces", true, 5000ms}}) {
        Room room(rules_with(1, 1, 3));
        room.occupy("a", Doing::Served);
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
    room.occupy("x", Doing::Served);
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
    std::vector<std::uint64_t> holder_rates;   // bytes received half a second after each grant
    std::uint64_t asked;                       // by address "b", holding nothing
    std::optional<std::size_t> answered;       // the body of "a" answered busy for it
};

void PrintTo(const StorageCase& test, std::ostream* out) { *out << test.name; }

// Body storage and body memory are shared by the same rule: each case runs for both.
class RegistryAdmissionStorageShare : public ::testing::TestWithParam<std::tuple<StorageCase, bool>> {};

TEST_P(RegistryAdmissionStorageShare, WhileAnotherWaitsTheHolderOfMoreThanItWouldHoldGivesItsSlowestBodyUp) {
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
    for (std::size_t index = 0; index < test.holder_bodies.size(); ++index) {
        const auto id = room.occupy("a", Doing::Head);
        ask(id, test.holder_bodies[index], kStart);
        EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Grant, id}}));
        room.admission.body_progress(id, test.holder_rates[index], kStart + 500ms);
        bodies.push_back(id);
    }
    const auto asking = room.occupy("b", Doing::Head);
    ask(asking, test.asked, kStart + 1s);
    EXPECT_TRUE(decide(room.admission, kStart + 1999ms).empty());
    const std::vector<Decision> decided = decide(room.admission, kStart + 2s);
    if (!test.answered) {
        EXPECT_TRUE(decide(room.admission, kStart + 600s).empty());
        return;
    }
    EXPECT_EQ(decided, (std::vector<Decision>{{Verdict::Busy, bodies[*test.answered]}, {Verdict::Grant, asking}}));
    EXPECT_LE(held_by("a"), 100 - test.asked);
    EXPECT_EQ(in_memory ? room.admission.storage_in_use() : room.admission.memory_in_use(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryAdmissionStorageShare,
    ::testing::Combine(
        ::testing::Values(StorageCase{"TheSlowestOfMany", {30, 30, 30}, {900, 5, 300}, 30, 1},
                          StorageCase{"OnlyABodyThatLeavesItAtLeastTheWaitersShare", {70, 20}, {1, 5}, 25, 1},
                          StorageCase{"OneUploadPerAddressIsNeverTakenBack", {90}, {1}, 40, {}},
                          StorageCase{"NoBodyWhoseLossLeavesItsHolderBelowTheWaiter", {45, 45}, {1, 1}, 50, {}}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "InMemory" : "InStorage");
    });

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
    EXPECT_TRUE(decide(room.admission, kStart + 600s).empty());
    room.admission.limit_storage(80);  // the disk freed space
    EXPECT_EQ(decide(room.admission, kStart + 600s), (std::vector<Decision>{{Verdict::Grant, second}}));

    // A disk fuller than one body: the body is granted alone, as one larger than the whole budget.
    room.admission.leave(first);
    room.admission.leave(second);
    room.admission.limit_storage(10);
    const auto lone = room.occupy("c", Doing::Head);
    room.admission.ask_storage(lone, 40, kStart + 601s);
    EXPECT_EQ(decide(room.admission, kStart + 601s), (std::vector<Decision>{{Verdict::Grant, lone}}));
}

TEST(RegistryAdmissionStorage, SixtyFourAddressesWithOneLargeUploadEachAreAllGrantedAtOnce) {
    AdmissionRules rules = rules_with(4096, 64, 4096);
    constexpr std::uint64_t kLargest = std::uint64_t{64} << 20;
    rules.storage_bytes = 64 * kLargest;  // the server's default
    Admission admission(rules);
    for (std::uint64_t id = 1; id <= 64; ++id) admission.arrive(id, fmt_address(id), kStart);
    (void)admission.next(kStart);
    for (std::uint64_t id = 1; id <= 64; ++id) admission.ask_storage(id, std::uint64_t{32} << 20, kStart);
    EXPECT_EQ(admission.next(kStart).decisions.size(), 64U);
    EXPECT_EQ(admission.storage_in_use(), std::uint64_t{64} << 25);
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
    EXPECT_EQ(decide(room.admission, kStart), (std::vector<Decision>{{Verdict::Cut, a2}}));
    room.admission.head_bytes(a1, 0);
    EXPECT_TRUE(decide(room.admission, kStart).empty());
}

TEST(RegistryAdmissionBudget, ARefusalForABudgetCutsTheSlowestWriterOfTheAddressHoldingMostOfIt) {
    Room room(rules_with(16, 8, 16));
    std::vector<std::uint64_t> writers;
    for (const auto& [address, delivered] :
         std::vector<std::pair<std::string, std::uint64_t>>{{"a", 500}, {"a", 20}, {"b", 0}, {"a", 700}}) {
        const auto id = room.occupy(address, Doing::Head);
        room.admission.answering(id, "listing", kStart);
        room.admission.answer_progress(id, delivered, kStart + 1s);
        writers.push_back(id);
    }
    const auto other = room.occupy("c", Doing::Head);
    room.admission.answering(other, "other", kStart);
    EXPECT_TRUE(decide(room.admission, kStart + 2s).empty()) << "nobody waits for it";
    room.admission.budget_waited("listing", kStart + 2s);
    EXPECT_EQ(room.admission.next(kStart + 2s).wake, kStart + 3s);
    EXPECT_EQ(decide(room.admission, kStart + 3s), (std::vector<Decision>{{Verdict::Cut, writers[1]}}));
    EXPECT_TRUE(decide(room.admission, kStart + 10s).empty()) << "one refusal, one writer";
}

TEST(RegistryAdmissionHandlerQueue, RequestsAreTakenAddressByAddressInTurn) {
    FairQueue<std::string> queue;
    for (const char* job : {"a1", "a2", "a3", "b1", "c1", "b2"}) (void)queue.push(std::string(1, job[0]), job);
    std::vector<std::string> order;
    while (auto job = queue.pop()) order.push_back(*job);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST(RegistryAdmissionHandlerQueue, AFullQueueGivesUpTheNewestOfTheAddressWithTheMostQueued) {
    FairQueue<std::string> queue(3);
    EXPECT_FALSE(queue.push("a", "a1"));
    EXPECT_FALSE(queue.push("a", "a2"));
    EXPECT_FALSE(queue.push("b", "b1"));
    EXPECT_EQ(queue.push("c", "c1"), "a2");
    EXPECT_EQ(queue.push("a", "a3"), "a3") << "a newcomer of the busiest address is the one refused";
    std::vector<std::string> order;
    while (auto job = queue.pop()) order.push_back(*job);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1"}));
}

TEST(RegistryAdmissionHandlerQueue, LongBodiesAndTheRestTakeTurnsEachAddressByAddress) {
    HandlerQueue<std::string> queue;
    // Uploads of many addresses are queued before a quick request of another.
    for (const char* job : {"u1", "v1", "w1", "u2"}) queue.push(std::string(1, job[0]), job, true);
    queue.push("h", "h1", false);
    queue.push("h", "h2", false);
    std::vector<std::string> order;
    while (auto job = queue.pop()) order.push_back(*job);
    EXPECT_EQ(order, (std::vector<std::string>{"h1", "u1", "h2", "v1", "w1", "u2"}));
}

}  // namespace
