// QueueListings: the rendered listings of the action queue that answers still send, shared per queue
// generation and bounded in the memory they hold together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Zarn/Build/Registry/ActionQueue.hpp"

namespace Zarn::Build::Registry {

// The bytes of {"pending":[...],"leased":[...]} and a newline around `keys` quoted keys, at most.
[[nodiscard]] constexpr std::size_t queue_listing_bytes(std::size_t keys) noexcept {
    constexpr std::size_t kFraming = 32;                          // the names, brackets and newline
    constexpr std::size_t kPerKey = ActionQueue::kKeyLength + 3;  // quotes and comma
    return kFraming + keys * kPerKey;
}

// A listing names every queued key (64 MiB for a full queue), and an answer holds its text until the
// reader has taken the last byte, which a slow reader can stretch to hours. Every listing of one queue
// generation is the same text; listings of other generations are texts of their own, and all the texts
// that anyone still holds fit a budget of bytes: two full listings unless set otherwise. A listing
// that would overrun it is not built until enough of the older ones have been sent or cut, so a stream
// of changes and unread answers cannot pile copies up. A listing is always built when no other is
// held, whatever its size.
//
//   QueueListings listings;
//   const auto text = listings.listing(queue);
//   if (!text) return busy_answer;  // older listings still being sent fill the budget
class QueueListings {
  public:
    static constexpr std::size_t kDefaultBudgetBytes = 2 * queue_listing_bytes(ActionQueue::kMaxQueuedKeys);

    explicit QueueListings(std::size_t budget_bytes = kDefaultBudgetBytes) noexcept : budget_bytes_(budget_bytes) {}

    // The listing of `queue` as it is now: the text already built for its generation when there is
    // one, else a new one when it fits the budget beside the texts still held, else null.
    [[nodiscard]] std::shared_ptr<const std::string> listing(const ActionQueue& queue);
    // The bytes of the texts still held, by answers or by this keeper.
    [[nodiscard]] std::size_t held_bytes();

  private:
    struct Built {
        std::weak_ptr<const std::string> text;
        std::size_t bytes;  // as reserved for it
    };

    std::size_t budget_bytes_;
    // The newest text and the generation it shows, kept between requests so that an unchanged queue
    // is rendered once.
    std::shared_ptr<const std::string> latest_;
    std::uint64_t latest_generation_ = 0;
    // Every text built that may still be held; one that nobody holds any longer is forgotten at the
    // next look. Each is held by a connection or by this keeper, so there are never more of them than
    // connections, plus one.
    std::vector<Built> built_;
};

}  // namespace Zarn::Build::Registry
