// The rendered listings of the action queue and the budget they share.
#include "Zarn/Build/Registry/QueueListings.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build::Registry {
namespace {

// {"pending":[...],"leased":[...]} and the newline, written straight into one buffer of its final
// size: a full queue lists a million keys. Every queued key is either free or leased, so the queue's
// size counts them all.
std::string queue_state_json(const ActionQueue& queue) {
    Util::JsonWriter out(queue_listing_bytes(queue.size()));
    const auto write_key = [&out](std::string_view key) { out.value(key); };
    out.begin_object().key("pending").begin_array();
    queue.visit_free_keys(write_key);
    out.end_array().key("leased").begin_array();
    queue.visit_leased_queued_keys(write_key);
    out.end_array().end_object();
    std::string text = std::move(out).take();
    text += '\n';
    return text;
}

}  // namespace

// While the queue's generation is unchanged, callers share the text in `latest_`. A new text must
// first fit the caller's part, then the whole budget. With a budget of 300 and listings of 100, a
// sole caller holding 200 gets a third, since 200 + 100 fits 300 / 1; were a second caller holding
// one too, its part would be 150 and it would be turned away.
QueueListings::Answer QueueListings::listing(const ActionQueue& queue, std::string_view caller) {
    if (latest_ && latest_generation_ == queue.generation()) return {.text = hand_out(latest_, caller)};
    latest_.reset();  // an outdated text that no answer still sends is freed before the next is built
    const std::size_t needed = queue_listing_bytes(queue.size());
    // Counted only after the reset above, so an old text that nobody holds no longer weighs on the
    // budget.
    const std::size_t held = held_bytes();
    // With nothing held the limits are skipped, so a queue whose listing exceeds the whole budget
    // can still be listed.
    if (held > 0) {
        const std::size_t own = held_bytes(caller);
        const bool within_part = own == 0 || own + needed <= share_of(caller);
        if (!within_part) return {.text = nullptr, .waits_for_budget = false};
        if (held + needed > budget_bytes_) return {.text = nullptr, .waits_for_budget = true};
    }
    auto text = std::make_shared<const std::string>(queue_state_json(queue));
    built_.push_back({.text = text, .bytes = needed});
    latest_ = text;
    latest_generation_ = queue.generation();
    return {.text = hand_out(std::move(text), caller)};
}

// Releases are noticed only here, through expired weak pointers, so every sum of bytes starts with
// this call.
void QueueListings::forget_released() {
    std::erase_if(built_, [](const Built& built) { return built.text.expired(); });
    std::erase_if(held_, [](const Held& held) { return held.holding.expired(); });
}

std::size_t QueueListings::held_bytes() {
    forget_released();
    std::size_t bytes = 0;
    for (const Built& built : built_) bytes += built.bytes;
    return bytes;
}

// Sums what this caller holds. A text held by two callers counts in full for both, but once in the
// total above.
std::size_t QueueListings::held_bytes(std::string_view caller) {
    forget_released();
    std::size_t bytes = 0;
    for (const Held& held : held_) {
        if (held.caller == caller) bytes += held.bytes;
    }
    return bytes;
}

// The set starts with the caller, so the divisor is at least 1.
std::size_t QueueListings::share_of(std::string_view caller) const {
    std::unordered_set<std::string_view> callers{caller};
    for (const Held& held : held_) callers.insert(held.caller);
    return budget_bytes_ / callers.size();
}

// The returned pointer shows the text but owns the `Holding`, so the caller's charge ends when its
// last copy goes. Asking again for a text still held reuses that holding and adds no charge.
std::shared_ptr<const std::string> QueueListings::hand_out(std::shared_ptr<const std::string> text,
                                                           std::string_view caller) {
    forget_released();
    for (const Held& held : held_) {
        if (held.caller != caller || held.text != text.get()) continue;
        if (auto holding = held.holding.lock()) return {holding, holding->text.get()};
    }
    std::size_t bytes = queue_listing_bytes(0);
    for (const Built& built : built_) {
        if (built.text.lock() == text) bytes = built.bytes;
    }
    auto holding = std::make_shared<Holding>(Holding{.text = std::move(text)});
    held_.push_back({.caller = std::string(caller), .text = holding->text.get(), .bytes = bytes, .holding = holding});
    const std::string* shown = holding->text.get();
    return {std::move(holding), shown};
}

}  // namespace Zarn::Build::Registry
