// Reading a signing-seed file without following links, blocking on special files or keeping secrets.
#pragma once

#include <filesystem>

#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Provenance::Detail {

// The seed of the signing-seed file at `path` (the path appears in messages exactly as passed).
// Opened with O_NOFOLLOW | O_NONBLOCK, so a link fails with "cannot open signing seed '<path>'" (ELOOP)
// and a FIFO is refused at once as "signing seed '<path>' is not a regular file"; over 4096 bytes is
// "signing seed '<path>' exceeds 4096 bytes"; the content rules are those of seed_from_text. The text
// read is wiped on every path, and nothing on disk changes.
[[nodiscard]] Result::Result<Crypto::Ed25519Seed> read_seed(const std::filesystem::path& path);

}  // namespace Zarn::Build::Provenance::Detail
