// The JSON views of the registry's records: for each record one writer, shared by the metadata
// document and every route that shows the record, with the members of each view it appears in.
#pragma once

#include <cstdint>
#include <string_view>

#include "Zarn/Build/Registry/RegistryRecords.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry::Detail {

enum class UserView : std::uint8_t {
    Stored,   // "username", "role", "salt", "password_hash", "active"
    Listing,  // without the salt and the password digest
};
void write_user_json(Util::JsonWriter& out, const UserRecord& user, UserView view);

enum class TokenView : std::uint8_t {
    Stored,   // "token_id", "username", "label", "token_sha256", "scopes", "expires_epoch", "revoked"
    Listing,  // without the secret's digest and the expiry
};
void write_token_json(Util::JsonWriter& out, const ApiTokenRecord& token, TokenView view);

enum class BinaryView : std::uint8_t {
    Summary,        // "variant_id", "sha256", "size_bytes", "yanked"
    Listing,        // the summary, "signature" and "public_key" each only when not empty
    PackageDetail,  // the summary, "signature" and "public_key" always (empty when unsigned)
    Stored,         // the package detail's members, "publisher" and "published_epoch"
};
void write_binary_json(Util::JsonWriter& out, const BinaryReleaseMeta& variant, BinaryView view);

// The stored members of a variant and its "download_url", built from the path segments as received.
void write_variant_detail_json(Util::JsonWriter& out, const BinaryReleaseMeta& variant, std::string_view name,
                               std::string_view version, std::string_view variant_segment);

enum class ReleaseView : std::uint8_t {
    // "version", "sha256", "size_bytes", "yanked", "publisher", "published_epoch", "signature" and
    // "public_key" each only when not empty, "binaries" as stored.
    Stored,
    // "name" first, then the stored members with the binaries' summaries.
    Detail,
    // The stored members with the binaries of the package detail. The publication time is there so
    // that a list of releases can show it without asking for each release.
    PackageDetail,
};
// `package_name` is written only by the Detail view.
void write_release_json(Util::JsonWriter& out, const ReleaseMeta& release, ReleaseView view,
                        std::string_view package_name = {});

enum class PackageView : std::uint8_t {
    Stored,   // "name", "description", "is_private", "owners", "releases" as stored
    Detail,   // the same with the releases of the package detail
    Summary,  // "name", "description", "is_private", "release_count"
    Update,   // "name", "description", "is_private": the answer to a change
};
void write_package_json(Util::JsonWriter& out, const PackageMeta& package, PackageView view);

// "timestamp", "actor", "action", "target", "outcome", "detail" and, when the entry is numbered,
// "sequence": stored, listed and written to the trail alike.
void write_audit_json(Util::JsonWriter& out, const AuditEntry& entry);
// An entry read back from the document or from a trail line: a member that is missing or of the wrong
// type reads as 0 or "", but for "sequence". A missing "sequence" leaves the entry unnumbered; any
// other than a whole number from 1 to kLargestAuditSequence fails, since the registry could
// neither tell which entries follow it nor number the next entry after it. The error says what is wrong with
// the number; the caller says where it is.
[[nodiscard]] Result::Result<AuditEntry> read_audit_json(const Json::Strict::Value& object);
// The offset in `text` (a document or a trail line) of a "sequence" member's number written with a
// leading zero ("007"): no JSON reader takes it, so the text is refused naming it rather than as
// corrupt somewhere, or read past.
[[nodiscard]] std::optional<std::size_t> leading_zero_sequence(std::string_view text);
// What is wrong with the number at `offset` of `text` that leading_zero_sequence found.
[[nodiscard]] Result::Error leading_zero_sequence_error(std::string_view text, std::size_t offset);

}  // namespace Zarn::Build::Registry::Detail
