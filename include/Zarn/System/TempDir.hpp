// TempDir: a private, uniquely named temporary directory removed with its contents by its owner.
//
//   Zarn::FileSystem::TempDir staging("upload_");        // throws std::system_error on failure
//   auto archive = staging / "upload.tar";               // paths inside the directory
//   // ...the destructor removes the tree, but only while the path is still this directory
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "Zarn/Result/Result.hpp"

namespace Zarn::FileSystem {

class TempDir {
  public:
    // Creates "<prefix><16 hex digits>" with mode 0700 under std::filesystem::temp_directory_path().
    // Throws std::system_error with code EEXIST (generic category) and the error's message on
    // any failure; callers that need the precise code use create_unique_dir.
    explicit TempDir(std::string_view prefix);

    // The non-throwing creator: makes the directory directly below `base`. The prefix must not
    // contain '/' or NUL; a name that already exists is skipped, up to 32 attempts.
    [[nodiscard]] static Result::Result<TempDir> create_unique_dir(const std::filesystem::path& base,
                                                                   std::string_view prefix);

    TempDir(TempDir&& other) noexcept;
    // Removes the directory this object owns, then takes over `other`'s.
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    // The directory; empty when this object owns nothing (moved from).
    [[nodiscard]] const std::filesystem::path& path() const noexcept;

    // The directory's path with `name` appended by ordinary path composition (not checked:
    // an absolute name replaces the directory).
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const;

    // Removes the tree when the path still names the directory that was created (same device
    // and inode, a directory, owned by the effective user); otherwise deletes nothing. Silent.
    void remove_if_owned() noexcept;

    // Deletes everything inside the open directory `descriptor` without following symbolic
    // links; the descriptor stays open and the directory itself stays. Silent.
    static void clear_dir_contents_nofollow(int descriptor) noexcept;

  private:
    struct Impl;
    explicit TempDir(std::unique_ptr<Impl> impl) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::FileSystem
