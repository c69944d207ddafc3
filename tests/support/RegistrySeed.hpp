// Builders that put packages, releases and binary variants straight into a registry's tables, for
// tests of the routes that read and change them before anything can be published.
//
//   PackageMeta& demo = seed_package(*service, "demo", {"alice"});
//   seed_variant(seed_release(demo, "1.10.0", digest_of("a"), 100), "linux-x86_64", digest_of("b"), 40);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryService.hpp"

namespace ZarnTest {

// The 64 lowercase hex characters of the SHA-256 of `text`.
[[nodiscard]] std::string digest_of(std::string_view text);

// Adds (or replaces) a package; the caller holds the service's mutex or has no server running.
Zarn::Build::Registry::PackageMeta& seed_package(Zarn::Build::Registry::RegistryService& service, std::string name,
                                                 Zarn::Build::Registry::SortedSet owners, bool is_private = false,
                                                 std::string description = {});
// Adds a release published by "alice".
Zarn::Build::Registry::ReleaseMeta& seed_release(Zarn::Build::Registry::PackageMeta& package, std::string version,
                                                 std::string sha256, std::uint64_t size_bytes);
// Adds an unsigned binary variant published by "alice".
Zarn::Build::Registry::BinaryReleaseMeta& seed_variant(Zarn::Build::Registry::ReleaseMeta& release,
                                                       std::string variant_id, std::string sha256,
                                                       std::uint64_t size_bytes);

}  // namespace ZarnTest
