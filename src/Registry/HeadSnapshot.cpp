// HeadSnapshot: building and publishing what the head check knows, and the check of a credential.
#include "Registry/HeadSnapshot.hpp"

#include <memory>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Log/Log.hpp"

namespace Zarn::Build::Registry {

namespace Detail {

namespace {

// The entry under `digest`, compared in constant time as authentication compares it; null when none.
template <typename Standing>
const Standing* find_standing(const std::unordered_map<std::string, Standing>& standings, const std::string& digest) {
    const auto found = standings.find(digest);
    if (found == standings.end() || !Util::digest_equal(found->first, digest)) return nullptr;
    return &found->second;
}

}  // namespace

CredentialCheck check_credential(const HeadSnapshot& known, const HttpRequest& head, std::int64_t now) {
    using Outcome = CredentialCheck::Outcome;
    const auto judged = [](std::string_view refusal) {
        return refusal.empty() ? CredentialCheck{.outcome = Outcome::Authenticates, .refusal = {}}
                               : CredentialCheck{.outcome = Outcome::Refused, .refusal = refusal};
    };
    // The same order as authentication: a token presented is the only credential looked at.
    if (const auto authorization = head.header("authorization")) {
        const auto secret = bearer_secret(*authorization);
        if (!secret) return judged("unsupported authorization scheme");
        const auto digest = Util::sha256_hex_checked(*secret);
        if (!digest) return {.outcome = Outcome::Unknown, .refusal = {}};
        return judged(token_refusal(find_standing(known.tokens, *digest), now));
    }
    if (const auto cookie = head.cookie(kSessionCookie)) {
        const auto digest = Util::sha256_hex_checked(*cookie);
        if (!digest) return {.outcome = Outcome::Unknown, .refusal = {}};
        return judged(session_refusal(find_standing(known.sessions, *digest), now));
    }
    if (const std::string_view refusal = claimed_session_refusal(head); !refusal.empty()) return judged(refusal);
    return {};
}

void PublishedSnapshot::publish(std::shared_ptr<const HeadSnapshot> snapshot) noexcept {
    std::lock_guard hold(mutex_);
    current_.swap(snapshot);
    // The old snapshot is freed after the lock is released, as `snapshot` leaves scope.
}

std::shared_ptr<const HeadSnapshot> PublishedSnapshot::load() const noexcept {
    std::lock_guard hold(mutex_);
    return current_;
}

}  // namespace Detail

void RegistryService::publish_head_snapshot_locked() {
    auto known = std::make_shared<Detail::HeadSnapshot>();
    known->tokens.reserve(tokens.size());
    // In token-id order, so that of two tokens with one digest the first stays, as authentication finds it.
    for (const auto& [token_id, token] : tokens)
        known->tokens.try_emplace(token.token_sha256, token_standing_locked(token));
    known->sessions.reserve(sessions.size());
    for (const auto& [digest, session] : sessions) known->sessions.emplace(digest, session_standing_locked(session));
    for (const auto& [name, package] : packages) known->packages.insert(known->packages.end(), name);
    head_snapshot_->publish(std::move(known));
}

void RegistryService::republish_head_snapshot_locked() noexcept {
    try {
        publish_head_snapshot_locked();
    } catch (const std::exception& error) {
        Log::log(Log::Level::Error, "Registry", "RegistryService: head snapshot not published: {}", error.what());
    }
}

}  // namespace Zarn::Build::Registry
