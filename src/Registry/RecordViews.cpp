// The JSON views of the registry's records.
#include "Registry/RecordViews.hpp"

#include <fmt/format.h>

namespace Zarn::Build::Registry::Detail {

namespace {

using Util::JsonWriter;

// "signature" and "public_key" of a record that leaves them out when empty.
template <typename Record>
void write_signature_if_present(JsonWriter& out, const Record& record) {
    // Each member is tested alone, so a record with just one of them writes just that one.
    if (!record.signature.empty()) out.member("signature", record.signature);
    if (!record.public_key.empty()) out.member("public_key", record.public_key);
}

// Writes members without opening or closing the object, so that a caller can add its own before
// the end, as the variant detail does with its URL.
void write_binary_members(JsonWriter& out, const BinaryReleaseMeta& variant, BinaryView view) {
    out.member("variant_id", variant.variant_id)
        .member("sha256", variant.sha256)
        .member("size_bytes", variant.size_bytes)
        .member("yanked", variant.yanked);
    if (view == BinaryView::Summary) return;
    if (view == BinaryView::Listing) {
        write_signature_if_present(out, variant);
        return;
    }
    // The remaining views write both members even when empty, so an unsigned variant shows ""
    // here, where a listing leaves them out.
    out.member("signature", variant.signature).member("public_key", variant.public_key);
    if (view == BinaryView::Stored) {
        out.member("publisher", variant.publisher).member("published_epoch", variant.published_epoch);
    }
}

// Picks how much each variant tells inside a release: a release shown on its own reduces its
// variants to the summary members, without signatures.
BinaryView binaries_in(ReleaseView view) noexcept {
    switch (view) {
        case ReleaseView::Stored: return BinaryView::Stored;
        case ReleaseView::Detail: return BinaryView::Summary;
        case ReleaseView::PackageDetail: return BinaryView::PackageDetail;
    }
    return BinaryView::Stored;
}

}  // namespace

// The salt and password hash are written for the stored view alone; a caller that passes it must
// not send the result to a client.
void write_user_json(JsonWriter& out, const UserRecord& user, UserView view) {
    out.begin_object().member("username", user.username).member("role", role_name(user.role));
    if (view == UserView::Stored) out.member("salt", user.salt).member("password_hash", user.password_hash);
    out.member("active", user.active).end_object();
}

// The token's digest and its expiry appear in the stored view only; the other members are common
// to all views.
void write_token_json(JsonWriter& out, const ApiTokenRecord& token, TokenView view) {
    out.begin_object()
        .member("token_id", token.token_id)
        .member("username", token.username)
        .member("label", token.label);
    if (view == TokenView::Stored) out.member("token_sha256", token.token_sha256);
    out.key("scopes").array(token.scopes, &JsonWriter::text_value);
    if (view == TokenView::Stored) out.member("expires_epoch", token.expires_epoch);
    out.member("revoked", token.revoked).end_object();
}

void write_binary_json(JsonWriter& out, const BinaryReleaseMeta& variant, BinaryView view) {
    out.begin_object();
    write_binary_members(out, variant, view);
    out.end_object();
}

// Takes the stored view of the variant and adds the download path. The three path parts are
// inserted as given, with no escaping here, so they must already be in URL form: "foo", "1.0" and
// "linux" give "/api/v1/packages/foo/1.0/binaries/linux/download".
void write_variant_detail_json(JsonWriter& out, const BinaryReleaseMeta& variant, std::string_view name,
                               std::string_view version, std::string_view variant_segment) {
    out.begin_object();
    write_binary_members(out, variant, BinaryView::Stored);
    out.member("download_url",
               fmt::format("/api/v1/packages/{}/{}/binaries/{}/download", name, version, variant_segment))
        .end_object();
}

// `package_name` is used by the detail view alone, since in the others the release sits inside its
// package. Signature members are left out when empty in every view, unlike those of a stored
// variant.
void write_release_json(JsonWriter& out, const ReleaseMeta& release, ReleaseView view, std::string_view package_name) {
    out.begin_object();
    if (view == ReleaseView::Detail) out.member("name", package_name);
    out.member("version", release.version)
        .member("sha256", release.sha256)
        .member("size_bytes", release.size_bytes)
        .member("yanked", release.yanked)
        .member("publisher", release.publisher)
        .member("published_epoch", release.published_epoch);
    write_signature_if_present(out, release);
    const BinaryView binaries = binaries_in(view);
    // The map's key is not written; each element carries its own "variant_id".
    out.key("binaries").array(release.binaries, [binaries](JsonWriter& element, const auto& entry) {
        write_binary_json(element, entry.second, binaries);
    });
    out.end_object();
}

// The summary gives the number of releases in place of the releases themselves, and neither it nor
// any view but stored and detail mentions owners.
void write_package_json(JsonWriter& out, const PackageMeta& package, PackageView view) {
    out.begin_object()
        .member("name", package.name)
        .member("description", package.description)
        .member("is_private", package.is_private);
    if (view == PackageView::Summary) out.member("release_count", package.releases.size());
    if (view == PackageView::Stored || view == PackageView::Detail) {
        const ReleaseView releases = view == PackageView::Stored ? ReleaseView::Stored : ReleaseView::PackageDetail;
        // Null keeps unknown owners apart from a known but empty list, which is stored as []. The
        // detail view always writes an array and adds a flag instead.
        if (view == PackageView::Stored && package.owners_unknown) {
            out.key("owners").raw("null");
        } else {
            out.key("owners").array(package.owners, &JsonWriter::text_value);
            // Told only when so, so that a page does not offer what the registry would refuse.
            if (package.owners_unknown) out.member("owners_unknown", true);
        }
        out.key("releases").array(package.releases, [releases](JsonWriter& element, const auto& entry) {
            write_release_json(element, entry.second, releases);
        });
    }
    out.end_object();
}

// The first six members are written even when empty. A sequence of 0 means unnumbered and is left
// out; an entry numbered 7 ends with "sequence":7.
void write_audit_json(JsonWriter& out, const AuditEntry& entry) {
    out.begin_object()
        .member("timestamp", entry.timestamp)
        .member("actor", entry.actor)
        .member("action", entry.action)
        .member("target", entry.target)
        .member("outcome", entry.outcome)
        .member("detail", entry.detail);
    // Unnumbered entries are written as before, so that their lines and objects read as they always did.
    if (entry.sequence != 0) out.member("sequence", entry.sequence);
    out.end_object();
}

}  // namespace Zarn::Build::Registry::Detail
