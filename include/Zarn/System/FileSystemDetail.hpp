// Low-level helpers shared by every durable file operation: temporary names, whole writes and fsync.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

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
