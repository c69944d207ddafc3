// The JSON views of a binary variant: the short object of the release detail, the list element, the
// element of the package detail and the detail of one variant.
#pragma once

#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryRecords.hpp"

namespace Zarn::Build::Registry::Detail {

// {"variant_id","sha256","size_bytes","yanked"}: no signature, key, publisher or time.
[[nodiscard]] std::string binary_summary_json(const BinaryReleaseMeta& variant);

// The summary plus "signature" and "public_key", each only when not empty.
[[nodiscard]] std::string binary_listing_json(const BinaryReleaseMeta& variant);

// The summary, "signature" and "public_key" always (empty strings when unsigned): the element of a
// release's "binaries" in the package detail.
[[nodiscard]] std::string binary_package_detail_json(const BinaryReleaseMeta& variant);

// The summary, "signature" and "public_key" always (empty strings when unsigned), "publisher",
// "published_epoch" and "download_url", which is built from the path segments as received.
[[nodiscard]] std::string variant_detail_json(const BinaryReleaseMeta& variant, std::string_view name,
                                              std::string_view version, std::string_view variant_segment);

}  // namespace Zarn::Build::Registry::Detail
