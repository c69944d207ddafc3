// The binary compatibility key of a build and the choice of a published variant that fits it.
#include "Zarn/Build/Package/BinaryCompatibility.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "Build/Package/FetchError.hpp"
#include "Zarn/Build/Model/Enumerations.hpp"
#include "Zarn/Build/Provenance/TrustDecision.hpp"
#include "Zarn/Build/Util/Sha256.hpp"

namespace Zarn::Build::Package {
namespace {

// Hashed ahead of the fields, so changing this text changes every key hash.
constexpr std::string_view kKeyHashTag = "qel-bin-abi-v1";

// The ten compatibility texts of a key or a variant, in the key's declared order.
template <typename Record>
auto compatibility_fields(const Record& r) {
    // Both the hash and the comparison use this list, so a field added here enters both. Its order
    // matters to the hash. The tuple holds references, so the record must outlive it.
    return std::tie(r.os, r.architecture, r.compiler, r.toolchain_identity, r.cxx_stdlib, r.caller_value_1, r.cpu_flags,
                    r.sanitizers, r.lto, r.caller_value_2);
}

void append_joined(std::string& list, std::string_view separator, std::string_view item) {
    if (!list.empty()) list += separator;
    list += item;
}

// Sorting makes the text independent of the order in which sanitizers were configured: names "b"
// and "a" give "a+b". Repeated names stay, and an empty list gives empty text.
std::string sorted_sanitizer_names(const std::vector<Sanitizer>& sanitizers) {
    std::vector<std::string_view> names;
    names.reserve(sanitizers.size());
    for (const Sanitizer sanitizer : sanitizers) names.push_back(sanitizer_name(sanitizer));
    std::ranges::sort(names);
    std::string joined;
    for (const std::string_view name : names) append_joined(joined, "+", name);
    return joined;
}

}  // namespace

// Length prefixes keep field borders distinct, so "ab", "c" and "a", "bc" hash differently. The
// fold over the comma operator runs left to right, which fixes the field order.
std::string BinaryCompatibilityKey::compute_key_hash() const {
    Util::Sha256Hasher hasher;
    hasher.update_length_prefixed(kKeyHashTag);
    std::apply([&hasher](const auto&... field) { (hasher.update_length_prefixed(field), ...); },
               compatibility_fields(*this));
    return hasher.finalize_hex();
}

// All ten texts must be equal. There are no wildcards or ranges, so an empty field matches just an
// empty field.
bool BinaryCompatibilityKey::matches(const BinaryVariantMeta& variant) const {
    return compatibility_fields(*this) == compatibility_fields(variant);
}

// The text built here must match a published variant's character for character, so a change in
// spelling or separators makes existing variants stop matching.
BinaryCompatibilityKey make_binary_compatibility_key(const ProfileContext& profile,
                                                     const Toolchain::ToolchainCapabilities& capabilities,
                                                     std::string_view caller_value_1, std::string_view caller_value_2) {
    BinaryCompatibilityKey key;
    key.os = profile.os;
    key.architecture = profile.architecture;
    key.compiler = compiler_name(profile.compiler);
    key.toolchain_identity = capabilities.compiler_identity + "|" + capabilities.target_identity;
    // A default for when no option names the library. The combined text is compared literally and
    // does not match a variant that lists just one of the two.
    key.cxx_stdlib = profile.compiler == CompilerFamily::gcc ? "libstdc++" : "libstdc++/libc++";
    // The last -stdlib option wins, while CPU options accumulate in the order given: "-march=a"
    // then "-mcpu=b" gives "-march=a,-mcpu=b". The reverse order gives a different key.
    for (const std::string& option : profile.compile_options) {
        if (option == "-stdlib=libc++") {
            key.cxx_stdlib = "libc++";
        } else if (option == "-stdlib=libstdc++") {
            key.cxx_stdlib = "libstdc++";
        } else if (option.starts_with("-march=") || option.starts_with("-mcpu=")) {
            append_joined(key.cpu_flags, ",", option);
        }
    }
    key.caller_value_1 = caller_value_1;
    key.caller_value_2 = caller_value_2;
    key.sanitizers = sorted_sanitizer_names(profile.sanitizers);
    key.lto = lto_mode_name(profile.lto);
    return key;
}

// The first match in list order wins, so the order of `variants` decides between several that fit.
std::optional<BinaryVariantMeta> select_compatible_binary(const BinaryCompatibilityKey& key,
                                                          const std::vector<BinaryVariantMeta>& variants) {
    const auto found = std::ranges::find_if(variants, [&key](const auto& v) { return key.matches(v); });
    if (found == variants.end()) return std::nullopt;
    return *found;
}

// Chooses by compatibility first and checks the signature of that one candidate. If the check
// fails, the call fails; later variants that also fit are not tried.
Result::Result<BinaryVariantMeta> select_compatible_signed_binary(const BinaryCompatibilityKey& key,
                                                                  const std::vector<BinaryVariantMeta>& variants,
                                                                  const std::vector<std::string>& trusted_keys) {
    std::optional<BinaryVariantMeta> candidate = select_compatible_binary(key, variants);
    if (!candidate) {
        return Result::failure(Detail::make_fetch_error(System::SystemErrorCode::NotFound,
                                                        "no ABI-compatible binary variant is available"));
    }
    // An empty key list turns the signature check off, and the candidate is returned as it was
    // found.
    if (trusted_keys.empty()) return std::move(*candidate);

    // A missing signature or public key is passed on as empty text, which leaves the decision to
    // the verifier.
    const Provenance::BinarySignature record{
        .variant_id = candidate->variant_id,
        .sha256 = candidate->sha256,
        .signature = candidate->signature.value_or(""),
        .public_key = candidate->public_key.value_or(""),
    };
    auto decision = Provenance::verify_trusted_binary_signature(record, trusted_keys);
    // An error during verification is passed on unchanged. A completed check with a result other
    // than Verified becomes PermissionDenied below, with the decision's name in the message.
    if (!decision) return Result::failure(std::move(decision.error()));
    if (*decision != Provenance::TrustDecision::Verified) {
        return Result::failure(
            Detail::make_fetch_error(System::SystemErrorCode::PermissionDenied,
                                     fmt::format("binary variant '{}' is not signed by a trusted key ({})",
                                                 candidate->variant_id, Provenance::trust_decision_name(*decision))));
    }
    return std::move(*candidate);
}

}  // namespace Zarn::Build::Package
