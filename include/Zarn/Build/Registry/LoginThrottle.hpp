// LoginThrottle: the count of failed logins per peer address and per (peer address, user name) that
// refuses password guessing from an address once it has failed too often.
//
//   if (auto wait = throttle.retry_after(name, address, now); wait > 0) { answer 429 with Retry-After: wait }
//   ... check the password ...
//   failed ? throttle.record_failure(name, address, now) : throttle.record_success(name, address);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryRecords.hpp"

namespace Zarn::Build::Registry {

// The limits of the throttle, all in one place.
struct LoginThrottleLimits {
    // Failures for one name from one address within one window after which that pair is refused.
    static constexpr std::uint32_t kMaxFailures = 5;
    // Failures from one address, whatever the names, after which that address is refused: enough for
    // a few people behind one address who mistype, too few to try many names.
    static constexpr std::uint32_t kMaxAddressFailures = 20;
    // The window opens at a key's first failure; a refused key may try again once it has passed.
    static constexpr std::int64_t kWindowSeconds = 900;
    // Keys tracked per kind (addresses, pairs); beyond it a key whose window has passed is forgotten,
    // else the one whose window opened first among those that refuse nobody, else among all.
    static constexpr std::size_t kMaxTrackedKeys = 4096;
};

// Which keys a recorded failure has just brought to their limit.
struct ThrottleStart {
    bool pair = false;
    bool address = false;
    [[nodiscard]] bool any() const noexcept { return pair || address; }
};

// Memory only, like sessions: a restart forgets every count. A name alone is never a key, so failures
// from other addresses never refuse anyone; without an address (no peer) nothing is counted.
class LoginThrottle {
  public:
    // Seconds until `name` may try again from `address`; 0 when neither the pair nor the address is refused.
    [[nodiscard]] std::int64_t retry_after(std::string_view name, std::string_view address, std::int64_t now) const;
    // Counts one failed login against the address and the pair.
    ThrottleStart record_failure(std::string_view name, std::string_view address, std::int64_t now);
    // A successful login: the pair's failures are forgotten (the address keeps its count, so that logging
    // in to one's own account between guesses at others buys nothing).
    void record_success(std::string_view name, std::string_view address);

  private:
    struct Failures {
        std::uint32_t count = 0;
        std::int64_t window_start = 0;
    };
    using Table = MapBy<Failures>;

    [[nodiscard]] static std::string pair_key(std::string_view name, std::string_view address);
    [[nodiscard]] static std::int64_t wait_of(const Table& table, std::string_view key, std::uint32_t limit,
                                              std::int64_t now);
    static bool count_failure(Table& table, std::string_view key, std::uint32_t limit, std::int64_t now);

    Table addresses_;
    Table pairs_;
};

}  // namespace Zarn::Build::Registry
