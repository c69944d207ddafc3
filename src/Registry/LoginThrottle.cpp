// The failed-login throttle: a fixed window per key, opened by the key's first failure.
#include "Zarn/Build/Registry/LoginThrottle.hpp"

#include <algorithm>

namespace Zarn::Build::Registry {

namespace {

using Limits = LoginThrottleLimits;

bool window_passed(std::int64_t window_start, std::int64_t now) noexcept {
    return now - window_start >= Limits::kWindowSeconds;
}

}  // namespace

std::int64_t LoginThrottle::wait_of(const Table& table, std::string_view key, std::int64_t now) {
    if (key.empty()) return 0;
    const auto found = table.find(key);
    if (found == table.end() || found->second.count < Limits::kMaxFailures) return 0;
    if (window_passed(found->second.window_start, now)) return 0;
    return found->second.window_start + Limits::kWindowSeconds - now;
}

std::int64_t LoginThrottle::retry_after(std::string_view name, std::string_view address, std::int64_t now) const {
    return std::max(wait_of(names_, name, now), wait_of(addresses_, address, now));
}

// True when this failure is the one that reaches the limit.
bool LoginThrottle::count_failure(Table& table, std::string_view key, std::int64_t now) {
    if (key.empty()) return false;
    auto found = table.find(key);
    if (found == table.end()) {
        if (table.size() >= Limits::kMaxTrackedKeys) {
            // Passed windows go first; when every window is still open, the oldest one does.
            std::erase_if(table, [now](const auto& entry) { return window_passed(entry.second.window_start, now); });
            if (table.size() >= Limits::kMaxTrackedKeys) {
                table.erase(
                    std::ranges::min_element(table, {}, [](const auto& entry) { return entry.second.window_start; }));
            }
        }
        found = table.emplace(std::string(key), Failures{.count = 0, .window_start = now}).first;
    } else if (window_passed(found->second.window_start, now)) {
        found->second = Failures{.count = 0, .window_start = now};
    }
    ++found->second.count;
    return found->second.count == Limits::kMaxFailures;
}

ThrottleStart LoginThrottle::record_failure(std::string_view name, std::string_view address, std::int64_t now) {
    return ThrottleStart{.name = count_failure(names_, name, now), .address = count_failure(addresses_, address, now)};
}

void LoginThrottle::clear_name(std::string_view name) {
    if (const auto found = names_.find(name); found != names_.end()) names_.erase(found);
}

}  // namespace Zarn::Build::Registry
