// The built-in ustar/PAX writer, whose bytes are a compatibility contract: deterministic
// source archives and their digests are made of them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "Zarn/Archive/ByteSink.hpp"
#include "Zarn/Archive/CreationRecords.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive::Detail {

inline constexpr std::size_t kTarBlock = 512;
inline constexpr std::uint64_t kMaxUstarSize = 8589934591ULL;  // 11 octal digits

// One validated item, in the order it is written.
struct BuiltinCreateItem {
    std::string path;  // without a trailing '/'
    bool is_directory = false;
    std::uint32_t mode = 0644;
    std::uint64_t size = 0;
    std::span<const std::uint8_t> data;  // content when fd is negative
    int fd = -1;                         // content descriptor, borrowed
};

using HeaderBlock = std::array<std::uint8_t, kTarBlock>;

// Fills `block` with one ustar header (name split into prefix/name where it fits).
void build_ustar_header(HeaderBlock& block, std::string_view name, char typeflag, std::uint32_t mode, std::uint32_t uid,
                        std::uint32_t gid, std::uint64_t size, std::uint64_t mtime);

// "<L> key=value\n" where L is the record's own length.
[[nodiscard]] std::string make_pax_record(std::string_view key, std::string_view value);

// Writes `items` in order, each as [PAX 'x' header] + ustar header + padded content, then
// two zero blocks. Reads deterministic, mtime, uid, gid, stop and io_chunk_bytes of `options`.
[[nodiscard]] Result::Result<void> write_builtin_tar(ByteSink& sink, std::span<const BuiltinCreateItem> items,
                                                     const CreationOptions& options);

// Reads exactly `size` bytes of `fd` into `sink` through `buffer`; fails when the file ends early.
[[nodiscard]] Result::Result<void> copy_exact(
    int fd, std::uint64_t size, std::span<std::uint8_t> buffer,
    const std::function<Result::Result<void>(std::span<const std::uint8_t>)>& write);

}  // namespace Zarn::Archive::Detail
