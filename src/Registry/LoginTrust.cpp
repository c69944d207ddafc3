// LoginTrust: device cookies signed with the registry's key, and the addresses accounts logged in from.
#include "Zarn/Build/Registry/LoginTrust.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "Registry/Credentials.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Crypto/Hmac.hpp"
#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Build::Registry {

namespace {

using Limits = LoginTrustLimits;

// A NUL never occurs in a peer address, so no two (account, address) pairs share a key.
std::string pair_key(std::string_view account, std::string_view address) {
    std::string key;
    key.reserve(address.size() + 1 + account.size());
    key.append(address).push_back('\0');
    key.append(account);
    return key;
}

// The account of a pair key: what follows the address and its NUL.
std::string_view account_of(std::string_view key) { return key.substr(key.find('\0') + 1); }

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

}  // namespace

LoginTrust::LoginTrust() : key_(random_key()) {}

std::string LoginTrust::random_key() { return Detail::random_hex(Limits::kKeyHexDigits / 2); }

bool LoginTrust::is_key(std::string_view text) noexcept {
    return text.size() == Limits::kKeyHexDigits &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The expiry comes first and holds only digits, so the account after it needs no escaping.
Result::Result<std::string> LoginTrust::signature(std::string_view account, std::int64_t expiry) const {
    const std::string message = fmt::format("{}\n{}\n{}", kDeviceCookie, expiry, account);
    const auto mac = ZARN_TRY(Crypto::hmac_sha256(bytes_of(key_), bytes_of(message)));
    return Encoding::Hex::encode(std::span<const std::byte>(mac));
}

Result::Result<std::string> LoginTrust::device_cookie(std::string_view account, std::int64_t now) const {
    const std::int64_t expiry = now + Limits::kDeviceSeconds;
    return fmt::format("{}.{}", expiry, ZARN_TRY(signature(account, expiry)));
}

bool LoginTrust::device_proven(std::string_view cookie, std::string_view account, std::int64_t now) const {
    const std::size_t dot = cookie.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = cookie.substr(0, dot);
    std::int64_t expiry = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expiry);
    // Only the form device_cookie writes: no sign, no leading zero, nothing after the number.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.front() == '-' ||
        (digits.size() > 1 && digits.front() == '0'))
        return false;
    if (expiry <= now) return false;
    const auto expected = signature(account, expiry);
    return expected && Util::digest_equal(cookie.substr(dot + 1), *expected);
}

LoginTrust::Holding LoginTrust::holding_of(Accounts::const_iterator account) noexcept {
    return {.count = account->second.size(), .oldest = account->second.begin()->first, .account = account->first};
}

void LoginTrust::file(Accounts::iterator account, std::string_view key, std::int64_t last) {
    if (!account->second.empty()) holdings_.erase(holding_of(account));
    account->second.emplace(last, key);
    by_age_.emplace(last, key);
    holdings_.insert(holding_of(account));
}

void LoginTrust::forget(Accounts::iterator account, ByAge::const_iterator pair) {
    // Copied first, as `pair` dies below; the key it views lives in addresses_ until the last line.
    const auto [last, key] = *pair;
    holdings_.erase(holding_of(account));
    account->second.erase(pair);
    by_age_.erase({last, key});
    if (account->second.empty())
        accounts_.erase(account);
    else
        holdings_.insert(holding_of(account));
    addresses_.erase(addresses_.find(key));
}

void LoginTrust::forget_expired(std::int64_t now) {
    while (!by_age_.empty() && now - by_age_.begin()->first >= Limits::kAddressSeconds) {
        const auto oldest = *by_age_.begin();
        const auto account = accounts_.find(account_of(oldest.second));
        forget(account, account->second.find(oldest));
    }
}

LoginTrust::Accounts::iterator LoginTrust::giving_way_to(std::string_view account) {
    // Counted before its new pair is added, the newcomer holding as many as the most would hold
    // more than any once it is in.
    const auto newcomer = accounts_.find(account);
    if (newcomer != accounts_.end() && newcomer->second.size() >= holdings_.begin()->count) return newcomer;
    return accounts_.find(holdings_.begin()->account);
}

void LoginTrust::remember(std::string_view account, std::string_view address, std::int64_t now) {
    if (address.empty()) return;
    std::string key = pair_key(account, address);
    std::lock_guard hold(mutex_);
    forget_expired(now);
    const auto found = addresses_.find(key);
    if (found != addresses_.end()) {
        // A pair already remembered holds no new room: it is filed anew under its later login.
        if (now <= found->second) return;
        const auto holder = accounts_.find(account);
        forget(holder, holder->second.find({found->second, found->first}));
    } else if (addresses_.size() >= Limits::kMaxAddresses) {
        const auto giving = giving_way_to(account);
        forget(giving, giving->second.begin());
    }
    auto holder = accounts_.find(account);
    if (holder == accounts_.end()) holder = accounts_.emplace(std::string(account), ByAge{}).first;
    file(holder, addresses_.emplace(std::move(key), now).first->first, now);
}

bool LoginTrust::address_proven(std::string_view account, std::string_view address, std::int64_t now) const {
    if (address.empty()) return false;
    std::lock_guard hold(mutex_);
    const auto found = addresses_.find(pair_key(account, address));
    return found != addresses_.end() && now - found->second < Limits::kAddressSeconds;
}

}  // namespace Zarn::Build::Registry
