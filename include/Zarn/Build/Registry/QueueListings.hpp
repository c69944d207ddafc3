// QueueListings: the rendered listings of the action queue that answers still send, shared per queue
// generation and bounded in the memory they hold together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
// held, whatever its size, and the text of the current generation is always handed out, as it costs
// no more memory.
//
// The budget is shared max-min fairly between callers: of the callers holding texts and the one
// asking, each may hold texts of at most an equal part of the budget, except that a caller holding
// none may always have one that fits. A caller over its part is refused whatever room is left; one
// within its part that finds the budget full is refused as waiting for it, and the server then makes
// the slowest or paused readers of listings give way. A caller holds a text while any of its answers
// still sends it, counted once however many do.
//
//   QueueListings listings;
//   const auto answer = listings.listing(queue, caller);
//   if (!answer.text) return busy_answer(answer.waits_for_budget);
class QueueListings {
  public:
    static constexpr std::size_t kDefaultBudgetBytes = 2 * queue_listing_bytes(ActionQueue::kMaxQueuedKeys);

    explicit QueueListings(std::size_t budget_bytes = kDefaultBudgetBytes) noexcept : budget_bytes_(budget_bytes) {}

    struct Answer {
        std::shared_ptr<const std::string> text;  // null when refused
        // Refused while the caller is within its part: others' texts fill the budget.
        bool waits_for_budget = false;
    };
    // The listing of `queue` as it is now for `caller`: the text already built for its generation when
    // there is one, else a new one when it fits the budget beside the texts still held and the caller's
    // part of it, else none. The text returned counts as the caller's until every copy is released.
    [[nodiscard]] Answer listing(const ActionQueue& queue, std::string_view caller);
    // The bytes of the texts still held, by answers or by this keeper.
    [[nodiscard]] std::size_t held_bytes();
    // The bytes of the texts that `caller`'s answers still hold.
    [[nodiscard]] std::size_t held_bytes(std::string_view caller);

  private:
    struct Built {
        std::weak_ptr<const std::string> text;
        std::size_t bytes;  // as reserved for it
    };
    // What one caller's answers hold of one text: they share this, and it holds the text.
    struct Holding {
        std::shared_ptr<const std::string> text;
    };
    struct Held {
        std::string caller;
        const std::string* text;
        std::size_t bytes;
        std::weak_ptr<Holding> holding;
    };

    void forget_released();
    // The caller's part of the budget, with the callers holding texts and the caller itself.
    [[nodiscard]] std::size_t share_of(std::string_view caller) const;
    [[nodiscard]] std::shared_ptr<const std::string> hand_out(std::shared_ptr<const std::string> text,
                                                              std::string_view caller);

    std::size_t budget_bytes_;
    // The newest text and the generation it shows, kept between requests so that an unchanged queue
    // is rendered once.
    std::shared_ptr<const std::string> latest_;
    std::uint64_t latest_generation_ = 0;
    // Every text built that may still be held; one that nobody holds any longer is forgotten at the
    // next look. Each is held by a connection or by this keeper, so there are never more of them than
    // connections, plus one.
    std::vector<Built> built_;
    // Who holds which text, one entry per caller and text, forgotten once released.
    std::vector<Held> held_;
};

}  // namespace Zarn::Build::Registry
