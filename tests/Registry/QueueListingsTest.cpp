// The queue listings: one text per queue generation, and a budget that texts still held by their
// readers share, over a table of queue changes and readers that finish or keep reading.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Registry/QueueListings.hpp"
#include "support/QueueState.hpp"

using namespace Zarn::Build::Registry;

namespace {

std::string key(char digit) { return std::string(ActionQueue::kKeyLength, digit); }

ActionQueue queue_of(std::vector<std::string> keys) {
    ActionQueue queue;
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    EXPECT_TRUE(queue.enqueue(views));
    return queue;
}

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
        if (step.readers == Readers::OldestDone) {
            const auto oldest = held.front();  // a copy: erasing moves the elements it would name
            std::erase(held, oldest);
        }
        const auto text = listings.listing(queue);
        if (step.answer == Answer::Busy) {
            EXPECT_FALSE(text);
        } else {
            ASSERT_TRUE(text);
            EXPECT_EQ(*text, ZarnTest::queue_state_key_by_key(queue));
            EXPECT_EQ(text == previous, step.answer == Answer::Shared);
            held.push_back(text);
            previous = text;
        }
        EXPECT_EQ(listings.held_bytes(), step.held_after);
    }
}

TEST(RegistryQueueListings, AListingIsBuiltWhenNoOtherIsHeldWhateverItsSize) {
    ActionQueue queue = queue_of({key('a'), key('b')});
    QueueListings listings(1);
    auto first = listings.listing(queue);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ZarnTest::queue_state_key_by_key(queue));
    lease_first(queue);
    EXPECT_FALSE(listings.listing(queue)) << "the first text is still held";
    first.reset();
    const auto second = listings.listing(queue);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, ZarnTest::queue_state_key_by_key(queue));
}

}  // namespace
