// The handler's queues: requests taken address by address in turn, light users first, which request
// a full queue gives up, and the costly queue's lane for logins whose sender proved itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Registry/HandlerQueue.hpp"

using namespace std::chrono_literals;

namespace {

using Zarn::Build::Registry::Detail::AccountFairQueue;
using Zarn::Build::Registry::Detail::CostlyQueue;
using Zarn::Build::Registry::Detail::FairQueue;
using Zarn::Build::Registry::Detail::HandlerQueue;

// Jobs are named by their address's letter and a number.
void push_all(FairQueue<std::string>& queue, std::initializer_list<const char*> jobs) {
    for (const char* job : jobs) EXPECT_FALSE(queue.push(std::string(1, job[0]), job)) << job;
}

std::vector<std::string> drain(auto& queue) {
    std::vector<std::string> order;
    while (auto job = queue.pop()) order.push_back(*job);
    return order;
}

TEST(RegistryHandlerQueue, RequestsAreTakenAddressByAddressInTurn) {
    FairQueue<std::string> queue;
    push_all(queue, {"a1", "a2", "a3", "b1", "c1", "b2"});
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST(RegistryHandlerQueue, AnAddressThatQueuedNothingLatelyGoesBeforeTheBusyOnes) {
    FairQueue<std::string> queue;
    push_all(queue, {"a1", "a2", "a3", "b1", "b2", "b3", "c1", "c2"});
    EXPECT_EQ(queue.pop(), "a1");
    EXPECT_EQ(queue.pop(), "b1");
    EXPECT_EQ(queue.pop(), "c1");
    // A newcomer waits for no busy address's turn.
    push_all(queue, {"h1"});
    EXPECT_EQ(queue.pop(), "h1");
    // Once taken, it is busy for a round: asking again at once does not put it first again.
    push_all(queue, {"h2"});
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a2", "b2", "c2", "h2", "a3", "b3"}));
    // A round and a second without a request of it later, it is light again.
    push_all(queue, {"a4", "a5"});
    EXPECT_EQ(queue.pop(), "a4");
    EXPECT_EQ(queue.push("h", "h3", FairQueue<std::string>::Clock::now() + 2s), std::nullopt);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"h3", "a5"}));
    // An address that asked within the last second is not light, whether it was queued or refused.
    FairQueue<std::string> full(1);
    EXPECT_EQ(full.push("a", "a1"), std::nullopt);
    EXPECT_EQ(full.push("r", "r1"), "r1");
    EXPECT_EQ(full.pop(), "a1");
    EXPECT_EQ(full.push("a", "a2"), std::nullopt);
    EXPECT_EQ(full.push("r", "r2"), "r2") << "r asked a moment ago: busy, as a is";
}

TEST(RegistryHandlerQueue, AFullQueueGivesUpTheNewestOfABusyAddressToALightNewcomerAlsoAmongEquals) {
    FairQueue<std::string> queue(2);
    push_all(queue, {"a1", "b1"});
    EXPECT_EQ(queue.pop(), "a1");
    EXPECT_EQ(queue.pop(), "b1");
    push_all(queue, {"a2", "b2"});  // both busy, one queued each
    EXPECT_EQ(queue.push("h", "h1"), "b2") << "the newest of the busy equals";
    EXPECT_EQ(queue.push("k", "k1"), "a2");
    EXPECT_EQ(queue.push("m", "m1"), "m1") << "light newcomers never displace each other";
    EXPECT_EQ(queue.push("a", "a3"), "a3") << "nor does a busy newcomer displace them";
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"h1", "k1"}));
}

TEST(RegistryHandlerQueue, ABusyNewcomerDisplacesOnlyAnAddressQueuingTwoMoreThanItsOwn) {
    FairQueue<std::string> queue(3);
    push_all(queue, {"a1", "b1"});
    EXPECT_EQ(queue.pop(), "a1");
    EXPECT_EQ(queue.pop(), "b1");
    push_all(queue, {"a2", "a3", "b2"});
    EXPECT_EQ(queue.push("b", "b3"), "b3") << "a would still queue no more than b";
    EXPECT_EQ(queue.push("c", "c1"), "a3");
    EXPECT_EQ(queue.push("a", "a4"), "a4") << "a newcomer of the busiest address is the one refused";
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"c1", "a2", "b2"}));
}

TEST(RegistryHandlerQueue, AQueuedRequestIsTakenBackOnlyWhileStillQueued) {
    FairQueue<std::string> queue;
    push_all(queue, {"a1", "a2", "b1"});
    EXPECT_EQ(queue.pop(), "a1");
    const auto is = [](const char* name) { return [name](const std::string& job) { return job == name; }; };
    EXPECT_FALSE(queue.take_back("a", is("a1"))) << "the handler has it";
    EXPECT_EQ(queue.take_back("a", is("a2")), "a2");
    EXPECT_FALSE(queue.take_back("b", is("a2")));
    EXPECT_EQ(queue.size(), 1U);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"b1"}));
}

TEST(RegistryHandlerQueue, LongBodiesAndTheRestTakeTurnsEachAddressByAddress) {
    HandlerQueue<std::string> queue;
    // Uploads of many addresses are queued before a quick request of another.
    for (const char* job : {"u1", "v1", "w1", "u2"}) queue.push(std::string(1, job[0]), job, true);
    queue.push("h", "h1", false);
    queue.push("h", "h2", false);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"h1", "u1", "h2", "v1", "w1", "u2"}));
}

// The costly queue's jobs are named "<address>:<account>".
using Logins = AccountFairQueue<std::string>;
const Logins::Clock::time_point kStart{};

std::optional<std::string> login(Logins& queue, const std::string& address, const std::string& account,
                                 Logins::Clock::time_point at = kStart) {
    return queue.push(address, account, address + ":" + account, at);
}

TEST(RegistryCostlyQueue, LoginsForOneAccountFromManyAddressesRefuseNoOtherAccount) {
    // Two workers; every round, three new addresses log in to one reader's account (each address
    // once, so each is light as an address), and the administrator logs in from an address of its own.
    Logins queue(4);
    int address = 0;
    std::vector<std::string> refused;
    for (int round = 0; round < 6; ++round) {
        const auto at = kStart + round * 100ms;
        for (int crowd = 0; crowd < 3; ++crowd) {
            if (auto given = login(queue, "crowd" + std::to_string(address++), "reader", at)) refused.push_back(*given);
        }
        if (auto given = login(queue, "office", "admin", at)) refused.push_back(*given);
        std::vector<std::string> served;
        for (int worker = 0; worker < 2; ++worker) served.push_back(queue.pop(at).value_or(""));
        EXPECT_NE(std::ranges::find(served, "office:admin"), served.end()) << "round " << round;
    }
    EXPECT_EQ(std::ranges::find(refused, "office:admin"), refused.end());
    EXPECT_FALSE(refused.empty()) << "the crowd's account gave places up";
}

TEST(RegistryCostlyQueue, OneAddressSpreadOverManyAccountsIsStillOneAddress) {
    Logins queue(3);
    for (const char* account : {"u1", "u2", "u3"}) EXPECT_FALSE(login(queue, "x", account));
    // A newcomer light in both kinds displaces the newest of the address holding most.
    EXPECT_EQ(login(queue, "h", "h"), "x:u3");
    // Once x was served, the newcomer goes before x's next, whatever account that names.
    EXPECT_EQ(queue.pop(kStart), "x:u1");
    EXPECT_EQ(queue.pop(kStart), "h:h");
    EXPECT_EQ(queue.pop(kStart), "x:u2");
    EXPECT_TRUE(queue.empty());
}

TEST(RegistryCostlyQueue, WhoGivesWayWhenFull) {
    struct Case {
        std::string_view what;
        std::vector<std::pair<std::string, std::string>> queued;  // address, account; pushed in order
        std::pair<std::string, std::string> newcomer;
        std::string given;  // the job refused or displaced
    };
    const std::vector<Case> cases = {
        {"a busy newcomer displaces an account queuing two more than its own",
         {{"a", "r"}, {"b", "r"}, {"c", "r"}},
         {"a", "s"},
         "c:r"},
        {"a busy newcomer of the busiest account is refused", {{"a", "r"}, {"b", "r"}, {"c", "r"}}, {"d", "r"}, "d:r"},
        {"a newcomer of the address holding most, with no account two beyond its own, is refused",
         {{"a", "r"}, {"b", "r"}, {"b", "s"}},
         {"b", "t"},
         "b:t"},
        {"a busy newcomer of the busiest account is refused where its address queues two fewer than another",
         {{"a", "r"}, {"b", "r"}, {"c", "r"}, {"d", "r"}, {"e", "r"}, {"x", "s"}, {"x", "s"}, {"x", "s"}},
         {"f", "r"},
         "f:r"},
        {"light jobs are never displaced, not even for a light newcomer",
         {{"a", "r"}, {"b", "s"}, {"c", "t"}},
         {"d", "u"},
         "d:u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        Logins queue(c.queued.size());
        for (const auto& [address, account] : c.queued) EXPECT_FALSE(login(queue, address, account));
        EXPECT_EQ(login(queue, c.newcomer.first, c.newcomer.second), c.given);
        EXPECT_EQ(queue.size(), c.queued.size());
    }
}

TEST(RegistryCostlyQueue, ABoundPastTheMostItQueuesIsCutToThatMost) {
    // Every push looks at each queued job on the I/O thread, so no bound may make that long.
    Logins queue(1000000);
    for (std::size_t n = 0; n < Logins::kMostQueued; ++n) EXPECT_FALSE(login(queue, "a" + std::to_string(n), "r"));
    EXPECT_EQ(login(queue, "late", "r"), "late:r");
    EXPECT_EQ(queue.size(), Logins::kMostQueued);
}

TEST(RegistryCostlyQueue, AnAddressAndAccountStayBusyWhileTheirCheckLastsAndASecondAfter) {
    Logins queue(2);
    EXPECT_FALSE(login(queue, "a", "r"));
    EXPECT_EQ(queue.pop(kStart), "a:r");
    // The check takes 3 s. Meanwhile x fills the queue, its second job busy.
    EXPECT_FALSE(login(queue, "x", "q1", kStart + 3s));
    EXPECT_FALSE(login(queue, "x", "q2", kStart + 3s));
    // Busy, a displaces no job of x, which holds no more than one beyond a's own.
    EXPECT_EQ(login(queue, "a", "w", kStart + 3s), "a:w") << "while its check lasts";
    queue.finished("a", "r", kStart + 3s);
    // Answered, and over a second after it last asked, a is light again and takes the busy job's place.
    EXPECT_EQ(login(queue, "a", "v", kStart + 5s), "x:q2");
}

TEST(RegistryCostlyQueue, AnAddressWhoseLoginGaveWayAsksAgainAsABusyOne) {
    Logins queue(2);
    EXPECT_FALSE(login(queue, "a", "r"));
    EXPECT_FALSE(login(queue, "b", "r"));  // busy: its account is queued
    // b's login waited over a second; the administrator, light, takes its place.
    EXPECT_EQ(login(queue, "office", "admin", kStart + 2s), "b:r");
    EXPECT_EQ(queue.pop(kStart + 2s), "a:r");
    // Refused a moment ago, b is busy whatever account it names now, so that a crowd refused and
    // asking again cannot fill the queue with jobs that nobody may displace.
    EXPECT_FALSE(login(queue, "b", "s", kStart + 2s + 10ms));
    EXPECT_EQ(queue.pop(kStart + 2s + 10ms), "office:admin");
    queue.finished("office", "admin", kStart + 2s + 10ms);
    EXPECT_FALSE(login(queue, "c", "u", kStart + 2s + 20ms));
    EXPECT_EQ(login(queue, "office", "admin", kStart + 4s), "b:s");
}

TEST(RegistryCostlyQueue, ALightNewcomerGoesBeforeBusyJobsNeverServed) {
    Logins queue(2);
    EXPECT_FALSE(login(queue, "a", "r"));
    EXPECT_FALSE(login(queue, "x", "y"));
    EXPECT_EQ(login(queue, "b", "s"), "b:s");  // no busy job to take the place of
    EXPECT_EQ(queue.pop(kStart), "a:r");
    EXPECT_EQ(queue.pop(kStart), "x:y");
    // Refused a moment ago, b is busy, though neither it nor its account was ever served: the
    // administrator's login, light, still goes first.
    EXPECT_FALSE(login(queue, "b", "s", kStart + 10ms));
    EXPECT_FALSE(login(queue, "office", "admin", kStart + 20ms));
    EXPECT_EQ(queue.pop(kStart + 20ms), "office:admin");
    EXPECT_EQ(queue.pop(kStart + 20ms), "b:s");
}

TEST(RegistryCostlyQueue, AnAccountServedOverASecondAgoIsLightAgain) {
    Logins queue(2);
    EXPECT_FALSE(login(queue, "a", "r"));
    EXPECT_EQ(queue.pop(kStart), "a:r");
    queue.finished("a", "r", kStart);
    EXPECT_FALSE(login(queue, "b", "r", kStart + 10ms));
    EXPECT_FALSE(login(queue, "c", "s", kStart + 10ms));
    EXPECT_EQ(login(queue, "d", "u", kStart + 20ms), "b:r") << "r was served a moment ago: its newcomer is busy";
    EXPECT_EQ(queue.take_back("c", [](const std::string&) { return true; }), "c:s");
    EXPECT_FALSE(login(queue, "e", "r", kStart + 2s));
    EXPECT_EQ(login(queue, "f", "v", kStart + 2s), "f:v") << "r's newcomer was light again, as d's";
    EXPECT_EQ(queue.pop(kStart + 2s), "d:u");
    EXPECT_EQ(queue.pop(kStart + 2s), "e:r");
}

// Each step of a case pushes a login "<address>:<account>" (proven with a "!" before it) or, as
// "-> <job>", takes the next job, which must be that one. All within one second: who asked counts.
TEST(RegistryCostlyQueue, ProvenLoginsHaveALaneThatGoesFirstAndThatNoUnprovenLoginFills) {
    struct Case {
        std::string_view what;
        std::vector<std::string> steps;
        std::vector<std::string> given;  // the jobs refused or displaced, in order
    };
    const std::vector<Case> cases = {
        {"a proven login goes before a full unproven lane, which refuses its own newcomer",
         {"a:admin", "b:admin", "c:admin", "!o:admin", "-> o:admin", "-> a:admin", "-> b:admin"},
         {"c:admin"}},
        {"no unproven newcomer takes a proven place, however light; the lanes take turns",
         {"!p:admin", "!q:admin", "x:u1", "y:u2", "z:u3", "-> p:admin", "-> x:u1", "-> q:admin", "-> y:u2"},
         {"z:u3"}},
        {"a full proven lane is shared by the rule of every lane: a light newcomer takes a busy one's place",
         {"!a:r", "!b:r", "!c:r", "!o:admin", "-> a:r", "-> o:admin"},
         {"c:r", "b:r"}},
        {"unproven logins for an account leave its proven sender light: it goes first, even after a proven job",
         {"!p:r", "-> p:r", "a:admin", "b:admin", "!o:admin", "-> o:admin", "-> a:admin", "-> b:admin"},
         {}},
        {"a busy proven account takes turns with the unproven lane, so that it cannot hold every other login up",
         {"!p:r", "-> p:r", "!q:r", "x:u", "y:v", "-> x:u", "-> q:r", "-> y:v"},
         {}},
        {"an account the proven lane served lately waits in the other for one served less lately",
         {"!p:r", "-> p:r", "a:r", "b:s", "-> b:s", "-> a:r"},
         {}},
        {"but what the unproven lane served does not count in the proven one",
         {"a:r", "-> a:r", "!q:r", "!p:s", "-> q:r", "-> p:s"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        CostlyQueue<std::string> queue(2);  // places in each lane
        std::vector<std::string> given;
        for (const std::string& step : c.steps) {
            if (step.starts_with("-> ")) {
                EXPECT_EQ(queue.pop(kStart), step.substr(3));
                continue;
            }
            const bool proven = step.starts_with('!');
            const std::string job = step.substr(proven ? 1 : 0);
            const std::size_t colon = job.find(':');
            if (auto refused = queue.push(job.substr(0, colon), job.substr(colon + 1), proven, job, kStart))
                given.push_back(*refused);
        }
        EXPECT_EQ(given, c.given);
        EXPECT_TRUE(queue.empty());
    }
}

TEST(RegistryCostlyQueue, EachLaneHasItsOwnPlacesAndAJobIsTakenBackFromEither) {
    CostlyQueue<std::string> queue(1);
    EXPECT_FALSE(queue.push("a", "r", false, "a:r", kStart));
    EXPECT_FALSE(queue.push("o", "admin", true, "o:admin", kStart));
    EXPECT_EQ(queue.push("b", "s", false, "b:s", kStart), "b:s");
    EXPECT_EQ(queue.push("p", "t", true, "p:t", kStart), "p:t");
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.take_back("o", [](const std::string&) { return true; }), "o:admin");
    EXPECT_EQ(queue.take_back("a", [](const std::string&) { return true; }), "a:r");
    EXPECT_TRUE(queue.empty());
}

}  // namespace
