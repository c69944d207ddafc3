// A test guard that runs its scope in another working directory and returns to the old one.
#pragma once

#include <filesystem>

namespace ZarnTest {

class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(previous_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::filesystem::path previous_;
};

}  // namespace ZarnTest
