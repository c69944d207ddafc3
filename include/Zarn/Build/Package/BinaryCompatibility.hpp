// The binary compatibility key of a build and the choice of a published variant that fits it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Model/Records.hpp"
#include "Zarn/Build/Package/BinaryVariantMeta.hpp"
#include "Zarn/Build/Toolchain/ToolchainCapabilities.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Package {

// Ten texts that must equal a variant's, byte for byte, for the variant to fit a build. The declared
// order is part of the key's identity (compute_key_hash) and must not change.
struct BinaryCompatibilityKey {
    std::string os;
    std::string architecture;
    std::string compiler;            // "gcc" or "clang"
    std::string toolchain_identity;  // the two toolchain identity texts joined by "|"
    std::string cxx_stdlib;          // "libstdc++", "libstdc++/libc++" or "libc++"
    std::string caller_value_1;
    std::string cpu_flags;   // the "-march=" and "-mcpu=" compile options, joined by ","
    std::string sanitizers;  // sanitizer names, sorted, joined by "+"
    std::string lto;         // "none", "full" or "thin"
    std::string caller_value_2;

    // SHA-256 over the framed tag "qel-bin-abi-v1" and the ten framed fields (8-byte big-endian
    // length, then the bytes), as 64 lowercase hex digits. Framing keeps "ab"|"c" apart from "a"|"bc".
    [[nodiscard]] std::string compute_key_hash() const;

    // True when all ten texts equal the variant's; its id, digest, address and signature play no part.
    [[nodiscard]] bool matches(const BinaryVariantMeta& variant) const;

    friend bool operator==(const BinaryCompatibilityKey&, const BinaryCompatibilityKey&) = default;
};

// The key of a build with `profile` and `capabilities`. Only the compile options are read: the last
// whole "-stdlib=libc++" or "-stdlib=libstdc++" picks the library (gcc defaults to "libstdc++", other
// compilers to "libstdc++/libc++"), and every option starting "-march=" or "-mcpu=" is kept whole, in
// order, duplicates included. Throws std::invalid_argument for an enumeration value outside its range,
// which profiles resolved by the build model never hold.
[[nodiscard]] BinaryCompatibilityKey make_binary_compatibility_key(const ProfileContext& profile,
                                                                   const Toolchain::ToolchainCapabilities& capabilities,
                                                                   std::string_view caller_value_1,
                                                                   std::string_view caller_value_2);

// A copy of the first variant, in list order, that matches `key`; nothing when none does.
[[nodiscard]] std::optional<BinaryVariantMeta> select_compatible_binary(const BinaryCompatibilityKey& key,
                                                                        const std::vector<BinaryVariantMeta>& variants);

// The first matching variant, accepted only when its signature verifies under one of `trusted_keys`.
// Only that first candidate is judged: when it fails, a later validly signed one is not tried, so the
// registry's order decides which variant a build gets and a failure is never silently replaced.
//   - no matching variant: NotFound "no ABI-compatible binary variant is available";
//   - a decision other than Verified: PermissionDenied
//     "binary variant '<id>' is not signed by a trusted key (<decision name>)";
//   - a malformed signature or key of a trusted signer: the verification error, unchanged.
// An EMPTY `trusted_keys` list returns the candidate without looking at its signature at all. The
// signed message binds only the variant id and digest, not the package or version, so a key should be
// trusted only for the packages it signs.
[[nodiscard]] Result::Result<BinaryVariantMeta> select_compatible_signed_binary(
    const BinaryCompatibilityKey& key, const std::vector<BinaryVariantMeta>& variants,
    const std::vector<std::string>& trusted_keys);

}  // namespace Zarn::Build::Package
