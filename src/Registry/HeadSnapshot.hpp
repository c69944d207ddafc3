// HeadSnapshot: what the I/O thread knows of the registry's tables when it checks a request's head:
// how every stored credential stands and which packages exist, as of the last change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "Registry/Credentials.hpp"
#include "Registry/SharedMap.hpp"
#include "Zarn/Build/Registry/HttpMessage.hpp"

namespace Zarn::Build::Registry::Detail {

// How a stored token stands apart from its user: of tokens sharing one digest, the one
// authentication finds (the first in token-id order).
struct HeadToken {
    bool revoked = false;
    std::int64_t expires_epoch = 0;  // 0: never
    std::string username;
    SortedSet scopes;
};
struct HeadSession {
    std::int64_t expires_epoch = 0;
    std::string username;
    std::string csrf_token;
};
struct HeadUser {
    bool active = false;
    Role role = Role::Reader;
};

// Never changed once published. Every locked section of the service that may change users, tokens,
// sessions or packages publishes a new one as it ends (see LockedChange), before its answer leaves,
// so that a credential or package a client has been told of is always in it; one it has not yet been
// told of may be missing or stale. A new one shares every table that did not change with the one
// before, and of a table that did, every entry that did not: publishing costs what changed.
struct HeadSnapshot {
    // Keyed by the SHA-256 of the secret, as the service keys them.
    SharedMap<HeadToken> tokens;
    SharedMap<HeadSession> sessions;
    SharedMap<HeadUser> users;
    SharedMap<std::monostate> packages;  // the names of the packages
};

// What the head check knows of the credential a head presents.
struct CredentialCheck {
    enum class Outcome : std::uint8_t {
        None,           // no credential: an anonymous caller
        Authenticates,  // a known caller, of `role` and `scopes`
        Refused,        // `refusal` is the 401 message authentication gives it
        Unknown,        // a failing hash, which the handler answers 500
    };
    Outcome outcome = Outcome::None;
    std::string_view refusal;
    // Of a caller that authenticates, what authentication would find; views into the snapshot.
    Role role = Role::Reader;
    const SortedSet* scopes = nullptr;
    bool via_session = false;
    std::string_view csrf_token;
    std::string_view username;
};

// How the credential the head presents stands in `known` at `now`, checked as authentication checks it.
[[nodiscard]] CredentialCheck check_credential(const HeadSnapshot& known, const HttpRequest& head, std::int64_t now);

// The snapshot that the I/O thread reads: replaced whole under the service mutex, read without it.
// Never null: until the service first publishes, an empty one, as a new service's tables are (a
// credential it does not hold is refused, and no caller is taken for known).
class PublishedSnapshot {
  public:
    PublishedSnapshot();
    void publish(std::shared_ptr<const HeadSnapshot> snapshot) noexcept;
    [[nodiscard]] std::shared_ptr<const HeadSnapshot> load() const noexcept;
    // False until the first publish(), which must then bring every table in.
    [[nodiscard]] bool published() const noexcept;

  private:
    mutable std::mutex mutex_;  // held only to copy or swap the pointer
    std::shared_ptr<const HeadSnapshot> current_;
    bool published_ = false;
};

}  // namespace Zarn::Build::Registry::Detail
