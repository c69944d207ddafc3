// The queue listings: one text per queue generation, and a budget that texts still held by their
// readers share, over a table of queue changes and readers that finish or keep reading.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Registry/QueueListings.hpp"
#include "support/QueueState.hpp"

using namespace Zarn::Build::Registry;

namespace {

std::string key(char digit) { return std::string(ActionQueue::kKeyLength, digit); }

// The views borrow the strings of the by-value parameter, which lives until the function returns,
// so they are good for the enqueue. The check is an EXPECT because ASSERT returns without a value
// and cannot be used in a function that returns one.
ActionQueue queue_of(std::vector<std::string> keys) {
    ActionQueue queue;
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    EXPECT_TRUE(queue.enqueue(views));
    return queue;
}

// Turns one free key into a leased one, so each call gives the queue new content while its number
// of keys, and with it the size from queue_listing_bytes, stays the same. With no free key left
// the ASSERT ends this helper only, not the test that called it.
void lease_first(ActionQueue& queue) {
    const auto free = queue.first_free();
    ASSERT_TRUE(free);
    (void)queue.store_lease(
        {.action_key = std::string(*free), .worker_id = "", .lease_token = "t", .expires_epoch = 9});
}

TEST(RegistryQueueListings, TextsStillHeldShareTheBudgetAndOneGenerationSharesOneText) {
    ActionQueue queue = queue_of({key('a'), key('b'), key('c'), key('d')});
    const std::size_t one = queue_listing_bytes(queue.size());
    QueueListings listings(2 * one);
    enum class Readers { KeepReading, OldestDone, AllDone };
    enum class Answer { Built, Shared, Busy };
    // Each step runs its change, then lets readers go, then asks for a listing, and held_after
    // counts bytes once the answer is in. With a budget of two texts, the third generation is
    // refused while texts one and two are read, and is built once the readers of text one are
    // done.
    const struct {
        const char* step;
        std::function<void()> change;
        Readers readers;
        Answer answer;
        std::size_t held_after;
    } steps[] = {
        {"the first listing", [] {}, Readers::KeepReading, Answer::Built, one},
        {"the unchanged queue again", [] {}, Readers::KeepReading, Answer::Shared, one},
        {"a lease: a second text fits beside the first", [&] { lease_first(queue); }, Readers::KeepReading,
         Answer::Built, 2 * one},
        {"another lease while both are still read", [&] { lease_first(queue); }, Readers::KeepReading, Answer::Busy,
         2 * one},
        {"no change, and still both are read", [] {}, Readers::KeepReading, Answer::Busy, 2 * one},
        {"the oldest readers done", [] {}, Readers::OldestDone, Answer::Built, 2 * one},
        {"every reader done, a lease: the kept text goes", [&] { lease_first(queue); }, Readers::AllDone, Answer::Built,
         one},
        {"a completed key while the last listing is read", [&] { queue.complete(key('a')); }, Readers::KeepReading,
         Answer::Built, one + queue_listing_bytes(3)},
        {"the same queue, once more", [] {}, Readers::KeepReading, Answer::Shared, one + queue_listing_bytes(3)},
    };
    // What the readers hold, oldest first; each answer is kept until its reader is done.
    std::vector<std::shared_ptr<const std::string>> held;
    std::shared_ptr<const std::string> previous;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        step.change();
        if (step.readers == Readers::AllDone) held.clear();
        // Shared pointers compare by address, so the erase drops every reader of the oldest text:
        // after the first two steps that is two entries for one text. The copy in oldest dies with
        // this block, before the listing is asked for; if it lived on, the text would still count
        // as held.
        if (step.readers == Readers::OldestDone) {
            const auto oldest = held.front();  // a copy: erasing moves the elements it would name
            std::erase(held, oldest);
        }
        const auto text = listings.listing(queue, "worker").text;
        if (step.answer == Answer::Busy) {
            EXPECT_FALSE(text);
        } else {
            ASSERT_TRUE(text);
            EXPECT_EQ(*text, ZarnTest::queue_state_key_by_key(queue));
            // Comparing the pointers tells a shared text from a rebuilt one with equal content.
            EXPECT_EQ(text == previous, step.answer == Answer::Shared);
            held.push_back(text);
            previous = text;
        }
        // Read after previous has moved on, because previous holds a text too. In the all-done
        // step it still holds the old text during the call, and both fit the budget; the
        // assignment then lets the old one go and one text's bytes remain.
        EXPECT_EQ(listings.held_bytes(), step.held_after);
    }
}

TEST(RegistryQueueListings, AListingIsBuiltWhenNoOtherIsHeldWhateverItsSize) {
    ActionQueue queue = queue_of({key('a'), key('b')});
    // The budget is smaller than the text, so the first listing passes only because nothing else
    // is held, and the next one must wait until first is reset.
    QueueListings listings(1);
    auto first = listings.listing(queue, "worker").text;
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ZarnTest::queue_state_key_by_key(queue));
    lease_first(queue);
    EXPECT_FALSE(listings.listing(queue, "worker").text) << "the first text is still held";
    first.reset();
    const auto second = listings.listing(queue, "worker").text;
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, ZarnTest::queue_state_key_by_key(queue));
}

TEST(RegistryQueueListings, EachCallerHoldsAtMostItsPartOfTheBudget) {
    ActionQueue queue = queue_of({key('a'), key('b'), key('c'), key('d'), key('e'), key('f')});
    // Five of the steps below lease a key, so six keys leave a free one for each. Leases do not
    // change the size, so every text in this test takes exactly this many bytes.
    const std::size_t one = queue_listing_bytes(queue.size());
    QueueListings listings(4 * one);
    enum class Answer { Built, Shared, OverOwnPart, WaitsForBudget };
    // What each caller's readers hold, oldest first.
    std::map<std::string, std::vector<std::shared_ptr<const std::string>>> readers;
    const auto change = [&] { lease_first(queue); };  // a new generation of the same size
    const auto oldest_done = [&](const std::string& caller, std::size_t count) {
        auto& held = readers[caller];
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
    };
    // The held columns count texts, not bytes. Alone, caller a may hold 4 of 4; once b holds one
    // too, each has a part of 2, so a with 2 is refused although only 3 of 4 are in use.
    const struct {
        const char* step;
        std::function<void()> before;
        const char* caller;
        Answer answer;
        std::size_t held_by_a;
        std::size_t held_by_b;
    } steps[] = {
        {"a caller alone may take the whole budget", [] {}, "a", Answer::Built, 1, 0},
        {"again after a change", change, "a", Answer::Built, 2, 0},
        {"and again", change, "a", Answer::Built, 3, 0},
        {"up to the whole of it", change, "a", Answer::Built, 4, 0},
        {"another caller, within its part, waits for the full budget", change, "b", Answer::WaitsForBudget, 4, 0},
        {"while the first, alone in holding, is over the budget", [] {}, "a", Answer::OverOwnPart, 4, 0},
        {"two of the first caller's readers done: the other gets its listing", [&] { oldest_done("a", 2); }, "b",
         Answer::Built, 2, 1},
        {"the first caller at its half is refused although the budget has room", change, "a", Answer::OverOwnPart, 2,
         1},
        {"the other caller up to its half", [] {}, "b", Answer::Built, 2, 2},
        {"an unchanged queue is one text, whoever asks", [] {}, "a", Answer::Shared, 3, 2},
        {"a second reader of the same text counts once", [] {}, "a", Answer::Shared, 3, 2},
    };
    std::shared_ptr<const std::string> previous;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        step.before();
        const std::size_t total_before = listings.held_bytes();
        const QueueListings::Answer answer = listings.listing(queue, step.caller);
        const bool refused = step.answer == Answer::OverOwnPart || step.answer == Answer::WaitsForBudget;
        EXPECT_EQ(!answer.text, refused);
        EXPECT_EQ(answer.waits_for_budget, step.answer == Answer::WaitsForBudget);
        if (answer.text) {
            EXPECT_EQ(*answer.text, ZarnTest::queue_state_key_by_key(queue));
            EXPECT_EQ(answer.text.get() == previous.get(), step.answer == Answer::Shared);
            // Sharing costs the budget nothing: a then holds 3 texts and b holds 2, but one is the
            // same, so the total stays at 4 where the sum is 5.
            if (step.answer == Answer::Shared) {
                EXPECT_EQ(listings.held_bytes(), total_before);
            }
            previous = answer.text;
            readers[step.caller].push_back(answer.text);
        }
        EXPECT_EQ(listings.held_bytes("a"), step.held_by_a * one);
        EXPECT_EQ(listings.held_bytes("b"), step.held_by_b * one);
        EXPECT_LE(listings.held_bytes(), 4 * one);
    }
    // Once every reader is done, nobody holds anything.
    readers.clear();
    previous.reset();
    EXPECT_EQ(listings.held_bytes("a"), 0u);
    EXPECT_EQ(listings.held_bytes("b"), 0u);
}

}  // namespace
