// Workers, the action queue and leases, with the lease clock set by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Json/Strict.hpp"
#include "support/FlushRecorder.hpp"
#include "support/QueueState.hpp"
#include "support/RegistryFixture.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

// Valid keys are 64 lowercase hex digits. The three sort as A, B, C, which lets tests tell the
// order of enqueuing from byte order.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');
const std::string kKeyC(64, 'c');
// The second at which the lease clock starts in each test; expected expiries are written as
// offsets from it.
constexpr std::int64_t kStart = 1700000000;

// Returns -1 when the body is no JSON object, lacks the key or holds something other than a 64-bit
// integer there, which matches no epoch the tests expect. `parsed` has to stay in scope while
// `member` and `value` point into it.
std::int64_t body_number(const HttpResponse& response, std::string_view key) {
    auto parsed = Zarn::Json::Strict::parse(response.body);
    const Zarn::Json::Strict::Value* member = parsed && parsed->is_object() ? parsed->find(key) : nullptr;
    const std::int64_t* value = member ? member->if_int64() : nullptr;
    return value ? *value : -1;
}

// Drives the routes through requests and reads the service's own tables to see what they left
// behind. Two publishers exist so that ownership can be tested, and a reader who lacks the publish
// scope.
class RegistryWorkQueue : public RegistryFixture {
  protected:
    RegistryWorkQueue() {
        // Reads the member on each call, so a test moves time for workers and leases by changing
        // `now`, with no waiting.
        service->cache_clock = [this] { return now; };
        add_user("pat", Role::Publisher);
        add_user("bob", Role::Reader);
        add_user("quinn", Role::Publisher);
        publisher = mint("pat", {"read", "publish"});
        other_publisher = mint("quinn", {"read", "publish"});
        reader = mint("bob", {"read"});
        admin = mint("admin", {"read", "publish", "admin"});
    }

    HttpResponse post(std::string_view path, std::string_view body, const std::string& token) {
        return call(Req("POST", path).bearer(token).body(body));
    }
    HttpResponse get(std::string_view path, const std::string& token) { return call(Req("GET", path).bearer(token)); }
    // The keys are put into the body as given, so a test can pass duplicates or elements that are
    // no keys.
    HttpResponse enqueue(std::string_view keys_json) {
        return post("/api/v1/queue", R"({"action_keys":)" + std::string(keys_json) + "}", publisher);
    }
    // Asking is not free of effects: the listing route drops leases that have expired. Tests that
    // look at leases left in the table read action_queue directly instead.
    std::string queue_state() { return get("/api/v1/queue", publisher).body; }
    // Stores an action record as a client would, through the store routes.
    void put_record(const std::string& key, std::string_view body) {
        // A failed ASSERT returns from this helper alone; the calling test goes on without the
        // record.
        ASSERT_EQ(call(Req("PUT", "/api/v1/cas/actions/" + key).bearer(publisher).body(body)).status, 201);
    }
    // Stores the bytes under their own digest, since a blob sent under another key is refused.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    std::string put_blob(std::string_view bytes) {
        const std::string key = Zarn::Build::Util::sha256_hex(bytes);
        EXPECT_EQ(call(Req("PUT", "/api/v1/cas/blobs/" + key).bearer(publisher).body(bytes)).status, 201);
        return key;
    }
    // Leases `key` by name and returns its token.
    std::string lease(const std::string& key, std::int64_t seconds = 60) {
        // The key needs a stored action record first, or the route answers 404; it does not have
        // to be queued. No worker is named, so the lease has an empty worker id.
        const HttpResponse answer =
            post("/api/v1/actions/lease",
                 R"({"action_key":")" + key + R"(","lease_seconds":)" + std::to_string(seconds) + "}", publisher);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return body_text(answer, "lease_token");
    }
    // The record goes in unquoted and unchecked, so tests can send arrays, odd spacing and wrong
    // members as they are.
    std::string result_body(const std::string& token, std::string_view record) {
        return R"({"lease_token":")" + token + R"(","record":)" + std::string(record) + "}";
    }

    std::int64_t now = kStart;
    // These hold bearer tokens, not usernames; the users behind them are pat, quinn, bob and
    // admin.
    std::string publisher;
    std::string other_publisher;
    std::string reader;
    std::string admin;
};

// --- Workers ---

TEST_F(RegistryWorkQueue, RegistrationNumbersWorkersAndListsThemByteWise) {
    // The first group captures the running number; the twelve hex digits after it vary and are
    // checked for form alone.
    const std::regex shape("wrk_([0-9]+)_[0-9a-f]{12}");
    for (int index = 1; index <= 10; ++index) {
        // Odd numbers register as pat, the first with an empty body, and even ones as quinn. Each
        // therefore owns five of the ten workers, while the numbers run on across users.
        const HttpResponse answer = post("/api/v1/workers", index == 1 ? "" : R"({"platform":"linux"})",
                                         index % 2 ? publisher : other_publisher);
        ASSERT_EQ(answer.status, 201);
        std::smatch match;
        const std::string worker_id = body_text(answer, "worker_id");
        ASSERT_TRUE(std::regex_match(worker_id, match, shape)) << worker_id;
        EXPECT_EQ(match[1].str(), std::to_string(index));
        EXPECT_EQ(body_number(answer, "registered_epoch"), kStart);
        EXPECT_EQ(service->audits.back().action, "worker.register");
        EXPECT_EQ(service->audits.back().target, worker_id);
    }
    // The empty body registered too; wrk_10_ sorts before it.
    EXPECT_TRUE(service->workers.begin()->first.starts_with("wrk_10_"));
    EXPECT_EQ(std::next(service->workers.begin())->second.platform, "");

    const HttpResponse all = get("/api/v1/workers", admin);
    EXPECT_LT(all.body.find("\"wrk_10_"), all.body.find("\"wrk_2_"));
    EXPECT_EQ(all.body.find("registered_epoch"), std::string::npos);
    // A non-admin sees their own five workers only.
    const std::string own = get("/api/v1/workers", other_publisher).body;
    EXPECT_EQ(own.find("\"username\":\"pat\""), std::string::npos);
    std::size_t listed = 0;
    // Counts the entries by their username member; starting again at `at + 1` moves the search
    // past the match just found.
    for (std::size_t at = own.find("\"username\":\"quinn\""); at != std::string::npos;
         at = own.find("\"username\":\"quinn\"", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, 5u);
}

// A registration at the user's own bound succeeds by replacing a worker of that user, chosen by
// when it was last seen and not by its number.
TEST_F(RegistryWorkQueue, AUserAtItsBoundReplacesItsOwnStalestWorker) {
    const std::string others = body_text(post("/api/v1/workers", "", other_publisher), "worker_id");
    std::vector<std::string> ids;
    for (std::size_t index = 0; index < RegistryService::kMaxWorkersPerUser; ++index) {
        // Each worker is registered one second after the one before, so their last-seen times
        // differ: ids[0] at kStart, ids[1] at kStart + 1.
        now = kStart + static_cast<std::int64_t>(index);
        ids.push_back(body_text(post("/api/v1/workers", "", publisher), "worker_id"));
    }
    // The first worker keeps beating; the second has been silent longest.
    now += 1;
    // Sets ids[0] to the newest time, which leaves ids[1] as the stalest. Replacement by age of
    // registration would wrongly take ids[0].
    EXPECT_EQ(post("/api/v1/workers/" + ids[0] + "/heartbeat", "", publisher).status, 200);
    const HttpResponse added = post("/api/v1/workers", "", publisher);
    EXPECT_EQ(added.status, 201);
    // The user's full allowance plus the one worker of the other publisher, which does not count
    // towards it.
    EXPECT_EQ(service->workers.size(), RegistryService::kMaxWorkersPerUser + 1);
    EXPECT_TRUE(service->workers.contains(ids[0]));
    EXPECT_FALSE(service->workers.contains(ids[1]));
    EXPECT_TRUE(service->workers.contains(body_text(added, "worker_id")));
    EXPECT_TRUE(service->workers.contains(others));
}

TEST_F(RegistryWorkQueue, ManyRegistrationsOfOneUserLeaveOthersWorkersAlone) {
    const std::string others = body_text(post("/api/v1/workers", "", other_publisher), "worker_id");
    // More registrations than the whole table holds. They do not fill it, because from the
    // per-user bound on each one replaces a worker of the same user.
    for (std::size_t index = 0; index < RegistryService::kMaxWorkers + 76; ++index) {
        ASSERT_EQ(post("/api/v1/workers", "", publisher).status, 201);
    }
    EXPECT_EQ(service->workers.size(), RegistryService::kMaxWorkersPerUser + 1);
    // The other user's worker was the oldest in the table throughout, and it still answers a
    // heartbeat.
    EXPECT_EQ(post("/api/v1/workers/" + others + "/heartbeat", "", other_publisher).status, 200);
}

TEST_F(RegistryWorkQueue, AFullTableForgetsOnlyOverdueWorkersElseRefuses) {
    // Other users' workers fill the table, four registered every second in the last 256 s.
    const std::int64_t first_seen = now - static_cast<std::int64_t>(RegistryService::kMaxWorkers / 4);
    // Written straight into the table, past the route, so the sequence number stays 0 and no
    // audits arise. With 1024 places the last filler, index 1023, was seen at first_seen + 255,
    // one second ago.
    for (std::size_t index = 0; index < RegistryService::kMaxWorkers; ++index) {
        const std::string id = "wrk_fill_" + std::to_string(index);
        const std::int64_t seen = first_seen + static_cast<std::int64_t>(index / 4);
        service->workers.emplace(id, WorkerRecord{.worker_id = id,
                                                  .username = "user" + std::to_string(index / 64),
                                                  .platform = "",
                                                  .registered_epoch = seen,
                                                  .last_seen_epoch = seen});
    }
    const std::size_t audits = service->audits.size();
    // The caller has no worker of its own to give up and none in the table is overdue, so nothing
    // may be removed and the request is refused.
    const HttpResponse refused = post("/api/v1/workers", "", publisher);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(error_code(refused), "too_many_workers");
    EXPECT_EQ(error_message(refused), "worker table is full; try again later");
    // The first filler falls silent for the whole allowance after it was last seen.
    ASSERT_TRUE(refused.headers.contains("Retry-After"));
    // The wait runs until the oldest worker becomes overdue. It was seen 256 seconds ago, so this
    // is the allowance less 256.
    EXPECT_EQ(refused.headers.at("Retry-After"),
              std::to_string(first_seen + RegistryService::kWorkerOverdueSeconds - now));
    EXPECT_EQ(service->workers.size(), RegistryService::kMaxWorkers);
    EXPECT_EQ(service->audits.size(), audits);
    // A refused registration uses up no number, adds no audit entry and leaves the table at its
    // full size.
    EXPECT_EQ(service->worker_sequence, 0u);

    // Two seconds past that, the twelve workers of the first three seconds are overdue; they alone make room.
    now = first_seen + RegistryService::kWorkerOverdueSeconds + 2;
    // The fillers seen at first_seen, + 1 and + 2 have now been silent for the allowance plus 2, 1
    // and 0 seconds. Exactly the allowance already counts as overdue, which gives 3 * 4 = 12
    // removed and one added.
    EXPECT_EQ(post("/api/v1/workers", "", publisher).status, 201);
    EXPECT_EQ(service->workers.size(), RegistryService::kMaxWorkers - 12 + 1);
    for (std::size_t index = 0; index < RegistryService::kMaxWorkers; ++index) {
        EXPECT_EQ(service->workers.contains("wrk_fill_" + std::to_string(index)), index >= 12) << index;
    }
}

TEST_F(RegistryWorkQueue, RegistrationRefusesBodiesThatAreNoObject) {
    // Valid JSON is not enough: a string, an array and null are refused like broken text. An empty
    // body is another matter and registers a worker without a platform.
    for (const std::string_view body : {"[]", "not json", "\"linux\"", "null"}) {
        const HttpResponse answer = post("/api/v1/workers", body, publisher);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(error_message(answer), "worker registration must be a JSON object");
    }
    EXPECT_TRUE(service->workers.empty());
    EXPECT_EQ(service->worker_sequence, 0u);
}

TEST_F(RegistryWorkQueue, LongPlatformIsCutOnACharacterBoundaryAndStillLists) {
    // "é" (two bytes) occupies bytes 128 and 129, so a plain byte cut would split it.
    std::string platform(127, 'p');
    platform += "\xc3\xa9";
    platform += std::string(300 - platform.size(), 'q');
    const HttpResponse answer = post("/api/v1/workers", R"({"platform":")" + platform + R"("})", publisher);
    ASSERT_EQ(answer.status, 201);
    // The bound is 128 bytes, and the 128th would be the first half of a character. The whole
    // character is dropped, leaving 127 bytes.
    EXPECT_EQ(service->workers.begin()->second.platform, std::string(127, 'p'));
    // Half a character in the table would make the text invalid UTF-8 and spoil the JSON of later
    // listings, so the listing is asked for too.
    const HttpResponse listed = get("/api/v1/workers", publisher);
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find(R"("platform":")" + std::string(127, 'p') + "\""), std::string::npos);
    // Plain text longer than the bound keeps exactly 128 bytes.
    (void)post("/api/v1/workers", R"({"platform":")" + std::string(300, 'x') + R"("})", publisher);
    // The second registration is last in the table, as "wrk_2_" sorts after "wrk_1_".
    EXPECT_EQ(std::prev(service->workers.end())->second.platform, std::string(128, 'x'));
}

TEST_F(RegistryWorkQueue, HeartbeatByOwnerOrAdmin) {
    const std::string worker_id = body_text(post("/api/v1/workers", "", publisher), "worker_id");
    const std::string path = "/api/v1/workers/" + worker_id + "/heartbeat";
    now += 30;
    // The body is not JSON and the beat still counts: this route takes what it needs from the path
    // and the token.
    const HttpResponse beat = post(path, "ignored", publisher);
    EXPECT_EQ(beat.body, R"({"worker_id":")" + worker_id + R"(","last_seen_epoch":)" + std::to_string(now) + "}\n");
    now += 5;
    // An admin may beat for another user's worker, which moves the same last-seen time.
    EXPECT_EQ(body_number(post(path, "", admin), "last_seen_epoch"), now);

    // Refused for not owning the worker; the message differs from the one about the missing
    // publish scope.
    const HttpResponse other = post(path, "", reader);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(error_message(other), "cannot heartbeat another user's worker");
    const HttpResponse unknown = post("/api/v1/workers/wrk_9_000000000000/heartbeat", "", publisher);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error_message(unknown), "worker not registered");
    EXPECT_EQ(service->workers.at(worker_id).last_seen_epoch, now);
}

// --- Queue ---

TEST_F(RegistryWorkQueue, EnqueueAppendsNewKeysOnlyAndABadElementQueuesNothing) {
    // A key repeated within one request is queued once. "queued" counts the keys newly added,
    // "pending" what the queue holds afterwards.
    EXPECT_EQ(enqueue("[\"" + kKeyA + "\",\"" + kKeyA + "\"]").body, "{\"queued\":1,\"pending\":1}\n");
    EXPECT_EQ(service->audits.back().action, "queue.enqueue");
    // The audit target is the number of keys added, not a key.
    EXPECT_EQ(service->audits.back().target, "1");
    EXPECT_EQ(enqueue("[\"" + kKeyA + "\",\"" + kKeyB + "\"]").body, "{\"queued\":1,\"pending\":2}\n");

    struct Case {
        std::string body;
        std::string_view code;
        std::string_view message;
    };
    // In the first two cases a valid new key stands before the bad element: queued while reading,
    // it would stay behind. Upper-case hex is no key either. A body that is an array, or empty, is
    // answered like one whose action_keys is no array.
    const Case cases[] = {
        {R"({"action_keys":[")" + kKeyC + R"(",42]})", "invalid_key", "action keys must be SHA-256 hex digests"},
        {R"({"action_keys":[")" + kKeyC + R"(",")" + std::string(64, 'A') + R"("]})", "invalid_key",
         "action keys must be SHA-256 hex digests"},
        {R"({"action_keys":")" + kKeyC + R"("})", "invalid_json", "action_keys must be a JSON array"},
        {R"([")" + kKeyC + R"("])", "invalid_json", "action_keys must be a JSON array"},
        {"", "invalid_json", "action_keys must be a JSON array"},
    };
    const std::size_t audits = service->audits.size();
    for (const Case& c : cases) {
        const HttpResponse answer = post("/api/v1/queue", c.body, publisher);
        EXPECT_EQ(answer.status, 400) << c.body;
        EXPECT_EQ(error_code(answer), c.code) << c.body;
        EXPECT_EQ(error_message(answer), c.message) << c.body;
    }
    // Still A and B, so the valid key ahead of a bad element was not taken, and refusals were not
    // audited.
    EXPECT_EQ(service->action_queue.size(), 2u);
    EXPECT_EQ(service->audits.size(), audits);
    EXPECT_EQ(error_message(post("/api/v1/queue", R"({"action_keys":[]})", reader)), "publish scope required");
    EXPECT_EQ(queue_state(), "{\"pending\":[\"" + kKeyA + "\",\"" + kKeyB + "\"],\"leased\":[]}\n");
}

TEST_F(RegistryWorkQueue, AnEnqueuePastTheBoundIsRefusedWhole) {
    // Replaces the service's queue by one that holds three keys, so the bound is reached with few
    // requests.
    service->action_queue = ActionQueue(3);
    const std::string kKeyD(64, 'd');
    ASSERT_EQ(enqueue("[\"" + kKeyA + "\",\"" + kKeyB + "\"]").status, 200);
    ASSERT_EQ(post("/api/v1/queue/lease", "", publisher).status, 200);
    const std::size_t audits = service->audits.size();
    const std::string state = queue_state();

    // The leased key still takes its place: two new keys do not fit beside the two queued ones.
    const HttpResponse refused = enqueue("[\"" + kKeyA + "\",\"" + kKeyC + "\",\"" + kKeyD + "\"]");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(error_code(refused), "queue_full");
    EXPECT_EQ(error_message(refused), "action queue is full: it holds at most 3 keys");
    EXPECT_EQ(service->audits.size(), audits);
    EXPECT_EQ(queue_state(), state);
    EXPECT_EQ(service->action_queue.size(), 2u);

    // B is queued and D counts once despite being named twice, so one key is added and the bound
    // of 3 is met exactly. "pending" here includes the leased A, unlike the list of the same name
    // in the queue's state.
    EXPECT_EQ(enqueue("[\"" + kKeyB + "\",\"" + kKeyD + "\",\"" + kKeyD + "\"]").body,
              "{\"queued\":1,\"pending\":3}\n");
    EXPECT_EQ(queue_state(), "{\"pending\":[\"" + kKeyB + "\",\"" + kKeyD + "\"],\"leased\":[\"" + kKeyA + "\"]}\n");
}

TEST_F(RegistryWorkQueue, QueueLeaseHandsOutFreeKeysInOrderUntilExpiry) {
    (void)enqueue("[\"" + kKeyA + "\",\"" + kKeyB + "\"]");
    // An empty or malformed body takes the defaults: no worker, 60 seconds.
    const HttpResponse first = post("/api/v1/queue/lease", "not json", publisher);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(body_text(first, "action_key"), kKeyA);
    EXPECT_EQ(body_text(first, "worker_id"), "");
    EXPECT_TRUE(std::regex_match(body_text(first, "lease_token"), std::regex("[0-9a-f]{32}")));
    // The default of 60 seconds, counted from the test's clock.
    EXPECT_EQ(body_number(first, "expires_epoch"), kStart + 60);
    EXPECT_EQ(service->audits.back().action, "queue.lease");

    const std::string worker_id = body_text(post("/api/v1/workers", "", publisher), "worker_id");
    const HttpResponse second =
        post("/api/v1/queue/lease", R"({"worker_id":")" + worker_id + R"(","lease_seconds":1})", publisher);
    EXPECT_EQ(body_text(second, "action_key"), kKeyB);
    EXPECT_EQ(body_text(second, "worker_id"), worker_id);
    EXPECT_EQ(service->audits.back().detail, worker_id);
    // Both keys are still in the queue but leased, and the answer is the same as for a queue with
    // no keys: 404 with code "empty".
    const HttpResponse none = post("/api/v1/queue/lease", "", publisher);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(error_code(none), "empty");
    EXPECT_EQ(error_message(none), "no queued action available");
    EXPECT_EQ(queue_state(), "{\"pending\":[],\"leased\":[\"" + kKeyA + "\",\"" + kKeyB + "\"]}\n");

    // A lease ends when its expiry second arrives, and the key is handed out again with a new token.
    now += 1;
    EXPECT_EQ(queue_state(), "{\"pending\":[\"" + kKeyB + "\"],\"leased\":[\"" + kKeyA + "\"]}\n");
    const HttpResponse again = post("/api/v1/queue/lease", "{}", publisher);
    EXPECT_EQ(body_text(again, "action_key"), kKeyB);
    // A new token for each lease is what shuts out the former holder: the key is leased again, and
    // the old token must not reach the new lease.
    EXPECT_NE(body_text(again, "lease_token"), body_text(second, "lease_token"));
    const HttpResponse stale = post("/api/v1/actions/" + kKeyB + "/renew",
                                    R"({"lease_token":")" + body_text(second, "lease_token") + R"("})", publisher);
    // The key has an active lease, so the refusal is about the token and not about a missing
    // lease.
    EXPECT_EQ(error_code(stale), "invalid_lease_token");

    // Both keys are leased at this point, so a request without a worker would find nothing. The
    // unknown worker is reported first.
    const HttpResponse unknown = post("/api/v1/queue/lease", R"({"worker_id":"wrk_99_000000000000"})", publisher);
    EXPECT_EQ(error_message(unknown), "worker not registered");
}

TEST_F(RegistryWorkQueue, ExpiredLeasesArePurgedOnlyByTheLeaseRoutes) {
    (void)enqueue("[\"" + kKeyA + "\"]");
    ASSERT_EQ(post("/api/v1/queue/lease", R"({"lease_seconds":5})", publisher).status, 200);
    // Reaches the expiry second. The three requests that follow work with workers and the queue
    // but leave the expired lease in the table.
    now += 5;
    (void)post("/api/v1/workers", "", publisher);
    (void)get("/api/v1/workers", publisher);
    (void)enqueue("[\"" + kKeyB + "\"]");
    // The table is read directly, since asking for the queue's state would itself remove the
    // lease.
    EXPECT_EQ(service->action_queue.leases().size(), 1u);
    // Turning the clock back shows that the lease is still there and whole; had one of those
    // requests purged it, A would be listed as pending.
    now -= 1;  // one second before its expiry the lease is alive
    EXPECT_EQ(queue_state(), "{\"pending\":[\"" + kKeyB + "\"],\"leased\":[\"" + kKeyA + "\"]}\n");
    now += 1;
    // The listing at the expiry second removes the lease. A is back at the head, before B, because
    // a leased key keeps its place in the queue.
    EXPECT_EQ(queue_state(), "{\"pending\":[\"" + kKeyA + "\",\"" + kKeyB + "\"],\"leased\":[]}\n");
    EXPECT_TRUE(service->action_queue.leases().empty());
}

TEST_F(RegistryWorkQueue, AnUnchangedQueueIsListedFromOneSharedTextRebuiltAfterEachChange) {
    const std::string kKeyD(64, 'd');
    // D gets a record but is not queued, so that it can be leased by name as a key from outside
    // the queue.
    put_record(kKeyD, "{}");
    // Shared by the steps through their captures: the step that leases the head fills it, and the
    // renewal after it sends it.
    std::string token;
    enum class Listing { Same, Rebuilt };
    // The steps run in this order on one queue, each starting from the state the last one left.
    // "Same" is expected where the pending and leased keys are as before, even though a request
    // was made.
    const struct {
        const char* state;
        std::function<void()> change;
        Listing listing;
    } steps[] = {
        {"an empty queue", [] {}, Listing::Rebuilt},
        {"no change", [] {}, Listing::Same},
        {"three keys enqueued out of byte order",
         [&] { ASSERT_EQ(enqueue("[\"" + kKeyC + "\",\"" + kKeyA + "\",\"" + kKeyB + "\"]").status, 200); },
         Listing::Rebuilt},
        {"queued keys enqueued again", [&] { ASSERT_EQ(enqueue("[\"" + kKeyB + "\"]").status, 200); }, Listing::Same},
        {"an enqueue refused at a bad element", [&] { ASSERT_EQ(enqueue("[\"" + kKeyD + "\",42]").status, 400); },
         Listing::Same},
        {"the head leased from the queue for a second",
         [&] { token = body_text(post("/api/v1/queue/lease", R"({"lease_seconds":1})", publisher), "lease_token"); },
         Listing::Rebuilt},
        {"that lease renewed",
         [&] {
             // The clock has not moved, so one second from now is the same expiry as before,
             // kStart + 1. The listing shows no expiry times, so a renewal does not alter its
             // text; the later step at the expiry second relies on this time.
             const std::string renew = R"({"lease_token":")" + token + R"(","lease_seconds":1})";
             ASSERT_EQ(post("/api/v1/actions/" + kKeyC + "/renew", renew, publisher).status, 200);
         },
         Listing::Same},
        {"a key outside the queue leased by name", [&] { (void)lease(kKeyD); }, Listing::Rebuilt},
        {"the expiry second of the queue lease", [&] { now += 1; }, Listing::Rebuilt},
        {"a queued key completed", [&] { service->action_queue.complete(kKeyA); }, Listing::Rebuilt},
        {"the queue replaced by an empty one", [&] { service->action_queue = ActionQueue(); }, Listing::Rebuilt},
    };
    // Null before the first listing, so the empty queue counts as rebuilt.
    std::shared_ptr<const std::string> previous;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.state);
        step.change();
        // Asked of the service itself, because the shared text in the answer is what the steps
        // compare.
        const HttpResponse listing = service->handle_request(Req("GET", "/api/v1/queue").bearer(publisher));
        EXPECT_EQ(listing.status, 200);
        EXPECT_EQ(listing.headers.at("Content-Type"), "application/json; charset=utf-8");
        ASSERT_TRUE(listing.shared_body);
        // The text must also be right, not just shared: it is checked against one built from the
        // queue's present content.
        EXPECT_EQ(*listing.shared_body, queue_state_key_by_key(service->action_queue));
        if (step.listing == Listing::Same) {
            // Compares the pointers, not the texts: an equal text built anew would fail here.
            EXPECT_EQ(listing.shared_body, previous);
        } else {
            EXPECT_NE(listing.shared_body, previous);
        }
        // Keeps the old text alive through the next step. If it were freed, a rebuilt one could
        // land at the same address and look unchanged.
        previous = listing.shared_body;
    }
}

TEST_F(RegistryWorkQueue, AListingBeyondTheMemoryOfListingsStillSentIsRefusedBusyUntilAnOlderOneIsDone) {
    ASSERT_EQ(enqueue("[\"" + kKeyA + "\",\"" + kKeyB + "\",\"" + kKeyC + "\"]").status, 200);
    // Room for two listings of three keys. The leases taken below do not change the number of
    // keys, so each listing still counts as one of that size.
    service->queue_listings = QueueListings(2 * queue_listing_bytes(3));
    // A caller with a username other than the publisher's, as the share of the budget is reckoned
    // by user.
    const Session other_worker = login("admin", kAdminPassword);
    const auto list = [&] { return service->handle_request(Req("GET", "/api/v1/queue").bearer(publisher)); };
    // Leasing a key changes the queue's state, so the next listing needs a text of its own and
    // cannot share the one before.
    const auto lease_head = [&] { ASSERT_EQ(post("/api/v1/queue/lease", "", publisher).status, 200); };
    // Each answer is kept, as a connection still sending it would keep it.
    HttpResponse first = list();
    lease_head();
    const HttpResponse second = list();
    ASSERT_TRUE(first.shared_body && second.shared_body);
    EXPECT_NE(first.shared_body, second.shared_body);
    EXPECT_EQ(second.shared_budget, "queue-listing");
    lease_head();
    // The caller holding the whole budget is refused; another caller, within its part, waits for it.
    const HttpResponse refused = list();
    const HttpResponse waiting = service->handle_request(Req("GET", "/api/v1/queue").session(other_worker, false));
    for (const HttpResponse& busy : {refused, waiting}) {
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(busy.headers.at("Retry-After"), "1");
        EXPECT_EQ(
            busy.body,
            R"({"error":{"code":"server_busy","message":"too many queue listings are being sent; try again later"}})"
            "\n");
        EXPECT_EQ(busy.shared_budget, "queue-listing");
    }
    // Both wait: the caller over its part for a listing of its own user, the other for any.
    EXPECT_TRUE(refused.waits_for_budget);
    // The part names whose listing has to finish before a new try makes sense; the empty one
    // stands for a listing of any user.
    EXPECT_EQ(refused.budget_part, "pat");
    EXPECT_TRUE(waiting.waits_for_budget);
    EXPECT_EQ(waiting.budget_part, "");
    // Drops the last hold on the first text. `second` is still held, so one of the two places is
    // free, which is enough for the next listing.
    first = {};
    const HttpResponse answered = list();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.memory_body(), queue_state_key_by_key(service->action_queue));
}

TEST_F(RegistryWorkQueue, LeaseSecondsMustBeAnIntegerFrom1To3600) {
    put_record(kKeyA, "{}");
    (void)enqueue("[\"" + kKeyA + "\"]");
    // The value must be written as an integer: 60.0 and 6e1 equal 60 and are refused all the same.
    // The last one has twenty digits and does not fit 64 bits.
    for (const std::string_view seconds :
         {"0", "3601", "-5", "60.0", "\"60\"", "6e1", "null", "99999999999999999999"}) {
        const std::string member = R"("lease_seconds":)" + std::string(seconds);
        // Each value goes to both lease routes; the body with an action_key is for the lease by
        // name, the one without for the queue.
        for (const std::string& body : {"{" + member + "}", R"({"action_key":")" + kKeyA + "\"," + member + "}"}) {
            const std::string_view path =
                body.find("action_key") == std::string::npos ? "/api/v1/queue/lease" : "/api/v1/actions/lease";
            const HttpResponse answer = post(path, body, publisher);
            EXPECT_EQ(answer.status, 400) << path << " " << body;
            EXPECT_EQ(error_message(answer), "lease_seconds must be 1..3600") << body;
        }
    }
    // None of the refused requests took the key, so it is free for the longest permitted lease
    // below.
    EXPECT_TRUE(service->action_queue.leases().empty());
    EXPECT_EQ(body_number(post("/api/v1/queue/lease", R"({"lease_seconds":3600})", publisher), "expires_epoch"),
              kStart + 3600);
    // The seconds are valid and the token is left out, which is answered like a wrong token.
    EXPECT_EQ(error_code(post("/api/v1/actions/" + kKeyA + "/renew", R"({"lease_seconds":60})", publisher)),
              "invalid_lease_token");
}

// --- Actions ---

TEST_F(RegistryWorkQueue, ActionLeaseNeedsARecordAndAFreeKey) {
    (void)enqueue("[\"" + kKeyA + "\"]");
    // Being queued is not enough for a lease by name, which hands out the record along with the
    // key.
    const HttpResponse missing = post("/api/v1/actions/lease", R"({"action_key":")" + kKeyA + R"("})", publisher);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_message(missing), "action record not found");

    put_record(kKeyA, R"({"cmd": ["cc", "-c"]})");
    const std::string worker_id = body_text(post("/api/v1/workers", "", publisher), "worker_id");
    const HttpResponse leased = post(
        "/api/v1/actions/lease", R"({"action_key":")" + kKeyA + R"(","worker_id":")" + worker_id + R"("})", publisher);
    ASSERT_EQ(leased.status, 200);
    // The record comes back with the spacing it was stored with, not rewritten, and follows the
    // lease's own members.
    EXPECT_EQ(leased.body, R"({"action_key":")" + kKeyA + R"(","worker_id":")" + worker_id + R"(","lease_token":")" +
                               body_text(leased, "lease_token") + R"(","expires_epoch":)" +
                               std::to_string(kStart + 60) + R"(,"record":{"cmd": ["cc", "-c"]}})" + "\n");
    EXPECT_EQ(service->audits.back().action, "action.lease");
    // The key stays queued; it is leased, not pending.
    EXPECT_EQ(queue_state(), "{\"pending\":[],\"leased\":[\"" + kKeyA + "\"]}\n");

    // A key that is leased is refused with the holder and the expiry, so that the caller can tell
    // how long to wait.
    const HttpResponse taken = post("/api/v1/actions/lease", R"({"action_key":")" + kKeyA + R"("})", publisher);
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(error_code(taken), "already_leased");
    EXPECT_EQ(error_message(taken), "action is leased by " + worker_id + " until " + std::to_string(kStart + 60));

    struct Case {
        std::string body;
        std::string_view code;
        std::string_view message;
    };
    // Unlike the lease from the queue, this route does not take an empty body, as it has to learn
    // the key from it. In the last case B has no record either, yet the message is about the
    // worker, which is checked first.
    const Case cases[] = {
        {"[]", "invalid_json", "lease body must be JSON"},
        {"", "invalid_json", "lease body must be JSON"},
        {R"({"action_key":")" + std::string(63, 'a') + R"("})", "invalid_key",
         "action_key must be a SHA-256 hex digest"},
        {R"({"action_key":42})", "invalid_key", "action_key must be a SHA-256 hex digest"},
        {R"({"action_key":")" + kKeyB + R"(","worker_id":"wrk_0_x"})", "not_found", "worker not registered"},
    };
    for (const Case& c : cases) {
        const HttpResponse answer = post("/api/v1/actions/lease", c.body, publisher);
        EXPECT_EQ(error_code(answer), c.code) << c.body;
        EXPECT_EQ(error_message(answer), c.message) << c.body;
    }
}

TEST_F(RegistryWorkQueue, ALeaseWithAnEmptyWorkerLeavesTwoSpacesInTheRefusal) {
    put_record(kKeyA, "{}");
    (void)lease(kKeyA);
    const HttpResponse taken = post("/api/v1/actions/lease", R"({"action_key":")" + kKeyA + R"("})", publisher);
    // The worker id is put between two fixed spaces even when it is empty; the exact text is held
    // here.
    EXPECT_EQ(error_message(taken), "action is leased by  until " + std::to_string(kStart + 60));
}

TEST_F(RegistryWorkQueue, RenewalCountsFromNowAndCanShortenALease) {
    put_record(kKeyA, "{}");
    // Runs until kStart + 3600, far beyond the rest of the test, so an expiry below can come from
    // the renewal alone.
    const std::string token = lease(kKeyA, 3600);
    now += 10;
    // One second from the present, kStart + 11, replaces the later expiry. The token stays the
    // same, so the holder goes on with the one it has.
    const HttpResponse renewed = post("/api/v1/actions/" + kKeyA + "/renew",
                                      R"({"lease_token":")" + token + R"(","lease_seconds":1})", publisher);
    EXPECT_EQ(renewed.body, R"({"action_key":")" + kKeyA + R"(","lease_token":")" + token + R"(","expires_epoch":)" +
                                std::to_string(now + 1) + "}\n");
    EXPECT_EQ(service->audits.back().action, "action.renew");
    // Arrives at the shortened expiry. The lease is gone although the first term had most of an
    // hour left, and even the right token cannot bring it back.
    now += 1;
    const HttpResponse gone =
        post("/api/v1/actions/" + kKeyA + "/renew", R"({"lease_token":")" + token + R"("})", publisher);
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(error_message(gone), "action has no active lease");

    const std::string second = lease(kKeyA);
    const std::string path = "/api/v1/actions/" + kKeyA + "/renew";
    EXPECT_EQ(error_message(post(path, "[]", publisher)), "renew body must be JSON");
    EXPECT_EQ(error_message(post(path, R"({"lease_token":"x"})", publisher)), "lease token does not match");
    EXPECT_EQ(error_code(post(path, R"({"lease_token":")" + second + R"(","lease_seconds":0})", publisher)),
              "invalid_lease");
    // The three refused renewals, for the body, the token and the seconds, left the expiry where
    // the lease had set it.
    EXPECT_EQ(service->action_queue.leases().at(kKeyA).expires_epoch, now + 60);
    // A malformed path key simply has no lease.
    EXPECT_EQ(error_code(post("/api/v1/actions/XYZ/renew", "{}", publisher)), "not_leased");
}

TEST_F(RegistryWorkQueue, ResultChecksItsOutputsThenCompletesTheAction) {
    // An earlier record, which must survive each refused result and makes the accepted one count
    // as a replacement.
    put_record(kKeyA, R"({"old": true})");
    (void)enqueue("[\"" + kKeyA + "\"]");
    const std::string token = lease(kKeyA);
    // The one output blob that exists; the cases and the accepted record name it by its digest.
    const std::string stored = put_blob("object file");
    const std::string path = "/api/v1/actions/" + kKeyA + "/result";

    struct Case {
        std::string body;
        int status;
        std::string_view code;
        std::string message;
    };
    // The last case names three outputs: "lib" is stored, "out" names a blob that is not, and "zz"
    // has no digest at all. Both of the latter are reported missing, by output name. The others
    // fail earlier, on the body, the token, the shape of the record or the key in it.
    const Case cases[] = {
        {"{", 400, "invalid_json", "result body must be JSON"},
        {result_body("0123", "{}"), 403, "invalid_lease_token", "lease token does not match"},
        {result_body(token, "[]"), 400, "invalid_record", "record must be a JSON object"},
        {R"({"lease_token":")" + token + R"("})", 400, "invalid_record", "record must be a JSON object"},
        {result_body(token, R"({"action_key":")" + kKeyB + R"("})"), 400, "invalid_record",
         "record action_key does not match the lease"},
        {result_body(token, R"({"action_key":")" + kKeyA + R"(","outputs":{"lib":{"sha256":")" + stored +
                                R"("},"out":{"sha256":")" + kKeyC + R"("},"zz":{}}})"),
         400, "missing_blobs", R"(output blobs missing for: ["out","zz"])"},
    };
    for (const Case& c : cases) {
        const HttpResponse answer = post(path, c.body, publisher);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(error_code(answer), c.code) << c.body;
        EXPECT_EQ(error_message(answer), c.message) << c.body;
    }
    EXPECT_EQ(read_text(service->action_record_path(kKeyA)), R"({"old": true})");
    // A refused result does not end the lease, so the worker can correct it and send it again with
    // the same token, as it does next.
    EXPECT_TRUE(service->action_queue.leases().contains(kKeyA));

    // Spaced out and with its members in another order than the stored form, to show what is made
    // of it.
    const std::string record =
        R"({ "outputs": {"lib": {"sha256": ")" + stored + R"("}}, "action_key": ")" + kKeyA + R"(", "exit": 0 })";
    const HttpResponse done = post(path, result_body(token, record), publisher);
    EXPECT_EQ(done.body, "{\"stored\":true}\n");
    EXPECT_EQ(service->audits.back().action, "action.result");
    EXPECT_EQ(service->audits.back().detail, "replaced");
    // The record is stored rewritten, without spaces and with its members sorted: action_key,
    // exit, outputs. One stored through the cache route keeps its bytes instead.
    const std::string compact =
        R"({"action_key":")" + kKeyA + R"(","exit":0,"outputs":{"lib":{"sha256":")" + stored + R"("}}})";
    EXPECT_EQ(get("/api/v1/cas/actions/" + kKeyA, reader).body, compact);
    EXPECT_EQ(queue_state(), "{\"pending\":[],\"leased\":[]}\n");
    // Completion takes the key out of the queue together with its lease, so it is not handed out
    // again.
    EXPECT_EQ(service->action_queue.size(), 0u);
    // The same result sent twice is refused the second time, as the lease ended with the first.
    EXPECT_EQ(error_code(post(path, result_body(token, record), publisher)), "not_leased");
    // A malformed key is named as such here, while the renew route answers it with "not_leased".
    EXPECT_EQ(error_code(post("/api/v1/actions/ABC/result", "{}", publisher)), "invalid_key");
}

TEST_F(RegistryWorkQueue, ResultWithoutOutputsOrEarlierRecordIsStored) {
    put_record(kKeyA, "{}");
    const std::string token = lease(kKeyA);
    // Removed behind the service's back after the lease was taken. The lease lives in the queue
    // and not in the record, so the result is still accepted and audited as "stored" instead of
    // "replaced".
    std::filesystem::remove(service->action_record_path(kKeyA));
    const HttpResponse done = post("/api/v1/actions/" + kKeyA + "/result",
                                   result_body(token, R"({"action_key":")" + kKeyA + R"("})"), publisher);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(service->audits.back().detail, "stored");
}

TEST_F(RegistryWorkQueue, FailedResultWriteKeepsLeaseAndQueue) {
    put_record(kKeyA, "{}");
    (void)enqueue("[\"" + kKeyA + "\"]");
    const std::string token = lease(kKeyA);
    // A directory where the record belongs cannot be replaced by a file, for root either.
    std::filesystem::remove(service->action_record_path(kKeyA));
    std::filesystem::create_directory(service->action_record_path(kKeyA));
    // With a file inside, the directory is not empty, so it cannot give way as an empty one might.
    std::ofstream(service->action_record_path(kKeyA) / "keep") << "x";
    const HttpResponse answer = post("/api/v1/actions/" + kKeyA + "/result",
                                     result_body(token, R"({"action_key":")" + kKeyA + R"("})"), publisher);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(error_message(answer), "cannot store result record");
    // The lease and the queued key are given up after the record is written, not before. With the
    // write failed, the worker can send the result again and the action is not lost.
    EXPECT_TRUE(service->action_queue.leases().contains(kKeyA));
    EXPECT_EQ(service->action_queue.size(), 1u);
}

TEST_F(RegistryWorkQueue, AResultInANewFanOutDirectoryIsFlushedInItsStore) {
    put_record(kKeyA, "{}");
    const std::string token = lease(kKeyA);
    const std::filesystem::path record = service->action_record_path(kKeyA);
    // Takes away the directory the record lies in, so storing the result has to create it. Its
    // name is then a new entry in the store's directory, which needs a flush of its own.
    std::filesystem::remove_all(record.parent_path());
    const std::string path = "/api/v1/actions/" + kKeyA + "/result";
    const std::string body = result_body(token, R"({"action_key":")" + kKeyA + R"("})");
    const std::vector<std::filesystem::path> the_store{service->action_records_dir};
    {
        // Left behind, the record would stand as stored without its directory ever being flushed.
        const FlushRecorder failing({service->action_records_dir});
        const HttpResponse refused = post(path, body, publisher);
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(error_message(refused), "cannot store result record");
        EXPECT_EQ(failing.directories(), the_store);
        EXPECT_FALSE(std::filesystem::exists(record.parent_path()));
    }
    // Declared after the failing recorder is gone, so flushes succeed again. The retry creates the
    // directory anew and must therefore flush the store once more.
    const FlushRecorder flushes;
    EXPECT_EQ(post(path, body, publisher).status, 200);
    EXPECT_EQ(flushes.directories(), the_store);
    EXPECT_EQ(read_text(record), R"({"action_key":")" + kKeyA + R"("})");
}

TEST_F(RegistryWorkQueue, LargeRecordsAreLeasedWhole) {
    // 17 << 20 is 17825792 bytes of filler, more than the 16 MiB at which static assets stop being
    // served; a record is subject to no such bound here.
    const std::string record = R"({"blob":")" + std::string(17u << 20, 'r') + R"("})";
    put_record(kKeyA, record);
    const HttpResponse leased = post("/api/v1/actions/lease", R"({"action_key":")" + kKeyA + R"("})", publisher);
    ASSERT_EQ(leased.status, 200);
    // The record closes the answer, so comparing the end shows that it was neither cut nor
    // altered.
    EXPECT_TRUE(leased.body.ends_with(",\"record\":" + record + "}\n"));
}

TEST_F(RegistryWorkQueue, ReadersTakeAndCompleteNoWork) {
    put_record(kKeyA, "{}");
    (void)enqueue("[\"" + kKeyA + "\"]");
    // A real lease stands on the key, so the renew and result routes have something to protect and
    // are not refused for lack of one.
    const std::string token = lease(kKeyA);
    const std::size_t audits = service->audits.size();
    // The first two are spelled as std::string because the elements of a braced list must all have
    // one type for the loop to deduce it.
    for (const std::string& path : {std::string("/api/v1/queue/lease"), std::string("/api/v1/actions/lease"),
                                    "/api/v1/actions/" + kKeyA + "/renew", "/api/v1/actions/" + kKeyA + "/result"}) {
        // Refused before the body is looked at: this one is not even JSON.
        const HttpResponse answer = post(path, "garbage", reader);
        EXPECT_EQ(answer.status, 403) << path;
        EXPECT_EQ(error_message(answer), "publish scope required") << path;
    }
    EXPECT_EQ(service->audits.size(), audits);
    // The publisher's lease is untouched by the refused requests.
    EXPECT_EQ(service->action_queue.leases().at(kKeyA).lease_token, token);
    // Listing the queue and registering a worker take the publish scope too.
    const HttpResponse listed = get("/api/v1/queue", reader);
    EXPECT_EQ(listed.status, 403);
    EXPECT_EQ(error_message(listed), "publish scope required");
    const HttpResponse registered = post("/api/v1/workers", "", reader);
    EXPECT_EQ(registered.status, 403);
    EXPECT_EQ(error_message(registered), "publish scope required");
    EXPECT_TRUE(service->workers.empty());
}

TEST_F(RegistryWorkQueue, SessionCallersNeedTheCsrfTokenOnEveryChange) {
    const Session admin_session = login("admin", kAdminPassword);
    // Neither the worker nor the lease named in these paths exists, and still the answer is about
    // the CSRF token: it is checked before anything is looked up. `false` sends the session
    // without that token.
    for (const std::string& path :
         {std::string("/api/v1/workers"), std::string("/api/v1/queue"), std::string("/api/v1/queue/lease"),
          std::string("/api/v1/actions/lease"), "/api/v1/actions/" + kKeyA + "/renew",
          "/api/v1/actions/" + kKeyA + "/result", std::string("/api/v1/workers/wrk_1_000000000000/heartbeat")}) {
        const HttpResponse answer = call(Req("POST", path).session(admin_session, false).body("{}"));
        EXPECT_EQ(answer.status, 403) << path;
        EXPECT_EQ(error_code(answer), "csrf_failed") << path;
    }
    EXPECT_TRUE(service->workers.empty());
    // The same session with its token may register, so the refusals above came from the missing
    // token and not from the user's rights.
    EXPECT_EQ(call(Req("POST", "/api/v1/workers").session(admin_session).body("{}")).status, 201);
    // Reading the queue works without the token, as it is asked for on the POST routes.
    EXPECT_EQ(call(Req("GET", "/api/v1/queue").session(admin_session, false)).status, 200);
}

}  // namespace
