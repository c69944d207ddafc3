// HeadSnapshot: what the I/O thread knows of the registry's tables when it checks a request's head:
// how every stored credential stands and which packages exist, as of the last change.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Registry/Credentials.hpp"
#include "Zarn/Build/Registry/HttpMessage.hpp"

namespace Zarn::Build::Registry::Detail {

// Never changed once published. The service publishes a new one after every change of users, tokens,
// sessions or packages, before the answer of that change leaves, so that a credential or package a
// client has been told of is always in it; one it has not yet been told of may be missing or stale.
struct HeadSnapshot {
    // Keyed by the SHA-256 of the secret, as the service keys them; of tokens sharing one digest, the
    // one authentication finds (the first in token-id order).
    std::unordered_map<std::string, TokenStanding> tokens;
    std::unordered_map<std::string, SessionStanding> sessions;
    std::set<std::string, std::less<>> packages;
};

// The 401 message that authentication would give the credential the head presents, with `known` as
// it stands at `now`; empty when it authenticates, when none is presented, or when the head check
// cannot tell (a failing hash, which the handler answers 500).
[[nodiscard]] std::string_view credential_refusal(const HeadSnapshot& known, const HttpRequest& head, std::int64_t now);

}  // namespace Zarn::Build::Registry::Detail
