// LoginThrottle: the count of failed logins per user name and per peer address that refuses password
// guessing once a key has failed too often.
//
//   if (auto wait = throttle.retry_after(name, address, now); wait > 0) { answer 429 with Retry-After: wait }
//   ... check the password ...
//   failed ? throttle.record_failure(name, address, now) : throttle.clear_name(name);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryRecords.hpp"

namespace Zarn::Build::Registry {

// The limits of the throttle, all in one place.
struct LoginThrottleLimits {
    // Failures of one key within one window after which that key is refused.
    static constexpr std::uint32_t kMaxFailures = 5;
    // The window opens at a key's first failure; a refused key may try again once it has passed.
    static constexpr std::int64_t kWindowSeconds = 900;
    // Keys tracked per kind (names, addresses); beyond it the key whose window opened first is forgotten.
    static constexpr std::size_t kMaxTrackedKeys = 4096;
};

// Which keys a recorded failure has just brought to the limit.
struct ThrottleStart {
    bool name = false;
    bool address = false;
    [[nodiscard]] bool any() const noexcept { return name || address; }
};

// Memory only, like sessions: a restart forgets every count. An empty name or address is no key.
class LoginThrottle {
  public:
    // Seconds until both `name` and `address` may try again; 0 when neither is refused.
    [[nodiscard]] std::int64_t retry_after(std::string_view name, std::string_view address, std::int64_t now) const;
    // Counts one failed login against the name and the address.
    ThrottleStart record_failure(std::string_view name, std::string_view address, std::int64_t now);
    // A successful login: the name's failures are forgotten (the address keeps its count).
    void clear_name(std::string_view name);

  private:
    struct Failures {
        std::uint32_t count = 0;
        std::int64_t window_start = 0;
    };
    using Table = MapBy<Failures>;

    [[nodiscard]] static std::int64_t wait_of(const Table& table, std::string_view key, std::int64_t now);
    static bool count_failure(Table& table, std::string_view key, std::int64_t now);

    Table names_;
    Table addresses_;
};

}  // namespace Zarn::Build::Registry
