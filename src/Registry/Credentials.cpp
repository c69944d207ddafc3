// Credentials: random identifiers, password hashing, minting, authentication and the CSRF check.
#include "Registry/Credentials.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/LockedChange.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace Detail {

namespace {

// Mints, stores and checks the registry's credentials: salted password hashes, API tokens and
// browser sessions. Minting draws each secret from random_hex and puts its SHA-256 digest in the
// record, so authenticate_locked hashes what a request presents and looks that digest up. The
// record found is reduced to a standing, which token_refusal or session_refusal turns into a
// message, an empty one meaning accepted. The origin and CSRF helpers judge whether a browser's
// request comes from the registry's own page. create_user and create_token change the tables in
// memory, then save, and undo the change when nothing was saved.
constexpr int kPasswordRounds = 20000;
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kBearerPrefixLower = "bearer ";

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal
// (EINTR); each pass asks for the remainder alone. It returns only with the buffer full, so
// callers have no error to handle.
void fill_random(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(out + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // Secrets must never come from a predictable source; without kernel randomness the
            // registry cannot mint credentials safely, so it stops rather than guess.
            std::abort();
        }
    }
}

// Empty text fails, as all_of alone would accept it; this is what makes split_authority refuse
// "host:" with nothing after the colon.
bool all_decimal_digits(std::string_view text) noexcept {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    fill_random(buffer.data(), buffer.size());
    return Zarn::Encoding::Hex::encode(std::span<const unsigned char>(buffer));
}

// A change to the round count, the separator or the order of the parts gives every password
// another hash, so hashes already stored would no longer match.
Result::Result<std::string> derive_password_hash(std::string_view salt, std::string_view password) {
    std::string input;
    // The 80 spare bytes cover the rounds as well: with a 32-digit salt each round needs 64 + 1 +
    // 32 = 97 bytes, and at least 112 are reserved, so the loop reuses one buffer.
    input.reserve(salt.size() + password.size() + 80);
    input.append(salt).append(":").append(password);
    std::string hash = ZARN_TRY(Util::sha256_hex_checked(input));
    for (int round = 0; round < kPasswordRounds; ++round) {
        // The salt goes into every round, not just the first, and the previous hash is overwritten
        // rather than appended to, so the input keeps its length.
        input.assign(hash).append(":").append(salt);
        hash = ZARN_TRY(Util::sha256_hex_checked(input));
    }
    return hash;
}

// Checks neither the name nor the password's length; create_user does so before calling. The 16
// random bytes become a salt of 32 hex digits, and the hash is computed from that text, not from
// the raw bytes.
Result::Result<UserRecord> make_user(std::string username, std::string_view password, Role role) {
    UserRecord user{
        .username = std::move(username), .role = role, .salt = random_hex(16), .password_hash = {}, .active = true};
    user.password_hash = ZARN_TRY(derive_password_hash(user.salt, password));
    return user;
}

std::optional<std::string> label_refusal(std::string_view label) {
    // The bound counts bytes, not characters: 256 bytes pass, while 100 characters of three bytes
    // each (300) are refused.
    if (label.size() <= kMaxNameBytes) return std::nullopt;
    return fmt::format("label must be at most {} bytes", kMaxNameBytes);
}

// Stores nothing itself: the caller files the record and hands out the text. Whether the user
// exists and whether the scopes suit its role is not checked here.
Result::Result<MintedToken> mint_token(std::string username, std::string_view label, SortedSet scopes,
                                       std::int64_t expires_epoch) {
    if (auto refusal = label_refusal(label)) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::InvalidArgument, *refusal));
    }
    MintedToken minted;
    // The prefix and 48 hex digits make 56 characters. The digest below covers the prefix too,
    // matching authenticate_locked, which hashes everything after "Bearer ".
    minted.token = std::string(kTokenPrefix) + random_hex(24);
    minted.record = ApiTokenRecord{
        .token_id = "tok_" + random_hex(8),
        .username = std::move(username),
        // Within the bound already; only text that is not UTF-8 (never from JSON) is mended, and
        // kept within the bound by the cut.
        .label = Util::safe_utf8(label, kMaxNameBytes),
        .token_sha256 = ZARN_TRY(Util::sha256_hex_checked(minted.token)),
        .scopes = std::move(scopes),
        .expires_epoch = expires_epoch,
        .revoked = false,
    };
    return minted;
}

// The session id and the CSRF token are drawn separately, so knowing one tells nothing of the
// other. The id is kept as a digest, but the CSRF token as plain text, since later requests are
// compared with it and the Principal carries it.
Result::Result<MintedSession> mint_session(std::string username, std::int64_t now) {
    MintedSession minted;
    minted.session_id = random_hex(24);
    minted.record = SessionRecord{
        .session_sha256 = ZARN_TRY(Util::sha256_hex_checked(minted.session_id)),
        .username = std::move(username),
        .csrf_token = random_hex(24),
        .expires_epoch = now + kSessionSeconds,
    };
    return minted;
}

// The scopes build on each other: an Admin gets "read", "publish" and "admin", a Publisher the
// first two, and any other role just "read".
SortedSet role_scopes(Role role) {
    SortedSet scopes{"read"};
    if (role == Role::Publisher || role == Role::Admin) scopes.insert("publish");
    if (role == Role::Admin) scopes.insert("admin");
    return scopes;
}

namespace {

struct Authority {
    std::string host;  // lower-cased; an IPv6 address keeps its brackets
    std::string port;  // empty when none was written
};

// "host[:port]" split at the port's colon; none for an empty host or a port that is not all digits.
std::optional<Authority> split_authority(std::string_view text) {
    // The last colon is the port's unless a closing bracket follows it. "[::1]:8080" splits into
    // "[::1]" and "8080", while in "[::1]" the last colon lies inside the brackets, so the whole
    // text is the host.
    std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(']', colon) != std::string_view::npos)
        colon = std::string_view::npos;
    Authority authority{.host = Str::to_lower_ascii(text.substr(0, colon)), .port = {}};
    if (colon != std::string_view::npos) {
        authority.port = std::string(text.substr(colon + 1));
        if (!all_decimal_digits(authority.port)) return std::nullopt;
    }
    // These characters would mean a path, query, fragment or user part, none of which belongs in a
    // bare host; "example.com/x" is refused here, "example.com:80/x" already by its port.
    if (authority.host.empty() || authority.host.find_first_of("/?#@") != std::string::npos) return std::nullopt;
    return authority;
}

}  // namespace

bool origin_matches_host(std::string_view origin, std::string_view host) {
    std::string_view default_port;
    if (origin.starts_with("http://")) {
        default_port = "80";
        origin.remove_prefix(7);
    } else if (origin.starts_with("https://")) {
        default_port = "443";
        origin.remove_prefix(8);
    } else {
        return false;  // "null", other schemes, nonsense
    }
    const auto from = split_authority(origin);
    const auto to = split_authority(host);
    if (!from || !to || from->host != to->host) return false;
    // The Host line names the port only when it is not the default, as browsers write it.
    const std::string_view origin_port = from->port.empty() ? default_port : std::string_view(from->port);
    const std::string_view host_port = to->port.empty() ? default_port : std::string_view(to->port);
    // Ports are compared as text, so "080" does not equal "80".
    return origin_port == host_port;
}

bool origin_allowed(const HttpRequest& request) {
    const auto origin = request.header("origin");
    if (!origin) return true;
    const auto host = request.header("host");
    // A request with an origin but no host header is refused, as there is nothing to match the
    // origin against.
    return host && origin_matches_host(*origin, *host);
}

std::optional<HttpResponse> login_origin_refusal(const HttpRequest& request) {
    if (origin_allowed(request)) return std::nullopt;
    return api_error(ApiError::CsrfFailed, "login from another origin refused");
}

HttpResponse foreign_origin_refusal() { return api_error(ApiError::CsrfFailed, "change from another origin refused"); }

// Like the other refusals returned as a string_view, this points to a literal, so the result
// outlives the request; empty means no refusal.
std::string_view claimed_session_refusal(const HttpRequest& request) {
    if (carries_credentials(request) || !request.header("x-csrf-token")) return {};
    return "session expired or invalid";
}

bool read_names_csrf_token(const HttpRequest& request) {
    return request.method == "GET" && request.header("x-csrf-token").has_value();
}

std::string_view replaced_session_refusal(const HttpRequest& request, std::string_view session_csrf_token) {
    if (!read_names_csrf_token(request)) return {};
    // The header can be dereferenced because read_names_csrf_token has just found it present; keep
    // that check first.
    if (Util::digest_equal(*request.header("x-csrf-token"), session_csrf_token)) return {};
    return "CSRF token is not this session's";
}

bool carries_credentials(const HttpRequest& request) {
    return request.header("authorization").has_value() || request.cookie(kSessionCookie).has_value();
}

namespace {

// The last valid second is expires_epoch itself: with 1000, a credential still counts at 1000 and
// is expired at 1001. Zero or a negative value never expires.
bool is_expired(std::int64_t expires_epoch, std::int64_t now) noexcept {
    return expires_epoch > 0 && expires_epoch < now;
}

}  // namespace

// The result is a view into `authorization`, so the header's text must outlive it. "BEARER abc"
// gives "abc"; "Bearer " with nothing after it gives an empty secret rather than none, which is
// then looked up like any other.
std::optional<std::string_view> bearer_secret(std::string_view authorization) {
    // The scheme name is case-insensitive (RFC 9110), the single space after it is not optional.
    const std::string_view scheme = authorization.substr(0, kBearerPrefix.size());
    if (authorization.size() <= 6 || Str::to_lower_ascii(scheme) != kBearerPrefixLower) return std::nullopt;
    return authorization.substr(kBearerPrefix.size());
}

// One byte more than the bound is kept so that an overlong name cannot share a key with a real
// user: a 256-byte name keeps its own key, while a 300-byte one is cut to 257 bytes, a length no
// user's name has.
std::string_view login_name_key(std::string_view username) noexcept { return username.substr(0, kMaxNameBytes + 1); }

std::string login_account(const HttpRequest& login) {
    // Read on the I/O thread: a body longer than any login's is not parsed, and names no account.
    if (login.body.size() > RegistryService::kSmallBodyBytes) return {};
    const auto body = parse_json_object(login.body);
    if (!body) return {};
    // Copied into a string within this expression, because login_name_key returns just a view of
    // the text passed to it.
    return std::string(login_name_key(json_member_text(*body, "username")));
}

// Checks no password: it tells who the login claims to be and whether its sender is known for that
// account.
CostlyClaim login_claim(const HttpRequest& login, std::string_view address, const LoginTrust& trust, std::int64_t now) {
    CostlyClaim claim{.account = login_account(login), .proven = false};
    const auto cookie = login.cookie(kDeviceCookie);
    // Both proofs are asked for the account the body names, so a device proven for one user does
    // not count for another. The address is consulted only when the cookie is absent or proves
    // nothing.
    claim.proven = (cookie && trust.device_proven(*cookie, claim.account, now)) ||
                   trust.address_proven(claim.account, address, now);
    return claim;
}

bool csrf_passes(const HttpRequest& request, bool via_session, std::string_view csrf_token) {
    // A browser does not attach a bearer token by itself as it does a cookie, so another site's
    // page cannot make it send one, and a token caller needs no CSRF proof.
    if (!via_session) return true;
    const auto presented = request.header("x-csrf-token");
    if (!presented || !Util::digest_equal(*presented, csrf_token)) return false;
    // A browser names the page that sent the request: it must be this registry's own page, which is
    // served from the very host and port the request went to.
    return origin_allowed(request);
}

// The null test must come first, as the later ones read through the pointer.
std::string_view token_refusal(const TokenStanding* token, std::int64_t now) {
    if (token == nullptr) return "invalid bearer token";
    if (token->revoked) return "token has been revoked";
    if (is_expired(token->expires_epoch, now)) return "token has expired";
    if (!token->user_active) return "token user is inactive";
    return {};
}

std::string_view session_refusal(const SessionStanding* session, std::int64_t now) {
    // An unknown and an expired session get the same message, so the answer does not tell whether
    // the cookie ever named a session.
    if (session == nullptr || is_expired(session->expires_epoch, now)) return "session expired or invalid";
    if (!session->user_active) return "session user is inactive";
    return {};
}

}  // namespace Detail

namespace {

// A user missing from the table counts as inactive. authenticate_locked relies on this: a
// credential that passes its refusal check has a user that can be looked up without testing for
// end().
bool is_active_user(const TrackedMap<UserRecord>& users, std::string_view username) {
    const auto user = users.find(username);
    return user != users.end() && user->second.active;
}

}  // namespace

Detail::TokenStanding RegistryService::token_standing_locked(const ApiTokenRecord& token) const {
    return {.revoked = token.revoked,
            .expires_epoch = token.expires_epoch,
            .user_active = is_active_user(users, token.username)};
}

Detail::SessionStanding RegistryService::session_standing_locked(const SessionRecord& session) const {
    return {.expires_epoch = session.expires_epoch, .user_active = is_active_user(users, session.username)};
}

// There are four results: a failure when hashing fails, a Principal when a credential is accepted,
// no Principal with `error` set when one is refused, and no Principal with `error` empty for an
// anonymous caller. Callers must read `error` to tell the last two apart.
Result::Result<std::optional<RegistryService::Principal>> RegistryService::authenticate_locked(
    const HttpRequest& request, std::string& error) {
    const std::int64_t now = now_epoch_seconds();

    if (const auto authorization = request.header("authorization")) {
        // The session cookie is never consulted once a token was presented.
        const auto secret = Detail::bearer_secret(*authorization);
        if (!secret) {
            error = "unsupported authorization scheme";
            return std::nullopt;
        }
        const std::string digest = ZARN_TRY(Util::sha256_hex_checked(*secret));
        // The index finds the one candidate by the digest, which reveals nothing about any stored
        // secret; the candidate is still compared in constant time before it counts.
        const ApiTokenRecord* token = tokens.find_by_digest(digest);
        if (token != nullptr && !Util::digest_equal(token->token_sha256, digest)) token = nullptr;
        const std::optional<Detail::TokenStanding> standing =
            token == nullptr ? std::nullopt : std::optional(token_standing_locked(*token));
        // A missing token is passed as null, so unknown, revoked, expired and inactive all leave
        // through this one exit, and `token` is not null below it.
        if (const std::string_view refusal = Detail::token_refusal(standing ? &*standing : nullptr, now);
            !refusal.empty()) {
            error = refusal;
            return std::nullopt;
        }
        // Found without a test for end(): token_refusal has just returned empty, which requires
        // user_active and so an existing user.
        const UserRecord& user = users.find(token->username)->second;
        // A token carries the scopes stored with it, whereas a session below takes those of its
        // user's current role, so a change of role reaches open sessions at their next request but
        // not tokens.
        return Principal{.username = user.username,
                         .role = user.role,
                         .scopes = token->scopes,
                         .via_session = false,
                         .csrf_token = {}};
    }

    if (const auto cookie = request.cookie(Detail::kSessionCookie)) {
        // Sessions are keyed by the digest of the cookie, so the cookie's own text is never looked
        // up or stored.
        const std::string key = ZARN_TRY(Util::sha256_hex_checked(*cookie));
        const auto session = sessions.find(key);
        const std::optional<Detail::SessionStanding> standing =
            session == sessions.end() ? std::nullopt : std::optional(session_standing_locked(session->second));
        if (const std::string_view refusal = Detail::session_refusal(standing ? &*standing : nullptr, now);
            !refusal.empty()) {
            error = refusal;
            return std::nullopt;
        }
        // Must follow session_refusal, which has turned away a session that was not found; before
        // it, `session` could be end() and reading its CSRF token would be invalid.
        if (const std::string_view refusal = Detail::replaced_session_refusal(request, session->second.csrf_token);
            !refusal.empty()) {
            error = refusal;
            return std::nullopt;
        }
        const UserRecord& user = users.find(session->second.username)->second;
        return Principal{.username = user.username,
                         .role = user.role,
                         .scopes = Detail::role_scopes(user.role),
                         .via_session = true,
                         .csrf_token = session->second.csrf_token};
    }
    // Reached when the request has neither an authorization header nor a session cookie; the
    // message stays empty, meaning anonymous, unless an "x-csrf-token" shows that the page
    // believes itself signed in.
    error = Detail::claimed_session_refusal(request);
    return std::nullopt;
}

Result::Result<void> RegistryService::create_user(std::string username, std::string password, Role role) {
    // Lives until the function returns, so the checks, the insert, the audit entry and the save or
    // its undoing all fall within one change.
    const Detail::LockedChange changing(*this);
    // Comes before any table is touched, so a failure here leaves nothing to undo.
    ZARN_TRY(require_audit_numbers_locked("RegistryService::create_user"));
    if (!Detail::valid_user_name(username)) {
        return Result::failure(
            System::make_system_error(System::SystemErrorCode::InvalidArgument, Detail::kUserNameRule));
    }
    if (password.size() < Detail::kMinPasswordBytes) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::InvalidArgument,
                                                         "username must be nonempty and password >= 6 chars"));
    }
    // This also makes the undo below correct: insert_or_assign can only add here, so erasing the
    // name never removes a user that existed before.
    if (users.contains(username)) {
        return Result::failure(
            System::make_system_error(System::SystemErrorCode::AlreadyExists, "user already exists"));
    }
    // `username` is copied, not moved, as the insert, the audit entry and a possible erase still
    // need it.
    UserRecord user = ZARN_TRY(Detail::make_user(username, password, role));
    users.insert_or_assign(username, std::move(user));
    // Appended before the save, so that the user and its audit entry are committed together.
    append_audit_locked("system", "user.create", username, "ok", std::string(role_name(role)));
    CommittedSave saved = commit_save_locked();
    if (saved.outcome == SaveOutcome::NotSaved) {
        // A user that could not be committed does not exist; the entry just appended is the last one.
        users.erase(username);
        withdraw_last_audit_locked();
        return Result::failure(std::move(*saved.error));
    }
    // Reached for every outcome but NotSaved: the user stays in the table, and the outcome is
    // passed on for the case that the save could not be confirmed.
    keep_unconfirmed_locked(saved, "user");
    return {};
}

Result::Result<std::string> RegistryService::create_token(std::string username, std::string label, SortedSet scopes,
                                                          std::int64_t expires_epoch) {
    const Detail::LockedChange changing(*this);
    ZARN_TRY(require_audit_numbers_locked("RegistryService::create_token"));
    // The user has to exist but need not be active: a token minted for an inactive user is stored,
    // and token_refusal turns it away for as long as the user stays inactive.
    if (!users.contains(username)) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::NotFound,
            fmt::format("user '{}' not found", Util::safe_utf8(username, Detail::kMaxNameBytes))));
    }
    Detail::MintedToken minted = ZARN_TRY(Detail::mint_token(username, label, std::move(scopes), expires_epoch));
    // Copied before the record is moved into the table, since the audit entry and the undo need
    // the id afterwards.
    const std::string token_id = minted.record.token_id;
    tokens.insert_or_assign(token_id, std::move(minted.record));
    // Names the token by its id; the secret itself goes nowhere but into the return value.
    append_audit_locked(username, "token.create", token_id, "ok", "scoped token created");
    CommittedSave saved = commit_save_locked();
    if (saved.outcome == SaveOutcome::NotSaved) {
        // A token that could not be committed does not exist; the entry just appended is the last one.
        tokens.erase(token_id);
        withdraw_last_audit_locked();
        return Result::failure(std::move(*saved.error));
    }
    keep_unconfirmed_locked(saved, "token");
    // The one time the secret leaves the registry: the table holds just its digest, so a caller
    // that loses this text needs a new token.
    return std::move(minted.token);
}

}  // namespace Zarn::Build::Registry
