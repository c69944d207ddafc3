// Creation of signing-seed files: a fresh Ed25519 seed as 64 hex digits and a line feed, mode 0600.
#pragma once

#include <filesystem>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Provenance {

// Writes a new random seed to `path`: exactly 65 bytes (64 lowercase hex digits and "\n") with mode
// 0600 whatever the umask or the mode of an earlier file. The file is replaced, never rewritten in
// place: the seed goes to a uniquely named sibling that is synced and renamed over `path`, then the
// directory is synced. Regenerating a seed therefore needs write access to its directory, not only
// to the file. A failure before the rename leaves `path` as it was and removes the sibling;
// descriptors open on an earlier seed keep reading it. A symbolic link (dangling or not) or a
// directory at `path` is refused untouched with "cannot create signing seed '<path>'" (ELOOP, EISDIR);
// a failed write, sync or rename gives "cannot write signing seed '<path>'" (after the rename only
// the directory sync can fail, with the new seed in place). Crypto errors come back unchanged before
// anything is touched.
[[nodiscard]] Result::Result<void> generate_signing_seed(const std::filesystem::path& path);

}  // namespace Zarn::Build::Provenance
