// TempDir: exclusive creation under fresh names, and removal that proves identity before deleting.
#include "Zarn/System/TempDir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "System/FileSystemTesting.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::FileSystem {
namespace {

using System::errno_error;
using System::make_system_error;
using System::OwnedFd;
using System::SystemErrorCode;

constexpr int kMaxNameAttempts = 32;
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A base written with a trailing separator names the same directory as without it.
std::filesystem::path without_trailing_separator(const std::filesystem::path& base) {
    if (!base.empty() && !base.has_filename()) return base.parent_path();
    return base;
}

bool prefix_is_valid(std::string_view prefix) {
    return prefix.find('/') == std::string_view::npos && prefix.find('\0') == std::string_view::npos;
}

// Reads the whole directory before deleting anything, deletes its non-directories (links as
// links), and returns the names of its subdirectories in the order read. Entries that cannot
// be examined are left alone.
std::vector<std::string> unlink_files_collect_dirs(int dir_fd) {
    std::vector<std::string> dirs;
    std::vector<std::string> others;
    const int duplicate = ::dup(dir_fd);
    if (duplicate < 0) return dirs;
    DIR* stream = ::fdopendir(duplicate);
    if (stream == nullptr) {
        ::close(duplicate);
        return dirs;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        (S_ISDIR(st.st_mode) ? dirs : others).emplace_back(name);
    }
    ::closedir(stream);
    for (const auto& name : others) ::unlinkat(dir_fd, name.c_str(), 0);
    return dirs;
}

}  // namespace

struct TempDir::Impl {
    std::filesystem::path path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

TempDir::TempDir(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TempDir::TempDir(TempDir&& other) noexcept = default;

TempDir::TempDir(std::string_view prefix) {
    auto created = create_unique_dir(std::filesystem::temp_directory_path(), prefix);
    if (!created) throw std::system_error(std::error_code(EEXIST, std::generic_category()), created.error().message);
    impl_ = std::move(created->impl_);
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove_if_owned();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

TempDir::~TempDir() { remove_if_owned(); }

const std::filesystem::path& TempDir::path() const noexcept {
    static const std::filesystem::path kEmpty;
    return impl_ ? impl_->path : kEmpty;
}

std::filesystem::path TempDir::operator/(std::string_view name) const { return path() / name; }

Result::Result<TempDir> TempDir::create_unique_dir(const std::filesystem::path& base, std::string_view prefix) {
    const std::filesystem::path parent = without_trailing_separator(base);
    if (!prefix_is_valid(prefix)) {
        return Result::failure(
            make_system_error(SystemErrorCode::InvalidArgument, "TempDir: prefix must not contain '/' or NUL"));
    }
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::filesystem::path candidate = parent / fmt::format("{}{:016x}", prefix, detail::next_temp_entropy());
        if (::mkdir(candidate.c_str(), 0700) != 0) {
            const int error_number = errno;
            if (error_number == EEXIST) continue;
            return Result::failure(
                errno_error(fmt::format("TempDir: failed creating '{}'", candidate.native()), error_number));
        }
        OwnedFd fd(::open(candidate.c_str(), kDirOpenFlags));
        if (!fd) {
            const int error_number = errno;
            ::rmdir(candidate.c_str());
            return Result::failure(errno_error("TempDir: open failed after mkdir", error_number));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            const int error_number = errno;
            fd = OwnedFd();
            ::rmdir(candidate.c_str());
            return Result::failure(errno_error("TempDir: fstat failed", error_number));
        }
        // Owned before logging, so a throwing log sink still leaves nothing behind.
        TempDir created(std::make_unique<Impl>(Impl{std::move(candidate), st.st_dev, st.st_ino}));
        Log::log(Log::Level::Debug, "FileSystem", "TempDir: created '{}'", created.path().native());
        return created;
    }
    return Result::failure(make_system_error(SystemErrorCode::AlreadyExists,
                                             "TempDir: failed to create unique directory after 32 attempts", EEXIST));
}

void TempDir::remove_if_owned() noexcept {
    if (!impl_ || impl_->path.empty()) return;
    const std::filesystem::path& dir = impl_->path;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) || st.st_dev != impl_->dev || st.st_ino != impl_->ino) return;
    if (st.st_uid != ::geteuid()) return;
    if (const auto& hook = detail::testing::current_faults().before_tempdir_open) hook(dir);

    const int fd = ::open(dir.c_str(), kDirOpenFlags);
    if (fd < 0) return;
    // The path may have been swapped since lstat; only the descriptor's identity counts, and
    // without it nothing is deleted, not even an empty directory by path.
    struct stat opened {};
    const bool still_ours = ::fstat(fd, &opened) == 0 && opened.st_dev == impl_->dev && opened.st_ino == impl_->ino;
    if (still_ours) clear_dir_contents_nofollow(fd);
    ::close(fd);
    if (still_ours) ::rmdir(dir.c_str());
    Log::log_nothrow(Log::Level::Debug, "FileSystem", "TempDir: removed '{}'", dir.native());
}

void TempDir::clear_dir_contents_nofollow(int descriptor) noexcept {
    // An explicit stack in place of recursion: nesting depth of the tree cannot exhaust the
    // thread's stack. Deletion order matches a depth-first recursive walk.
    struct Level {
        int fd;
        std::string name;  // this directory's name in its parent; empty for the root
        std::vector<std::string> subdirs;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back(Level{descriptor, {}, unlink_files_collect_dirs(descriptor)});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next < top.subdirs.size()) {
            std::string name = std::move(top.subdirs[top.next++]);
            const int child = ::openat(top.fd, name.c_str(), kDirOpenFlags);
            if (child < 0) continue;  // left as it is
            std::vector<std::string> subdirs = unlink_files_collect_dirs(child);
            stack.push_back(Level{child, std::move(name), std::move(subdirs)});
            continue;
        }
        if (stack.size() == 1) break;  // the caller's descriptor stays open
        const int finished = top.fd;
        const std::string name = std::move(top.name);
        stack.pop_back();
        ::close(finished);
        ::unlinkat(stack.back().fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace Zarn::FileSystem
