// Small file helpers for tests: write and read whole files, list names, errno texts, umask.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ZarnTest {

// Creates or truncates `path` with `content`; aborts the test binary's expectations on failure.
void write_text(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`, or "<unreadable>" when it cannot be read.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

// The names in `dir`, sorted.
[[nodiscard]] std::vector<std::string> list_names(const std::filesystem::path& dir);

// Every entry below `dir`, links not followed, one line each: its path relative to `dir`, its kind
// ("d", "f", "l" or "o") and its permission bits, sorted; for comparing a tree before and after.
[[nodiscard]] std::vector<std::string> list_tree(const std::filesystem::path& dir);

// The names in `dir` that contain `fragment`, sorted.
[[nodiscard]] std::vector<std::string> names_containing(const std::filesystem::path& dir, std::string_view fragment);

// The permission bits (07777) of `path` itself, links not followed; an expectation fails when it
// cannot be inspected.
[[nodiscard]] mode_t mode_of(const std::filesystem::path& path);

// The suffix that system errors append for an errno: " (errno=N: text)".
[[nodiscard]] std::string errno_suffix(int error_number);

// Sets the process umask for the life of the scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

inline std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

}  // namespace ZarnTest
