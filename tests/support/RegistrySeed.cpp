// Builders of registry catalogue records for tests.
#include "support/RegistrySeed.hpp"

#include "Zarn/Build/Util/Sha256.hpp"

namespace ZarnTest {

using namespace Zarn::Build::Registry;

// Fills a registry's tables directly, one level at a time: seed_package returns the package that
// seed_release takes, and that returns the release that seed_variant takes. Only records are made;
// the digest and size are stored as given, with no blob written or checked. Seeding the same key
// again replaces the whole record, including whatever was nested in it.
std::string digest_of(std::string_view text) { return Zarn::Build::Util::sha256_hex(text); }

PackageMeta& seed_package(RegistryService& service, std::string name, SortedSet owners, bool is_private,
                          std::string description) {
    // The name is copied here because the parameter itself is moved into the map key below; the
    // record and its key must carry the same name.
    PackageMeta package{.name = name,
                        .description = std::move(description),
                        .is_private = is_private,
                        .owners = std::move(owners),
                        .releases = {}};
    return service.packages.insert_or_assign(std::move(name), std::move(package)).first->second;
}

ReleaseMeta& seed_release(PackageMeta& package, std::string version, std::string sha256, std::uint64_t size_bytes) {
    ReleaseMeta release{.version = version,
                        .sha256 = std::move(sha256),
                        .size_bytes = size_bytes,
                        .yanked = false,
                        .publisher = "alice",
                        .published_epoch = 1700000000,
                        .signature = {},
                        .public_key = {},
                        .binaries = {}};
    return package.releases.insert_or_assign(std::move(version), std::move(release)).first->second;
}

BinaryReleaseMeta& seed_variant(ReleaseMeta& release, std::string variant_id, std::string sha256,
                                std::uint64_t size_bytes) {
    BinaryReleaseMeta variant{.variant_id = variant_id,
                              .sha256 = std::move(sha256),
                              .size_bytes = size_bytes,
                              .yanked = false,
                              .signature = {},
                              .public_key = {},
                              .publisher = "alice",
                              .published_epoch = 1700000000};
    // The id serves as the key and is also kept in the record, hence the copy above and the move
    // here.
    return release.binaries.insert_or_assign(std::move(variant_id), std::move(variant)).first->second;
}

}  // namespace ZarnTest
