// Binary variant materialisation: the chosen variant's artifact in the binary cache.
#include "Zarn/Build/Package/BinaryMaterialization.hpp"

#include <fmt/format.h>

#include <system_error>

#include "Build/Package/FetchError.hpp"
#include "Zarn/Build/Package/RegistryDownloads.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Build::Package {
namespace {

// A cached artifact counts only while its content still hashes to its name; a file that cannot be
// read is a miss like any other.
bool holds_artifact(const std::filesystem::path& target, std::string_view sha256) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(target, error)) return false;
    const auto digest = Util::sha256_file_hex(target);
    return digest && *digest == sha256;
}

}  // namespace

Result::Result<BinaryVariantMeta> materialize_binary_variant(const BinaryCompatibilityKey& key,
                                                             const std::vector<BinaryVariantMeta>& variants,
                                                             const BinaryFetchOptions& options) {
    BinaryVariantMeta variant = ZARN_TRY(select_compatible_signed_binary(key, variants, options.trusted_keys));
    // The digest names a file in the cache: nothing but its 64 digits may reach a path.
    if (!Encoding::Hex::all_digits(variant.sha256, 64)) {
        return Result::failure(Detail::make_fetch_error(
            System::SystemErrorCode::InvalidArgument,
            fmt::format("binary variant '{}' sha256 must contain 64 hexadecimal digits", variant.variant_id)));
    }
    const std::filesystem::path target = options.cache_root / "binaries" / variant.sha256;
    if (holds_artifact(target, variant.sha256)) return variant;

    std::error_code ignored;  // a directory that cannot be made shows up as the download's write error
    std::filesystem::create_directories(target.parent_path(), ignored);
    ZARN_TRY(
        download_binary_artifact(variant.download_url, variant.sha256, target, options.auth, options.registry_url));
    return variant;
}

}  // namespace Zarn::Build::Package
