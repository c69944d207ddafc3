// Tar fixtures for tests: a builder of raw ustar/PAX/GNU headers (links, FIFOs, devices,
// crafted entries), GNU tar archives of a small tree, and the small file and command helpers
// they need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZarnTest {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] Bytes to_bytes(std::string_view text);
[[nodiscard]] std::string to_string(const Bytes& bytes);

// One raw 512-byte ustar header. Fields left at their defaults give a plain file.
struct TarHeader {
    std::string name;
    char typeflag = '0';
    std::uint32_t mode = 0644;
    std::uint64_t size = 0;  // declared size, written in octal (11 digits max)
    std::string linkname;
    std::string prefix;
    bool ustar_magic = true;
    std::int64_t mtime = 0;
};

// Encodes `header` as a 512-byte block with a correct (unsigned) checksum.
[[nodiscard]] Bytes encode_header(const TarHeader& header);
// Recomputes the checksum of a 512-byte block at `offset` of `archive` in place.
void fix_checksum(Bytes& archive, std::size_t offset);
// "<len> key=value\n" with the self-counting length.
[[nodiscard]] std::string pax_record(std::string_view key, std::string_view value);

// Builds a tar stream entry by entry; finish() appends the two zero blocks.
class TarBuilder {
  public:
    TarBuilder& file(std::string_view name, std::string_view content, std::uint32_t mode = 0644);
    TarBuilder& directory(std::string_view name, std::uint32_t mode = 0755);
    TarBuilder& symlink(std::string_view name, std::string_view target);
    TarBuilder& hardlink(std::string_view name, std::string_view target);
    TarBuilder& fifo(std::string_view name);
    TarBuilder& char_device(std::string_view name);
    // A header declaring `size` bytes followed by `content` padded to a block boundary.
    TarBuilder& raw(const TarHeader& header, std::string_view content = {});
    // A PAX extended header ('x', or 'g' when `global`) carrying `records` verbatim.
    TarBuilder& pax(std::string_view records, bool global = false);
    // A GNU long-name ('L') or long-link ('K') header carrying `name` and a NUL.
    TarBuilder& gnu_long(char typeflag, std::string_view name);
    // Arbitrary bytes appended as they are.
    TarBuilder& bytes(const Bytes& data);

    [[nodiscard]] Bytes finish() const;  // with the end-of-archive blocks
    [[nodiscard]] const Bytes& unterminated() const noexcept { return data_; }

  private:
    void append_padded(std::string_view content);
    Bytes data_;
};

// Whole-file helpers for test files.
[[nodiscard]] Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content, std::uint32_t mode = 0644);
void write_file(const std::filesystem::path& path, const Bytes& content);

// Runs a program (looked up on PATH, no shell) in `cwd`, returning its exit code and stdout.
struct CommandOutcome {
    int exit_code = -1;
    std::string output;
};
[[nodiscard]] CommandOutcome run_command(const std::vector<std::string>& argv,
                                         const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A small tree made with GNU tar: "top/" (dir), "top/a.txt" 0644 "alpha\n",
// "top/run.sh" 0755 "#!/bin/sh\n", "top/sub/" and "top/sub/b.bin" (300 bytes).
// `format` is "ustar", "pax", "gnu" or "v7"; `compression` "", "gzip" or "zstd".
[[nodiscard]] std::filesystem::path make_gnu_tar(const std::filesystem::path& work_dir, std::string_view format,
                                                 std::string_view compression);
[[nodiscard]] std::string gnu_tree_b_bin();

// `input` compressed by the "gzip" or "zstd" program.
[[nodiscard]] Bytes compress_with(std::string_view program, const Bytes& input);

// One zstd frame holding `content` (at most 128 KiB) as a single raw block, whose header asks for the
// window that `window_descriptor` encodes (2^(10 + d/8) and d%8 eighths of that on top) and declares
// no content size, so that a decoder has to provide the whole window.
[[nodiscard]] Bytes zstd_raw_frame(const Bytes& content, std::uint8_t window_descriptor);

}  // namespace ZarnTest
