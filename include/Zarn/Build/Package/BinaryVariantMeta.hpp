// One published binary variant of a release: its id, compatibility texts, artifact and signature.
#pragma once

#include <optional>
#include <string>

namespace Zarn::Build::Package {

// A variant as the registry lists it. The ten texts from `os` to `caller_value_2` have the names,
// order and meaning of the fields of BinaryCompatibilityKey and are compared with it byte for byte.
struct BinaryVariantMeta {
    std::string variant_id;
    std::string os;
    std::string architecture;
    std::string compiler;
    std::string toolchain_identity;
    std::string cxx_stdlib;
    std::string caller_value_1;
    std::string cpu_flags;
    std::string sanitizers;
    std::string lto;
    std::string caller_value_2;
    std::string sha256;                     // the artifact's digest, 64 lowercase hex digits
    std::string download_url;               // absolute address of the artifact
    std::optional<std::string> signature;   // Ed25519 signature in hex; absent when unsigned
    std::optional<std::string> public_key;  // the signer's Ed25519 public key in hex; absent when unsigned
    friend bool operator==(const BinaryVariantMeta&, const BinaryVariantMeta&) = default;
};

}  // namespace Zarn::Build::Package
