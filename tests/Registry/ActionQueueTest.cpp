// The action queue against a plain model of it: a sequence searched from the front and a map of
// leases, step by step over tables of operations and a seeded random run; and the queue's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Zarn/Build/Registry/ActionQueue.hpp"

using namespace Zarn::Build::Registry;

namespace {

// Key `index` (0 to 15): 64 copies of one hex digit.
std::string key(int index) { return std::string(ActionQueue::kKeyLength, "0123456789abcdef"[index]); }

// The queue as a linear sequence: what the queue must answer, however it finds it.
struct LinearQueue {
    // Leasing does not take a key out of `sequence`. A leased key keeps its place and is skipped
    // by the searches, so an expired lease frees it where it stood.
    std::deque<std::string> sequence;
    // Keyed by action key, and free to hold leases for keys that are not in `sequence`: leasing by
    // name does not require queueing.
    MapBy<ActionLeaseRecord> leases;

    // Each new key is pushed before the next one is looked up, so a repeat within one request is
    // found just like one queued earlier: keys 0, 1, 0, 2 on an empty sequence return 3. There is
    // no bound here.
    std::size_t enqueue(const std::vector<std::string>& keys) {
        std::size_t appended = 0;
        for (const std::string& key : keys) {
            if (std::ranges::find(sequence, key) != sequence.end()) continue;
            sequence.push_back(key);
            ++appended;
        }
        return appended;
    }
    void purge_expired(std::int64_t now) {
        // The comparison includes equality: a lease that expires at second 5 is still held at 4
        // and gone at 5.
        std::erase_if(leases, [now](const auto& entry) { return entry.second.expires_epoch <= now; });
    }
    std::optional<std::string> first_free() const {
        const auto free = std::ranges::find_if(sequence, [&](const std::string& key) { return !leases.contains(key); });
        return free == sequence.end() ? std::nullopt : std::optional(*free);
    }
    // Ends the lease and the queue entry together. A key that has neither is accepted and changes
    // nothing, as with key 9 in the completion sequence below.
    void complete(const std::string& key) {
        leases.erase(key);
        std::erase(sequence, key);
    }
    std::vector<std::string> free_keys() const {
        std::vector<std::string> keys;
        for (const std::string& key : sequence) {
            if (!leases.contains(key)) keys.push_back(key);
        }
        return keys;
    }
    // Leases of keys outside the sequence are left out. The result follows the iteration order of
    // `leases`, not queue order, and the comparison with the queue's answer is order-sensitive.
    std::vector<std::string> leased_queued_keys() const {
        std::vector<std::string> keys;
        for (const auto& [key, lease] : leases) {
            if (std::ranges::find(sequence, key) != sequence.end()) keys.push_back(key);
        }
        return keys;
    }
};

enum class Op {
    Enqueue,     // the keys
    Advance,     // the clock moves by `seconds`, then both purge, as every lease route does first
    LeaseFirst,  // a queue lease of `seconds`
    LeaseKey,    // a lease of keys[0] by name for `seconds`, when it has none
    Renew,       // keys[0]'s lease, when it has one, now expires `seconds` from now
    Complete,    // keys[0]'s result
};

// `keys` holds indexes for key(), not key texts. LeaseKey, Renew and Complete read the first one
// without a check, so their steps must give at least one.
struct Step {
    Op op;
    std::vector<int> keys;
    std::int64_t seconds = 0;
};

// Copies the views into owned strings, so a listing taken before a step can still be compared
// after the step has changed the queue.
std::vector<std::string> texts(const std::vector<std::string_view>& views) { return {views.begin(), views.end()}; }

// Runs `steps` on the queue and the model and compares every answer and the whole state after each.
class Comparison {
  public:
    void run(const std::vector<Step>& steps) {
        for (std::size_t index = 0; index < steps.size(); ++index) {
            SCOPED_TRACE("step " + std::to_string(index));
            const auto listed_before = listed();
            const std::uint64_t generation = queue_.generation();
            apply(steps[index]);
            expect_same_state();
            // A text rendered from the queue is reused while the generation stays: a change must move it.
            if (listed() != listed_before) {
                // The check goes one way: the generation may also move when the listing stays the
                // same, for instance on a renewal.
                EXPECT_NE(queue_.generation(), generation);
            }
            // A failed ASSERT inside apply() or expect_same_state() returns only from that
            // function, so the run has to stop here. Otherwise one divergence would be reported
            // again by each later step.
            if (::testing::Test::HasFailure()) return;
        }
    }

  private:
    void apply(const Step& step) {
        std::vector<std::string> keys;
        for (const int index : step.keys) keys.push_back(key(index));
        switch (step.op) {
            case Op::Enqueue: {
                // The views point into `keys`, which is destroyed when this call returns, while
                // the queue's listings are read again afterwards.
                const std::vector<std::string_view> views(keys.begin(), keys.end());
                EXPECT_EQ(queue_.enqueue(views), model_.enqueue(keys));
                break;
            }
            case Op::Advance:
                // The clock moves only here and both purges follow at once, so no other operation
                // meets a lease that is past its expiry.
                now_ += step.seconds;
                queue_.purge_expired(now_);
                model_.purge_expired(now_);
                break;
            case Op::LeaseFirst: {
                const auto expected = model_.first_free();
                const auto free = queue_.first_free();
                // Has to be an ASSERT: if only the queue had an answer, the comparison below would
                // dereference an empty `expected`.
                ASSERT_EQ(free.has_value(), expected.has_value());
                if (free) {
                    EXPECT_EQ(*free, *expected);
                }
                if (expected) store(*expected, step.seconds);
                break;
            }
            case Op::LeaseKey:
                EXPECT_EQ(queue_.find_lease(keys[0]) != nullptr, model_.leases.contains(keys[0]));
                // Without this condition a second lease by name would replace the one in force,
                // since store() overwrites. A step on a leased key therefore only checks that both
                // sides know the lease.
                if (!model_.leases.contains(keys[0])) store(keys[0], step.seconds);
                break;
            case Op::Renew:
                // renew() is called only for a key the model has a lease for, so a Renew step on
                // any other key does nothing.
                if (const auto lease = model_.leases.find(keys[0]); lease != model_.leases.end()) {
                    lease->second.expires_epoch = now_ + step.seconds;
                    EXPECT_EQ(queue_.renew(keys[0], now_ + step.seconds).expires_epoch, now_ + step.seconds);
                }
                break;
            case Op::Complete:
                queue_.complete(keys[0]);
                model_.complete(keys[0]);
                break;
        }
    }

    // What the queue listing shows: the free keys and the leased queued keys.
    std::pair<std::vector<std::string>, std::vector<std::string>> listed() const {
        // Leasing a queued key moves it from the first list to the second, so the pair changes.
        // Leasing a key outside the queue leaves both lists as they were.
        return {texts(queue_.free_keys()), texts(queue_.leased_queued_keys())};
    }

    // Gives both sides the same record. The token number rises with each call, so when a key is
    // leased again, a record left over from its earlier lease shows up as a token mismatch.
    void store(const std::string& action_key, std::int64_t seconds) {
        const ActionLeaseRecord lease{.action_key = action_key,
                                      .worker_id = "wrk_1_000000000000",
                                      .lease_token = "token" + std::to_string(++tokens_),
                                      .expires_epoch = now_ + seconds};
        model_.leases.insert_or_assign(action_key, lease);
        EXPECT_EQ(queue_.store_lease(lease).lease_token, lease.lease_token);
    }

    void expect_same_state() const {
        EXPECT_EQ(queue_.size(), model_.sequence.size());
        EXPECT_EQ(texts(queue_.free_keys()), model_.free_keys());
        EXPECT_EQ(texts(queue_.leased_queued_keys()), model_.leased_queued_keys());
        // Equal sizes, together with every model lease being found below, mean that the queue
        // holds no extra lease.
        ASSERT_EQ(queue_.leases().size(), model_.leases.size());
        for (const auto& [action_key, lease] : model_.leases) {
            const ActionLeaseRecord* held = queue_.find_lease(action_key);
            ASSERT_NE(held, nullptr) << action_key;
            EXPECT_EQ(held->lease_token, lease.lease_token);
            EXPECT_EQ(held->expires_epoch, lease.expires_epoch);
        }
        for (const std::string& queued : model_.sequence) EXPECT_TRUE(queue_.holds(queued));
        // A text shorter than a key must simply be answered with false.
        EXPECT_FALSE(queue_.holds("short"));
    }

    // The model has no bound, so a run must stay within this queue's default one. key() yields at
    // most 16 distinct keys.
    ActionQueue queue_;
    LinearQueue model_;
    std::int64_t now_ = 1700000000;
    int tokens_ = 0;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

TEST(RegistryWorkQueueModel, SequencesAnswerAsTheLinearQueue) {
    // In the expiry sequence, keys 0 and 1 are leased until seconds 5 and 10. Second 4 frees
    // nothing, second 5 frees key 0, which is leased again ahead of key 2, and second 10 frees key
    // 1. In the renewal sequence, key 0 drops from 3600 to 1 and key 1 rises from 5 to 100, so key
    // 1 is still held at second 51 and free at 101.
    const Sequence sequences[] = {
        {"duplicates within and across requests append once, in first order",
         {{Op::Enqueue, {0, 1, 0, 2}}, {Op::Enqueue, {2, 3, 1}}, {Op::Enqueue, {}}, {Op::Enqueue, {3, 3, 3}}}},
        {"leases go out in queue order until none is free",
         {{Op::Enqueue, {2, 0, 1}},
          {Op::LeaseFirst, {}, 60},
          {Op::LeaseFirst, {}, 60},
          {Op::LeaseFirst, {}, 60},
          {Op::LeaseFirst, {}, 60}}},
        {"an expired key is free again at its own place, at its expiry second and not before",
         {{Op::Enqueue, {0, 1, 2}},
          {Op::LeaseFirst, {}, 5},
          {Op::LeaseFirst, {}, 10},
          {Op::Advance, {}, 4},
          {Op::Advance, {}, 1},
          {Op::LeaseFirst, {}, 60},
          {Op::Advance, {}, 5},
          {Op::LeaseFirst, {}, 60},
          {Op::LeaseFirst, {}, 60}}},
        {"a completed key leaves the queue and a new enqueue puts it at the end",
         {{Op::Enqueue, {0, 1, 2}},
          {Op::LeaseFirst, {}, 60},
          {Op::Complete, {0}},
          {Op::Enqueue, {0, 1}},
          {Op::LeaseFirst, {}, 60},
          {Op::Complete, {2}},
          {Op::Complete, {9}}}},
        {"leases by name, of queued keys and of keys outside the queue",
         {{Op::Enqueue, {0, 1}},
          {Op::LeaseKey, {1}, 60},
          {Op::LeaseKey, {5}, 30},
          {Op::LeaseFirst, {}, 60},
          {Op::LeaseFirst, {}, 60},
          {Op::Enqueue, {5, 6}},
          {Op::LeaseFirst, {}, 60},
          {Op::Advance, {}, 30},
          {Op::LeaseFirst, {}, 60},
          {Op::Complete, {5}},
          {Op::LeaseKey, {5}, 60}}},
        {"a renewal moves the expiry both ways",
         {{Op::Enqueue, {0, 1}},
          {Op::LeaseFirst, {}, 3600},
          {Op::LeaseFirst, {}, 5},
          {Op::Renew, {0}, 1},
          {Op::Renew, {1}, 100},
          {Op::Advance, {}, 1},
          {Op::Advance, {}, 50},
          {Op::Renew, {0}, 10},
          {Op::Advance, {}, 50},
          {Op::LeaseFirst, {}, 60}}},
        {"leases that share an expiry second all end together",
         {{Op::Enqueue, {3, 2, 1, 0}},
          {Op::LeaseFirst, {}, 7},
          {Op::LeaseFirst, {}, 7},
          {Op::LeaseKey, {0}, 7},
          {Op::LeaseFirst, {}, 8},
          {Op::Advance, {}, 7},
          {Op::LeaseFirst, {}, 60},
          {Op::Advance, {}, 1}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // A new Comparison for each sequence starts with an empty queue, no leases and the initial
        // clock.
        Comparison().run(sequence.steps);
    }
}

TEST(RegistryWorkQueueModel, SeededRandomRunAnswersAsTheLinearQueue) {
    // The fixed seed makes a failing step number reproducible with the same standard library; the
    // distribution's results may differ between implementations.
    std::mt19937 random(20240611);
    // The distribution includes both ends, hence `bound - 1`: pick(16) gives 0 to 15, exactly the
    // range key() accepts.
    const auto pick = [&random](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random); };
    std::vector<Step> steps;
    for (int count = 0; count < 2500; ++count) {
        const int roll = pick(100);
        // Drawn for each step, even where it goes unused. Adding, removing or reordering draws
        // changes all the steps that follow.
        const int seconds = 1 + pick(20);
        if (roll < 25) {
            // From 0 to 5 keys, so empty requests occur, and repeats can occur within one request.
            std::vector<int> keys(static_cast<std::size_t>(pick(6)));
            for (int& index : keys) index = pick(16);
            steps.push_back({Op::Enqueue, keys});
        } else if (roll < 50) {
            steps.push_back({Op::LeaseFirst, {}, seconds});
        } else if (roll < 60) {
            steps.push_back({Op::LeaseKey, {pick(16)}, seconds});
        } else if (roll < 70) {
            steps.push_back({Op::Renew, {pick(16)}, seconds});
        } else if (roll < 85) {
            steps.push_back({Op::Complete, {pick(16)}});
        } else {
            // Advances of 0 to 5 seconds against leases of 1 to 20 let leases outlast several
            // steps, and a zero advance purges without moving the clock.
            steps.push_back({Op::Advance, {}, pick(6)});
        }
    }
    Comparison().run(steps);
}

TEST(RegistryWorkQueueModel, AnEnqueuePastTheBoundAppendsNothing) {
    ActionQueue queue(4);
    // These strings must outlive the views built from them below.
    const std::string keys[] = {key(0), key(1), key(2), key(3), key(4), key(5)};
    const auto views = [&keys](std::initializer_list<int> indexes) {
        std::vector<std::string_view> chosen;
        for (const int index : indexes) chosen.push_back(keys[index]);
        return chosen;
    };
    ASSERT_EQ(queue.enqueue(views({0, 1, 0})), 2u);
    // Leased keys stay in the sequence, so they take room too.
    queue.store_lease({.action_key = keys[0], .worker_id = "", .lease_token = "t", .expires_epoch = 10});
    // Keys already queued and repeats within the request count once, or not at all.
    ASSERT_EQ(queue.enqueue(views({1, 2, 2, 3, 0})), 2u);
    // Key 0 is leased, so this holds keys 1, 2 and 3, while the size is already 4.
    const std::vector<std::string> free_before = texts(queue.free_keys());

    // The queue is full, so one new key is enough to refuse a request, wherever it stands among
    // keys already queued.
    for (const auto& refused : {views({4}), views({0, 1, 4}), views({4, 5, 4}), views({5, 0})}) {
        EXPECT_EQ(queue.enqueue(refused), std::nullopt);
        EXPECT_EQ(queue.size(), 4u);
        EXPECT_EQ(texts(queue.free_keys()), free_before);
        EXPECT_FALSE(queue.holds(keys[4]));
        EXPECT_FALSE(queue.holds(keys[5]));
    }
    // A full queue still accepts a request that adds nothing. The answer is 0, which is distinct
    // from the empty optional of a refusal.
    EXPECT_EQ(queue.enqueue(views({3, 2})), 0u);
    // A completed key makes room; the refused requests left no trace in the order.
    queue.complete(keys[1]);
    ASSERT_EQ(queue.enqueue(views({5})), 1u);
    EXPECT_EQ(texts(queue.free_keys()), (std::vector<std::string>{keys[2], keys[3], keys[5]}));
    // Key 0's lease expires at exactly 10, so this purge frees it, and it is listed first again
    // because it never left the sequence.
    queue.purge_expired(10);
    EXPECT_EQ(texts(queue.free_keys()), (std::vector<std::string>{keys[0], keys[2], keys[3], keys[5]}));
}

}  // namespace
