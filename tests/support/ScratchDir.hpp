// ScratchDir: a private temporary directory for tests, removed with its contents. Built on
// mkdtemp, so that tests of the file-system primitives do not lean on the code they test.
#pragma once

#include <filesystem>
#include <string_view>

namespace ZarnTest {

class ScratchDir {
  public:
    explicit ScratchDir(std::string_view prefix);
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace ZarnTest
