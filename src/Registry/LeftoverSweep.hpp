// The start-up sweep of what an interrupted registry process left in its data directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Zarn::Build::Registry {
class RegistryService;
}  // namespace Zarn::Build::Registry

namespace Zarn::Build::Registry::Detail {

// Removes the temporary names that only a running registry creates, which a process killed mid-write
// left behind: the replacement siblings of the metadata document and of the device cookie key (written
// at a first start), upload staging directories, named body files of the HTTP server's spool (made
// only where unnamed ones cannot be), and the temporary siblings of blobs and action records in the
// three fanned-out stores. Names are matched
// exactly (the helper's tag and its 16 hex digits, and for the stores a name the store uses), so no
// blob, record or other file is ever taken. The caller holds the data directory's lock, so no
// other process is writing them. Best effort; returns what was removed.
[[nodiscard]] std::vector<std::filesystem::path> sweep_leftovers(const RegistryService& service);

// Removes the temporary siblings that a backup killed mid-copy left in the backup directory open as
// `backup_fd` (`backup` names it in what is returned): those of the files named `top_names` at its top
// (the document, the audit trail files, the record of a finished backup) and those of blobs in the
// shards of its "cas/blobs". Names are matched as sweep_leftovers matches them. Best effort; returns
// what was removed.
[[nodiscard]] std::vector<std::filesystem::path> sweep_backup_leftovers(int backup_fd,
                                                                        const std::filesystem::path& backup,
                                                                        const std::vector<std::string>& top_names);

}  // namespace Zarn::Build::Registry::Detail
