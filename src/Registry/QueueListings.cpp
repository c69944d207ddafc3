// The rendered listings of the action queue and the budget they share.
#include "Zarn/Build/Registry/QueueListings.hpp"

#include <algorithm>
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

std::shared_ptr<const std::string> QueueListings::listing(const ActionQueue& queue) {
    if (latest_ && latest_generation_ == queue.generation()) return latest_;
    latest_.reset();  // an outdated text that no answer still sends is freed before the next is built
    const std::size_t needed = queue_listing_bytes(queue.size());
    const std::size_t held = held_bytes();
    if (held > 0 && held + needed > budget_bytes_) return nullptr;
    auto text = std::make_shared<const std::string>(queue_state_json(queue));
    built_.push_back({.text = text, .bytes = needed});
    latest_ = text;
    latest_generation_ = queue.generation();
    return text;
}

std::size_t QueueListings::held_bytes() {
    std::erase_if(built_, [](const Built& built) { return built.text.expired(); });
    std::size_t bytes = 0;
    for (const Built& built : built_) bytes += built.bytes;
    return bytes;
}

}  // namespace Zarn::Build::Registry
