// The failed-login throttle: a fixed window per key, opened by the key's first failure.
#include "Zarn/Build/Registry/LoginThrottle.hpp"

#include <algorithm>
#include <utility>

namespace Zarn::Build::Registry {

namespace {

using Limits = LoginThrottleLimits;

bool window_passed(std::int64_t window_start, std::int64_t now) noexcept {
    return now - window_start >= Limits::kWindowSeconds;
}

}  // namespace

// A NUL never occurs in a peer address, so no two (address, name) pairs share a key.
std::string LoginThrottle::pair_key(std::string_view name, std::string_view address) {
    std::string key;
    key.reserve(address.size() + 1 + name.size());
    key.append(address).push_back('\0');
    key.append(name);
    return key;
}

std::int64_t LoginThrottle::wait_of(const Table& table, std::string_view key, std::uint32_t limit, std::int64_t now) {
    const auto found = table.find(key);
    if (found == table.end() || found->second.count < limit) return 0;
    if (window_passed(found->second.window_start, now)) return 0;
    return found->second.window_start + Limits::kWindowSeconds - now;
}

std::int64_t LoginThrottle::retry_after(std::string_view name, std::string_view address, std::int64_t now) const {
    if (address.empty()) return 0;
    return std::max(wait_of(pairs_, pair_key(name, address), Limits::kMaxFailures, now),
                    wait_of(addresses_, address, Limits::kMaxAddressFailures, now));
}

// True when this failure is the one that reaches `limit`.
bool LoginThrottle::count_failure(Table& table, std::string_view key, std::uint32_t limit, std::int64_t now) {
    auto found = table.find(key);
    if (found == table.end()) {
        if (table.size() >= Limits::kMaxTrackedKeys) {
            // Passed windows go first. When every window is still open, a key that refuses nobody goes
            // before one that does, so that failures from elsewhere cannot set a refused key free; among
            // those, the one whose window opened first.
            std::erase_if(table, [now](const auto& entry) { return window_passed(entry.second.window_start, now); });
            if (table.size() >= Limits::kMaxTrackedKeys) {
                table.erase(std::ranges::min_element(table, {}, [limit](const auto& entry) {
                    return std::pair(entry.second.count >= limit, entry.second.window_start);
                }));
            }
        }
        found = table.emplace(std::string(key), Failures{.count = 0, .window_start = now}).first;
    } else if (window_passed(found->second.window_start, now)) {
        found->second = Failures{.count = 0, .window_start = now};
    }
    ++found->second.count;
    return found->second.count == limit;
}

ThrottleStart LoginThrottle::record_failure(std::string_view name, std::string_view address, std::int64_t now) {
    if (address.empty()) return {};
    return ThrottleStart{.pair = count_failure(pairs_, pair_key(name, address), Limits::kMaxFailures, now),
                         .address = count_failure(addresses_, address, Limits::kMaxAddressFailures, now)};
}

void LoginThrottle::record_success(std::string_view name, std::string_view address) {
    if (const auto found = pairs_.find(pair_key(name, address)); found != pairs_.end()) pairs_.erase(found);
}

}  // namespace Zarn::Build::Registry
