// Response bodies served straight from files: opening a bounded regular file as an HttpFileBody, and
// checking that a stored blob's file still holds its digest before it is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry::Detail {

// The whole of the regular file at `path` (symbolic links followed) as a file body, or nothing when
// it cannot be opened, is not a regular file or holds more than `max_bytes`. The file is opened
// without blocking, so a FIFO in its place cannot hold the caller.
[[nodiscard]] std::optional<HttpFileBody> open_file_body(const std::filesystem::path& path, std::uint64_t max_bytes);

// Why a stored blob cannot be handed out: its file does not hold its digest (or could not be read
// through), or the server's own hashing failed.
struct BlobRefusal {
    bool hash_failed = false;  // the server's own hashing failed; otherwise the blob is bad
    Result::Error cause;
};

// Checks that `body`, the whole of a stored blob's file, holds the bytes whose lowercase hex SHA-256
// is `sha256`: by reading it once, unless this process did so less than the trust limit ago and the
// file has not changed through the file system since (blobs are immutable, so that is the common
// case). That shortcut is no proof: damage below the file system keeps the file's identity, and the
// trust limit bounds how long it can go unseen. The answer is then sent from this same descriptor,
// so the bytes checked are the bytes that leave. Nothing when they match.
[[nodiscard]] std::optional<BlobRefusal> verify_blob_body(const HttpFileBody& body, std::string_view sha256);

}  // namespace Zarn::Build::Registry::Detail
