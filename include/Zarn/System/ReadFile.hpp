// read_file_bounded: reads a whole file into memory without ever holding more than a bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Zarn/Result/Result.hpp"

namespace Zarn::FileSystem {

struct ReadFileOptions {
    // The most bytes the result may hold; 0 admits only empty files.
    std::uint64_t max_bytes = 0;
    // Read only a regular file (after links), opened without waiting: a FIFO, a device or a
    // directory in its place is refused at once (InvalidArgument) rather than waited on or read.
    bool regular_only = false;
};

// The file's bytes as read (symbolic links followed, NUL bytes kept). The bound is checked
// against the size a regular file reports before reading, and against the bytes received while
// reading, so growing files, pipes and devices cannot exceed it either (LimitExceeded, 14).
[[nodiscard]] Result::Result<std::string> read_file_bounded(const std::filesystem::path& path, ReadFileOptions options);

// read_file_bounded of the entry `path.filename()` in the directory open as `directory_fd` (borrowed),
// whatever `path` names meanwhile; `path` names it in messages.
[[nodiscard]] Result::Result<std::string> read_file_bounded_at(int directory_fd, const std::filesystem::path& path,
                                                               ReadFileOptions options);

}  // namespace Zarn::FileSystem
