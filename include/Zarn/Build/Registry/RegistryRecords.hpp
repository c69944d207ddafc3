// The records the registry keeps about users, credentials, packages, releases, workers and audits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace Zarn::Build::Registry {

enum class Role : std::int32_t {
    Reader = 0,
    Publisher = 1,
    Admin = 2,
};

// "reader", "publisher" or "admin"; a value outside the enumeration is written as "reader".
[[nodiscard]] std::string_view role_name(Role role) noexcept;
// Exactly "admin" or "publisher" give those roles; every other text gives Reader.
[[nodiscard]] Role parse_role(std::string_view text) noexcept;

// Ordered by bytes; lookups take a view without building a text.
using SortedSet = std::set<std::string, std::less<>>;
template <typename Record>
using MapBy = std::map<std::string, Record, std::less<>>;

struct UserRecord {
    std::string username;
    Role role = Role::Reader;
    std::string salt;           // 32 lowercase hex digits
    std::string password_hash;  // 64 lowercase hex digits
    bool active = true;
};

struct ApiTokenRecord {
    std::string token_id;
    std::string username;
    std::string label;
    std::string token_sha256;  // the secret itself is never stored
    SortedSet scopes;
    std::int64_t expires_epoch = 0;  // 0: never
    bool revoked = false;
};

struct SessionRecord {
    std::string session_sha256;  // the session id itself is never stored
    std::string username;
    std::string csrf_token;
    std::int64_t expires_epoch = 0;
};

struct BinaryReleaseMeta {
    std::string variant_id;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    bool yanked = false;
    std::string signature;
    std::string public_key;
    std::string publisher;
    std::int64_t published_epoch = 0;
};

struct ReleaseMeta {
    std::string version;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    bool yanked = false;
    std::string publisher;
    std::int64_t published_epoch = 0;
    std::string signature;
    std::string public_key;
    MapBy<BinaryReleaseMeta> binaries;
};

struct PackageMeta {
    std::string name;
    std::string description;
    bool is_private = false;
    SortedSet owners;
    // Owners lost to a damaged document (saved as a null "owners"): the package is managed by an
    // administrator only, until one names an owner. No owners at all would let every publisher.
    bool owners_unknown = false;
    MapBy<ReleaseMeta> releases;
};

// The largest number an audit entry carries: 2^53 - 1, the largest whole number that every JSON reader
// holds exactly (many read numbers as doubles). Counting from 1, a registry never comes near it.
inline constexpr std::uint64_t kLargestAuditSequence = (std::uint64_t{1} << 53) - 1;

struct AuditEntry {
    std::int64_t timestamp = 0;
    std::string actor;
    std::string action;
    std::string target;
    std::string outcome;
    std::string detail;
    // Counts the registry's entries from 1, so that the trail and the saved window can be matched
    // exactly; never twice in the trail or the document (a number whose entry was written nowhere may
    // be given again after a restart). 0 for an entry saved before entries were numbered, or taken in
    // by a restore.
    std::uint64_t sequence = 0;

    bool operator==(const AuditEntry&) const = default;
};

struct WorkerRecord {
    std::string worker_id;
    std::string username;
    std::string platform;
    std::int64_t registered_epoch = 0;
    std::int64_t last_seen_epoch = 0;
};

struct ActionLeaseRecord {
    std::string action_key;
    std::string worker_id;
    std::string lease_token;
    std::int64_t expires_epoch = 0;
};

}  // namespace Zarn::Build::Registry
