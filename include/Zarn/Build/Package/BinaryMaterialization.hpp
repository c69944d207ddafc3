// Putting the artifact of a compatible, trusted binary variant into a local binary cache.
//
//   BinaryFetchOptions options{.cache_root = cache, .trusted_keys = {key}, .auth = {token},
//                              .registry_url = "https://registry.example"};
//   auto variant = ZARN_TRY(materialize_binary_variant(build_key, variants, options));
//   use(cache / "binaries" / variant.sha256);
//
// Cache layout (an on-disk format shared by every user of the cache root): binaries/<sha256>, one
// regular file per digest, no marker and no index; a file counts as present only while its SHA-256,
// computed again at every call, equals its name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Zarn/Build/Package/BinaryCompatibility.hpp"
#include "Zarn/Build/Package/RegistryClientRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

struct BinaryFetchOptions {
    std::filesystem::path cache_root;       // used as given (relative to the working directory)
    std::vector<std::string> trusted_keys;  // Ed25519 public keys in hex; empty: no signature check
    RegistryAuth auth;                      // bearer token of the download; empty: anonymous
    std::string registry_url;               // the registry `auth` belongs to; only it receives the token
};

// Chooses the variant for `key` (select_compatible_signed_binary) and makes sure its artifact is at
// cache_root/binaries/<sha256>, downloading it only when no file with that digest is there. Returns
// the chosen variant. An empty `trusted_keys` list accepts the first compatible variant WITHOUT any
// signature check (signed, unsigned or wrongly signed alike): pass the keys to require provenance.
// The token of `auth` is sent only when the variant's download_url has the scheme, host and port of
// `registry_url`. A digest that is not 64 hex digits is InvalidArgument before any file is touched;
// selection and download errors come back unchanged. No lock: concurrent callers may both download,
// and each replaces the file atomically with the same verified bytes.
[[nodiscard]] Result::Result<BinaryVariantMeta> materialize_binary_variant(
    const BinaryCompatibilityKey& key, const std::vector<BinaryVariantMeta>& variants,
    const BinaryFetchOptions& options);

}  // namespace Zarn::Build::Package
