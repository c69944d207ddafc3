// HeadSnapshot: building and publishing what the head check knows, and the check of a credential.
#include "Registry/HeadSnapshot.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Log/Log.hpp"

namespace Zarn::Build::Registry {

namespace Detail {

namespace {

// Answers how a request's credential stands from an immutable snapshot of the registry's tables,
// and keeps that snapshot current. A check hashes the bearer secret or session cookie, finds the
// digest's entry, has the standing judged and then fills in the caller from the same snapshot.
// Publication starts from the last published snapshot, refreshes the entries whose keys the tables
// have noted as changed, swaps the result in and only then forgets those notes. Readers take a
// shared pointer under a small lock of its own, so a check never waits for a snapshot to be built.
const HeadUser* active_user(const HeadSnapshot& known, std::string_view username) noexcept {
    const HeadUser* user = known.users.find(username);
    return user != nullptr && user->active ? user : nullptr;
}

bool user_active(const HeadSnapshot& known, std::string_view username) noexcept {
    return active_user(known, username) != nullptr;
}

// The scopes a session carries: its role's, made once.
const SortedSet& session_scopes(Role role) {
    // All three sets are built on the first call and live until the program ends, so a check may
    // keep a pointer to one without tying it to a snapshot.
    static const SortedSet reader = role_scopes(Role::Reader);
    static const SortedSet publisher = role_scopes(Role::Publisher);
    static const SortedSet admin = role_scopes(Role::Admin);
    switch (role) {
        case Role::Publisher: return publisher;
        case Role::Admin: return admin;
        case Role::Reader: break;
    }
    // A value outside the three enumerators ends up here too and gets the reader's scopes.
    return reader;
}

// Nullopt means that no token has this digest. A token whose user is missing from the snapshot
// still has a standing, with user_active false, just as if the user were inactive.
std::optional<TokenStanding> token_standing(const HeadSnapshot& known, std::string_view digest) {
    const HeadToken* token = known.tokens.find(digest);
    if (token == nullptr) return std::nullopt;
    return TokenStanding{.revoked = token->revoked,
                         .expires_epoch = token->expires_epoch,
                         .user_active = user_active(known, token->username)};
}

std::optional<SessionStanding> session_standing(const HeadSnapshot& known, std::string_view digest) {
    const HeadSession* session = known.sessions.find(digest);
    if (session == nullptr) return std::nullopt;
    return SessionStanding{.expires_epoch = session->expires_epoch,
                           .user_active = user_active(known, session->username)};
}

}  // namespace

// The result holds views and pointers into `known` (username, CSRF token, a token's scopes), so
// the caller must keep the snapshot alive for as long as it uses the result.
CredentialCheck check_credential(const HeadSnapshot& known, const HttpRequest& head, std::int64_t now) {
    using Outcome = CredentialCheck::Outcome;
    // An empty refusal means the credential passed. Role, scopes and username keep their defaults
    // here; the branches below fill them in only after that.
    const auto judged = [](std::string_view refusal) {
        CredentialCheck check;
        check.outcome = refusal.empty() ? Outcome::Authenticates : Outcome::Refused;
        check.refusal = refusal;
        return check;
    };
    const auto unknown = [] {
        CredentialCheck check;
        check.outcome = Outcome::Unknown;
        return check;
    };
    // The same order as authentication: a token presented is the only credential looked at.
    if (const auto authorization = head.header("authorization")) {
        const auto secret = bearer_secret(*authorization);
        if (!secret) return judged("unsupported authorization scheme");
        const auto digest = Util::sha256_hex_checked(*secret);
        if (!digest) return unknown();
        const std::optional<TokenStanding> standing = token_standing(known, *digest);
        // A digest without an entry is passed on as a null standing. An empty refusal has to imply
        // an existing token with an active user, because the lines below dereference both lookups
        // without testing them.
        CredentialCheck check = judged(token_refusal(standing ? &*standing : nullptr, now));
        if (check.outcome == Outcome::Authenticates) {
            // Looking the digest up again finds the same entry, since the snapshot never changes.
            const HeadToken& token = *known.tokens.find(*digest);
            check.role = active_user(known, token.username)->role;
            check.scopes = &token.scopes;
            check.username = token.username;
        }
        return check;
    }
    if (const auto cookie = head.cookie(kSessionCookie)) {
        const auto digest = Util::sha256_hex_checked(*cookie);
        if (!digest) return unknown();
        const std::optional<SessionStanding> standing = session_standing(known, *digest);
        CredentialCheck check = judged(session_refusal(standing ? &*standing : nullptr, now));
        if (check.outcome == Outcome::Authenticates) {
            const HeadSession& session = *known.sessions.find(*digest);
            check.role = active_user(known, session.username)->role;
            // Unlike a token, a session stores no scopes: they follow from the role its user has
            // in this snapshot, so a changed role counts from the next publication on.
            check.scopes = &session_scopes(check.role);
            check.username = session.username;
            check.via_session = true;
            check.csrf_token = session.csrf_token;
            // A page naming another session's token acts for someone else: refused as the handler would.
            if (const std::string_view refusal = replaced_session_refusal(head, session.csrf_token); !refusal.empty()) {
                // Starts from a fresh result, so the role, scopes and username filled in above do
                // not travel with the refusal.
                return judged(refusal);
            }
        }
        return check;
    }
    if (const std::string_view refusal = claimed_session_refusal(head); !refusal.empty()) return judged(refusal);
    // The default outcome is None: an anonymous caller, with no scopes set.
    return {};
}

// published_ stays false, which tells this empty placeholder apart from a published snapshot of
// empty tables.
PublishedSnapshot::PublishedSnapshot() : current_(std::make_shared<const HeadSnapshot>()) {}

void PublishedSnapshot::publish(std::shared_ptr<const HeadSnapshot> snapshot) noexcept {
    std::lock_guard hold(mutex_);
    // Swapping instead of assigning hands the old pointer to the parameter, which outlives the
    // lock guard; an assignment could free whole tables while readers wait.
    current_.swap(snapshot);
    published_ = true;
    // The old snapshot is freed after the lock is released, as `snapshot` leaves scope.
}

std::shared_ptr<const HeadSnapshot> PublishedSnapshot::load() const noexcept {
    std::lock_guard hold(mutex_);
    // The copy is made before the lock is released, and it keeps this snapshot alive however many
    // newer ones are published meanwhile.
    return current_;
}

bool PublishedSnapshot::published() const noexcept {
    std::lock_guard hold(mutex_);
    return published_;
}

}  // namespace Detail

namespace {

// `published` with the entries that `changes` names brought up to date by `refresh(editor, key)`,
// which sets or erases the key's entry as the table now holds it; rebuilt from every key that
// `each_key` visits when the table changed as a whole (or `everything`). The same map, shared, when
// nothing changed.
template <typename Value, typename EachKey, typename Refresh>
Detail::SharedMap<Value> brought_up_to_date(const Detail::SharedMap<Value>& published, const ChangedKeys& changes,
                                            bool everything, EachKey each_key, Refresh refresh) {
    if (!everything && !changes.any()) return published;
    if (everything || changes.all()) {
        // Starts empty because each_key visits only keys the table still has: refreshing over the
        // published map would leave removed entries in place.
        typename Detail::SharedMap<Value>::Editor editor(Detail::SharedMap<Value>{});
        each_key([&](std::string_view key) { refresh(editor, key); });
        return std::move(editor).finish();
    }
    // With a and b published, b removed and c added since, the changed keys are b and c: b is
    // erased, c is set and a is never touched.
    typename Detail::SharedMap<Value>::Editor editor(published);
    for (const std::string& key : changes.keys()) refresh(editor, key);
    return std::move(editor).finish();
}

// Visits the key of every record of a map-like table.
template <typename Table>
auto keys_of(const Table& table) {
    return [&table](const auto& visit) {
        for (const auto& [key, record] : table) visit(key);
    };
}

}  // namespace

// Runs under the service mutex, since it reads the live tables and their change notes. An
// exception before the swap leaves the published snapshot as it was.
void RegistryService::publish_head_snapshot_locked() {
    const std::shared_ptr<const Detail::HeadSnapshot> published = head_snapshot_->load();
    // The first publication must read every table in full, even if no change was noted.
    const bool everything = !head_snapshot_->published();
    if (!everything && !users.changes().any() && !tokens.changes().any() && !sessions.changes().any() &&
        !packages.changes().any())
        return;  // a request that changed none of them publishes nothing
    Detail::HeadSnapshot next = everything ? Detail::HeadSnapshot{} : *published;

    next.users = brought_up_to_date(
        next.users, users.changes(), everything, keys_of(users), [this](auto& editor, std::string_view name) {
            const auto user = users.find(name);
            if (user == users.end())
                editor.erase(name);
            else
                editor.set(name, Detail::HeadUser{.active = user->second.active, .role = user->second.role});
        });
    // Of two tokens with one digest, the table names the first in token-id order, as authentication finds it.
    next.tokens = brought_up_to_date(
        next.tokens, tokens.changes(), everything,
        [this](const auto& visit) {
            // Visits digests, not the table's own token ids, because the snapshot is keyed by
            // digest. A digest shared by two tokens is visited twice, and the second visit sets
            // the same entry again.
            for (const auto& [token_id, token] : tokens) visit(token.token_sha256);
        },
        [this](auto& editor, std::string_view digest) {
            // Asks the table again by digest instead of using the token that changed. If t1 and t2
            // share a digest and t1 is deleted, this finds t2 and replaces the entry; it is erased
            // only when no token has the digest.
            const ApiTokenRecord* token = tokens.find_by_digest(digest);
            if (token == nullptr) {
                editor.erase(digest);
            } else {
                editor.set(digest, Detail::HeadToken{.revoked = token->revoked,
                                                     .expires_epoch = token->expires_epoch,
                                                     .username = token->username,
                                                     .scopes = token->scopes});
            }
        });
    next.sessions = brought_up_to_date(
        next.sessions, sessions.changes(), everything, keys_of(sessions),
        [this](auto& editor, std::string_view digest) {
            const auto session = sessions.find(digest);
            if (session == sessions.end())
                editor.erase(digest);
            else
                editor.set(digest, Detail::HeadSession{.expires_epoch = session->second.expires_epoch,
                                                       .username = session->second.username,
                                                       .csrf_token = session->second.csrf_token});
        });
    next.packages = brought_up_to_date(next.packages, packages.changes(), everything, keys_of(packages),
                                       [this](auto& editor, std::string_view name) {
                                           // Only the name's presence matters, so a change inside
                                           // a package that still exists leaves an equal entry.
                                           if (packages.contains(name))
                                               editor.set(name, std::monostate{});
                                           else
                                               editor.erase(name);
                                       });

    head_snapshot_->publish(std::make_shared<const Detail::HeadSnapshot>(std::move(next)));
    // Only once the snapshot holds them: a failure above leaves them noted for the next publication.
    users.forget_changes();
    tokens.forget_changes();
    sessions.forget_changes();
    packages.forget_changes();
}

std::shared_ptr<const Detail::HeadSnapshot> RegistryService::head_snapshot() const { return head_snapshot_->load(); }

// For callers that cannot let a failure through: it is logged, and readers keep the previous
// snapshot. The change notes are still there, and if nothing was ever published the next attempt
// again reads every table.
void RegistryService::republish_head_snapshot_locked() noexcept {
    try {
        publish_head_snapshot_locked();
    } catch (const std::exception& error) {
        Log::log(Log::Level::Error, "Registry", "RegistryService: head snapshot not published: {}", error.what());
    }
}

}  // namespace Zarn::Build::Registry
