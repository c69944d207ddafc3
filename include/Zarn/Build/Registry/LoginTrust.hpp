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
    // (account, address) pairs remembered. A new pair in a full table takes the place of the oldest
    // pair of the account holding most, the new pair counted to its account (of equals, the one
    // whose oldest pair is oldest gives): an account logging in from ever new addresses forgets its
    // own, never the few of others.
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
    // Pairs by their last successful login, oldest first; the views are keys of addresses_, whose
    // nodes never move.
    using ByAge = std::set<std::pair<std::int64_t, std::string_view>>;
    // Each account's pairs, oldest first.
    using Accounts = std::map<std::string, ByAge, std::less<>>;
    // An account in the order of its claim on the table's room: most pairs first, then oldest first.
    struct Holding {
        std::size_t count = 0;
        std::int64_t oldest = 0;
        std::string_view account;  // a key of accounts_
        bool operator<(const Holding& other) const noexcept {
            if (count != other.count) return count > other.count;
            if (oldest != other.oldest) return oldest < other.oldest;
            return account < other.account;
        }
    };

    [[nodiscard]] Result::Result<std::string> signature(std::string_view account, std::int64_t expiry) const;
    static Holding holding_of(Accounts::const_iterator account) noexcept;
    // Files the pair `key` of `account` under `last`, the pair not yet in the indexes.
    void file(Accounts::iterator account, std::string_view key, std::int64_t last);
    // Takes the pair out of every index and forgets it.
    void forget(Accounts::iterator account, ByAge::const_iterator pair);
    // Forgets the pairs whose last login is kAddressSeconds or more before `now`.
    void forget_expired(std::int64_t now);
    // The account that forgets its oldest pair to make room, in a full table, for a new one of `account`.
    Accounts::iterator giving_way_to(std::string_view account);

    std::string key_;
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t, std::less<>> addresses_;  // pair key -> its last successful login
    ByAge by_age_;                                                // the same, oldest first
    Accounts accounts_;
    std::set<Holding> holdings_;
};

}  // namespace Zarn::Build::Registry
