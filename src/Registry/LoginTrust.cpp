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

void LoginTrust::remember(std::string_view account, std::string_view address, std::int64_t now) {
    if (address.empty()) return;
    std::string key = pair_key(account, address);
    std::lock_guard hold(mutex_);
    auto found = addresses_.find(key);
    if (found == addresses_.end()) {
        found = addresses_.emplace(std::move(key), now).first;
    } else {
        by_age_.erase({found->second, found->first});
        found->second = std::max(found->second, now);
    }
    by_age_.emplace(found->second, found->first);
    forget_oldest(now);
}

bool LoginTrust::address_proven(std::string_view account, std::string_view address, std::int64_t now) const {
    if (address.empty()) return false;
    std::lock_guard hold(mutex_);
    const auto found = addresses_.find(pair_key(account, address));
    return found != addresses_.end() && now - found->second < Limits::kAddressSeconds;
}

void LoginTrust::forget_oldest(std::int64_t now) {
    while (!by_age_.empty() &&
           (addresses_.size() > Limits::kMaxAddresses || now - by_age_.begin()->first >= Limits::kAddressSeconds)) {
        addresses_.erase(addresses_.find(by_age_.begin()->second));
        by_age_.erase(by_age_.begin());
    }
}

}  // namespace Zarn::Build::Registry
