// The JSON views of a binary variant.
#include "Registry/BinaryViews.hpp"

#include <fmt/format.h>

#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

using Util::JsonObject;

// Every view in this file starts from these members, so one added here shows up in all four. The
// object is returned unserialised so that callers can append to it before str().
JsonObject summary_members(const BinaryReleaseMeta& variant) {
    JsonObject object;
    object.add("variant_id", variant.variant_id)
        .add("sha256", variant.sha256)
        .add("size_bytes", variant.size_bytes)
        .add("yanked", variant.yanked);
    return object;
}

// The summary, "signature" and "public_key" always (empty strings when unsigned).
JsonObject signed_members(const BinaryReleaseMeta& variant) {
    JsonObject object = summary_members(variant);
    object.add("signature", variant.signature).add("public_key", variant.public_key);
    return object;
}

}  // namespace

std::string binary_summary_json(const BinaryReleaseMeta& variant) { return summary_members(variant).str(); }

std::string binary_listing_json(const BinaryReleaseMeta& variant) {
    JsonObject object = summary_members(variant);
    // Signature and key are tested separately, so a record holding just one of them lists just
    // that one.
    if (!variant.signature.empty()) object.add("signature", variant.signature);
    if (!variant.public_key.empty()) object.add("public_key", variant.public_key);
    return object.str();
}

std::string binary_package_detail_json(const BinaryReleaseMeta& variant) { return signed_members(variant).str(); }

std::string variant_detail_json(const BinaryReleaseMeta& variant, std::string_view name, std::string_view version,
                                std::string_view variant_segment) {
    // The variant_id member comes from the record, while the URL uses the segments passed in:
    // "zlib", "1.3" and "linux-x64" give "/api/v1/packages/zlib/1.3/binaries/linux-x64/download".
    // The path has to stay in step with the segment positions that the routes read.
    return signed_members(variant)
        .add("publisher", variant.publisher)
        .add("published_epoch", variant.published_epoch)
        .add("download_url",
             fmt::format("/api/v1/packages/{}/{}/binaries/{}/download", name, version, variant_segment))
        .str();
}

}  // namespace Zarn::Build::Registry::Detail
