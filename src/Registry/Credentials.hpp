// Random identifiers, the salted password hash and the forms of minted credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Build/Registry/HttpServer.hpp"
#include "Zarn/Build/Registry/LoginTrust.hpp"
#include "Zarn/Build/Registry/RegistryRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry::Detail {

// The eight characters in front of every API token; nothing parses them, they only let people and
// secret scanners recognise a token.
inline constexpr std::string_view kTokenPrefix = "qel_tok_";
// Seconds a browser session lives after its login.
inline constexpr std::int64_t kSessionSeconds = 86400;
// Bound of names (users) and labels (tokens) that the registry stores.
inline constexpr std::size_t kMaxNameBytes = 256;
// The shortest password a user may be given.
inline constexpr std::size_t kMinPasswordBytes = 6;

// 2n lowercase hex digits from n bytes of the kernel's random source.
[[nodiscard]] std::string random_hex(std::size_t bytes);

// sha256_hex(salt ":" password), then 20000 rounds of sha256_hex(h ":" salt); 64 hex digits.
[[nodiscard]] Result::Result<std::string> derive_password_hash(std::string_view salt, std::string_view password);

// A user record with a fresh salt and the hash of `password`.
[[nodiscard]] Result::Result<UserRecord> make_user(std::string username, std::string_view password, Role role);

// A minted API token: the secret text (shown once) and the record that keeps only its digest.
struct MintedToken {
    std::string token;
    ApiTokenRecord record;
};
// The refusal of a token label longer than kMaxNameBytes ("label must be at most 256 bytes"): a label
// is refused rather than cut, so that no token is stored under a label other than the one given.
// Nothing for a label within the bound.
[[nodiscard]] std::optional<std::string> label_refusal(std::string_view label);
// Refuses (InvalidArgument) a label that label_refusal refuses; stores the label valid UTF-8.
[[nodiscard]] Result::Result<MintedToken> mint_token(std::string username, std::string_view label, SortedSet scopes,
                                                     std::int64_t expires_epoch);

// A browser session: the cookie value (shown once) and the record kept under its digest.
struct MintedSession {
    std::string session_id;
    SessionRecord record;
};
[[nodiscard]] Result::Result<MintedSession> mint_session(std::string username, std::int64_t now);

// The scopes a session carries: those its user's role grants.
[[nodiscard]] SortedSet role_scopes(Role role);

// The Origin rule of changing session requests: an "http://" or "https://" origin whose host equals the
// Host header's (letter case aside) and whose port equals its port, an absent port meaning the
// scheme's default (80 or 443). "null", paths and every other form fail.
[[nodiscard]] bool origin_matches_host(std::string_view origin, std::string_view host);

// Whether the request presents a credential of any kind (a token or a session cookie), valid or not;
// without one, authentication finds an anonymous caller without looking at any table.
[[nodiscard]] bool carries_credentials(const HttpRequest& request);

// The 401 message for a request that presents no credential but an "x-csrf-token": the page sends its
// token with every request while it believes itself signed in, so such a request comes from a page
// whose session cookie is gone (a logout in another tab), which must not be served as anonymous.
// Empty for every other request.
[[nodiscard]] std::string_view claimed_session_refusal(const HttpRequest& request);

// The 401 message for a read by a session whose "x-csrf-token" is present but not `session_csrf_token`:
// such a read comes from a page whose session another tab replaced (a logout, then a login, perhaps as
// someone else), which must not be answered as the new session's. Empty for every other request: a
// read without the header (an asset, a script with the cookie) stays a read of the cookie's session,
// and a change with a wrong token is csrf_passes's to refuse (403).
[[nodiscard]] std::string_view replaced_session_refusal(const HttpRequest& request,
                                                        std::string_view session_csrf_token);
// Whether `request` is a read that names a CSRF token: replaced_session_refusal holds it against its
// session's, in the head check (which keeps each session's token) as in authentication.
[[nodiscard]] bool read_names_csrf_token(const HttpRequest& request);

// How a stored credential stands apart from the clock: what authentication checks after finding it.
struct TokenStanding {
    bool revoked = false;
    std::int64_t expires_epoch = 0;  // 0: never
    bool user_active = false;        // its user exists and is active
};
struct SessionStanding {
    std::int64_t expires_epoch = 0;
    bool user_active = false;
};

// The secret after "Bearer " (the scheme in any letter case, one space after it), or nothing when
// the header is of another form ("unsupported authorization scheme").
[[nodiscard]] std::optional<std::string_view> bearer_secret(std::string_view authorization);
// The 401 message for a presented token, checked in the order revoked, expired, user; null `token`:
// no stored token has its digest. Empty when the token authenticates at `now`.
[[nodiscard]] std::string_view token_refusal(const TokenStanding* token, std::int64_t now);
// The 401 message for a presented session cookie (null `session`: none stored under its digest), or
// empty when the session authenticates at `now`.
[[nodiscard]] std::string_view session_refusal(const SessionStanding* session, std::int64_t now);
// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "qel_session";

// The Origin rule applied to a whole request: true without an "origin" header (clients other than
// browsers send none), else only when it matches the "host" header by origin_matches_host.
[[nodiscard]] bool origin_allowed(const HttpRequest& request);
// Whether a change `request` asks passes the CSRF rule: a token caller always, a session caller
// only with its session's `csrf_token` in "x-csrf-token" and from an allowed origin.
[[nodiscard]] bool csrf_passes(const HttpRequest& request, bool via_session, std::string_view csrf_token);
// The answer to a login that origin_allowed refuses (403 "csrf_failed"), before anything is counted;
// nothing when the login may go on.
[[nodiscard]] std::optional<HttpResponse> login_origin_refusal(const HttpRequest& request);
// The answer to a session's change that origin_allowed refuses (403 "csrf_failed"), which names the
// origin rather than the token as the reason.
[[nodiscard]] HttpResponse foreign_origin_refusal();

// The key a login's user name is counted under: no user has a longer name, so every longer one may
// share a key, which bounds what is kept per name.
[[nodiscard]] std::string_view login_name_key(std::string_view username) noexcept;
// The account a login's body names, under login_name_key ("" for a body that names none).
[[nodiscard]] std::string login_account(const HttpRequest& login);
// That account, and whether the login's sender proved itself for it: a valid device cookie of the
// account, or `address` (the client, as the throttle counts it) one it logged in from lately.
[[nodiscard]] CostlyClaim login_claim(const HttpRequest& login, std::string_view address, const LoginTrust& trust,
                                      std::int64_t now);

}  // namespace Zarn::Build::Registry::Detail
