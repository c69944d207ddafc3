// verify_staged_tree_on_disk: checks a tree that another process filled against the inventory
// it declared, through descriptors only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "Zarn/Archive/EntryInfo.hpp"
#include "Zarn/Archive/ReadLimits.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive::Detail {

// Walks the tree below `tree_fd` without following links and refuses symlinks, special files,
// hard-linked files, set-user-id and set-group-id modes, and any file or directory that
// `entries` does not declare (a directory is declared by its own entry or as a parent of one);
// file sizes must match their entries and stay within `limits`; every declared entry must be
// present. Then makes the tree durable: by one syncfs where that flushes the whole file system
// (files elsewhere are fsynced one by one), else every file and then the directories bottom-up.
// `total` receives the file bytes met.
// `inherited_setgid` accepts S_ISGID on directories (the tree root included), as a parent
// directory with that bit makes the kernel give it to every directory created below it.
[[nodiscard]] Result::Result<void> verify_staged_tree_on_disk(int tree_fd, const std::vector<EntryInfo>& entries,
                                                              const ReadLimits& limits, std::uint64_t& total,
                                                              bool inherited_setgid = false);

}  // namespace Zarn::Archive::Detail
