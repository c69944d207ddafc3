// Low-level helpers shared by every durable file operation: temporary names and entries, whole
// writes and fsync.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace Zarn::FileSystem::detail {

// The 64-bit value in every temporary name of the system (16 lowercase hex digits when printed).
// Kernel randomness mixed with a process-wide counter, so two calls in one process never
// collide even when the kernel returns the same bytes; falls back to the steady clock when
// getrandom is unavailable. Never fails.
[[nodiscard]] std::uint64_t next_temp_entropy() noexcept;

// fsync that repeats while interrupted. Returns 0 on success, otherwise the errno of the failure.
[[nodiscard]] int fsync_eintr(int descriptor) noexcept;

// Writes every byte of `data`, resuming after short writes and interruptions. A write that accepts
// nothing while data remains gives EIO rather than a retry, so a stuck device cannot spin the caller.
// Returns 0 on success, otherwise the errno of the failure; bytes written before it stay.
[[nodiscard]] int write_all_eintr(int descriptor, std::span<const std::byte> data) noexcept;

// The directory that holds `path`: its parent, or "." for a bare name.
[[nodiscard]] std::filesystem::path parent_or_dot(const std::filesystem::path& path);

// An entry created under a temporary name in a directory; unlinked on destruction unless it was
// renamed into place, so a failed replacement leaves neither a partial file nor a stray copy. The
// directory descriptor is borrowed and must outlive the entry.
class TemporaryEntry {
  public:
    TemporaryEntry(int dir_fd, std::string name) noexcept : dir_fd_(dir_fd), name_(std::move(name)) {}
    TemporaryEntry(const TemporaryEntry&) = delete;
    TemporaryEntry& operator=(const TemporaryEntry&) = delete;
    ~TemporaryEntry();

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    void mark_renamed() noexcept { renamed_ = true; }

  private:
    int dir_fd_;
    std::string name_;
    bool renamed_ = false;
};

// The tags of the temporary siblings that replace_file and copy_isolated create and rename into place.
inline constexpr std::string_view kReplaceTempTag = "zarn_tmp_";
inline constexpr std::string_view kCopyTempTag = "zarn_cp_";

// Whether `text` is a temporary name's entropy as printed: exactly 16 lowercase hex digits.
[[nodiscard]] bool is_temp_entropy_text(std::string_view text) noexcept;

// The file name that a temporary name ".{file_name}.{tag}{16 hex digits}" of create_under_unique_name
// stands for; none for any other name, so that a sweep of leftovers never takes anything else.
[[nodiscard]] std::optional<std::string_view> temporary_name_target(std::string_view name, std::string_view tag);

// Creates an entry under fresh names ".{name}.{tag}{hex}" until one did not exist yet. `create`
// returns 0 or an errno. Gives the created name, or the errno (EEXIST once all attempts collided).
template <typename Create>
std::expected<std::string, int> create_under_unique_name(std::string_view file_name, std::string_view tag,
                                                         Create&& create) {
    constexpr int kMaxNameAttempts = 32;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = fmt::format(".{}.{}{:016x}", file_name, tag, next_temp_entropy());
        const int error_number = create(name);
        if (error_number == 0) return name;
        if (error_number != EEXIST) return std::unexpected(error_number);
    }
    return std::unexpected(EEXIST);
}

}  // namespace Zarn::FileSystem::detail
