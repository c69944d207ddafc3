// The canonical texts that publishers sign and fetchers verify for source releases and binary variants.
#pragma once

#include <string>
#include <string_view>

namespace Zarn::Build::Provenance {

// "qel-package-v1\n" + name + "@" + version + "\nsha256:" + digest + "\n". The inputs go in verbatim
// (no trimming, case folding or escaping), so both sides must pass the same bytes; the registry
// stores the digest as 64 lowercase hex digits.
[[nodiscard]] std::string canonical_package_message(std::string_view name, std::string_view version,
                                                    std::string_view digest);

// "qel-binary-v1\n" + variant_id + "\nsha256:" + digest + "\n", inputs verbatim. The text binds only
// the variant id and the artifact digest, not the package or its version: a signature stays valid
// for the same variant id and artifact under any package, so trust a key only for the packages it signs.
[[nodiscard]] std::string canonical_binary_message(std::string_view variant_id, std::string_view digest);

}  // namespace Zarn::Build::Provenance
