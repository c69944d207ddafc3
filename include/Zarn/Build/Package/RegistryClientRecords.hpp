// The registry client's credentials and the release and binary records that its queries return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Zarn/Build/Package/BinaryVariantMeta.hpp"
#include "Zarn/Semver/Version.hpp"

namespace Zarn::Build::Package {

// The credentials of one registry operation. An empty token sends no Authorization header.
// Over an http:// registry the token travels in clear: a remote registry belongs behind https://.
struct RegistryAuth {
    std::string token;
};

// An element of ReleaseRecord::extra_entries; the client neither fills nor reads it.
struct ReleaseExtraEntry {
    std::string text_a;
    std::string text_b;
    std::string text_c;
    std::vector<std::string> items;
    std::string text_d;
    friend bool operator==(const ReleaseExtraEntry&, const ReleaseExtraEntry&) = default;
};

// One release of a package's release list.
struct ReleaseRecord {
    std::string registry_url;  // the registry URL exactly as the caller passed it
    std::string name;          // the package name exactly as the caller passed it
    Semver::Version version;
    bool yanked = false;
    std::string sha256;                            // the source archive's digest as the registry reported it
    std::string download_url;                      // absolute address of the source archive, built by the client
    std::vector<ReleaseExtraEntry> extra_entries;  // always empty
    std::vector<BinaryVariantMeta> binaries;       // always empty: the list's variants are not read
    std::optional<std::string> signature;          // present only when the registry sent a non-empty text
    std::optional<std::string> public_key;
    friend bool operator==(const ReleaseRecord&, const ReleaseRecord&) = default;
};

// One release as its own endpoint describes it; the texts are the registry's, not checked.
struct ReleaseDetail {
    std::string name;
    std::string version;  // not parsed
    std::string sha256;
    std::int64_t size_bytes = 0;
    bool yanked = false;
    std::optional<std::string> signature;
    std::optional<std::string> public_key;
    std::uint64_t binary_count = 0;  // entries of the release's "binaries" list
    friend bool operator==(const ReleaseDetail&, const ReleaseDetail&) = default;
};

// One binary variant of a release.
struct BinaryReleaseInfo {
    std::string variant_id;  // never empty in records the client returns
    std::string sha256;
    std::int64_t size_bytes = 0;
    bool yanked = false;
    std::optional<std::string> signature;
    std::optional<std::string> public_key;
    friend bool operator==(const BinaryReleaseInfo&, const BinaryReleaseInfo&) = default;
};

}  // namespace Zarn::Build::Package
