// LoginTrust: which login senders have proven themselves for the account they name, before the
// password is checked: a device that a login to the account set a signed cookie on, or an address
// the account logged in from lately. It only orders logins (the costly queue's proven lane): a login
// still needs its password and is still counted by the throttle.
//
//   before the check:  proven = trust.device_proven(cookie, account, now) ||
//                               trust.address_proven(account, address, now);
//   on a success:      trust.remember(account, address, now);
//                      Set-Cookie: qel_device=<trust.device_cookie(account, now)>
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry {

// The bounds of what proves a sender, all in one place.
struct LoginTrustLimits {
    // A device cookie proves its device for this long after the login that set it; every login
    // sets a new one.
    static constexpr std::int64_t kDeviceSeconds = 30 * 86400;
    // An address proves itself for an account this long after the account's last login from it.
    static constexpr std::int64_t kAddressSeconds = 7 * 86400;
    // (account, address) pairs remembered; past it, the one whose last login is oldest is forgotten.
    static constexpr std::size_t kMaxAddresses = 4096;
    // The key that signs device cookies (HMAC-SHA256): 32 random bytes, in hex.
    static constexpr std::size_t kKeyHexDigits = 64;
};

// The device cookie's name. It is sent with logins only (its path is the login's).
inline constexpr std::string_view kDeviceCookie = "qel_device";

// Its key and the cookies it signs are checked from the I/O thread and the login workers at once:
// the key is set before serving, the table of addresses under a mutex of its own.
class LoginTrust {
  public:
    // Signs with a random key until use_key sets another.
    LoginTrust();

    // Signs and checks device cookies with `key` from now on, so that cookies signed with the one
    // before prove nothing. Called before serving: it is not synchronised.
    void use_key(std::string key) noexcept { key_ = std::move(key); }
    // A new key: kKeyHexDigits lowercase hex digits from the kernel's random source.
    [[nodiscard]] static std::string random_key();
    // Whether `text` has the form of a key.
    [[nodiscard]] static bool is_key(std::string_view text) noexcept;

    // The value of a device cookie for `account` (a login's account, as login_name_key gives it),
    // valid until `now` + kDeviceSeconds: "<expiry in epoch seconds>.<HMAC-SHA256 of the account and
    // the expiry, 64 hex digits>". The account is not in it: the login that sends it names that.
    [[nodiscard]] Result::Result<std::string> device_cookie(std::string_view account, std::int64_t now) const;
    // Whether `cookie` is a device cookie of `account` that has not expired at `now`.
    [[nodiscard]] bool device_proven(std::string_view cookie, std::string_view account, std::int64_t now) const;

    // A login to `account` from `address` succeeded (an empty address is not remembered).
    void remember(std::string_view account, std::string_view address, std::int64_t now);
    // Whether `account` logged in from `address` within kAddressSeconds before `now`.
    [[nodiscard]] bool address_proven(std::string_view account, std::string_view address, std::int64_t now) const;

  private:
    [[nodiscard]] Result::Result<std::string> signature(std::string_view account, std::int64_t expiry) const;
    // Forgets the oldest pairs while they are too old or too many.
    void forget_oldest(std::int64_t now);

    std::string key_;
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t, std::less<>> addresses_;  // pair key -> its last successful login
    std::set<std::pair<std::int64_t, std::string_view>> by_age_;  // the same, oldest first
};

}  // namespace Zarn::Build::Registry
