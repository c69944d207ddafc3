// Test-only seams of the file-system primitives; each acts on the calling thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace Zarn::FileSystem::detail::testing {

// While set, next_temp_entropy returns the override's values on this thread (forcing name collisions).
void set_entropy_override(std::function<std::uint64_t()> source);

// While set, TempDir removal calls it after the path checks and before opening the directory,
// so a test can swap the path for another entry in that window.
void set_tempdir_before_open_hook(std::function<void(const std::filesystem::path&)> hook);

// Sets a seam for the life of the scope and clears it afterwards.
template <typename Setter, typename Value>
class ScopedSeam {
public:
    ScopedSeam(Setter setter, Value value) : setter_(setter) { setter_(std::move(value)); }
    ~ScopedSeam() { setter_(Value{}); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;

private:
    Setter setter_;
};

}  // namespace Zarn::FileSystem::detail::testing
