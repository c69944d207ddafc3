// The directories of the data directory: created private, and only ever real directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry {
class RegistryService;
}  // namespace Zarn::Build::Registry

namespace Zarn::Build::Registry::Detail {

// Makes `directory` exist as a real directory: created with `mode` when missing (its missing parents
// with the process's default modes), and refused when what stands there is a symbolic link or no
// directory, which is never followed. Each failure names the path and, where a call failed, its errno.
[[nodiscard]] Result::Result<void> make_real_directory(const std::filesystem::path& directory, mode_t mode);

// Refuses, reading only, a data directory in which a start would have to stop after making
// something, so that a refused start leaves it as it found it. Under "RegistryService::open: cannot
// create data directories": a data directory that is no directory, and a directory on the way to
// cas/blobs, action-cache/blobs or action-cache/actions that is a link or no directory, or that is
// missing where this process may not make it. Under "RegistryService::open: cannot use data
// directory '<path>'": a data directory that cannot be inspected, listed or entered, a directory on
// the way to a store that cannot be inspected, a "tmp", its "bodies", or a shard (a two-digit name) of the three
// stores, that is no real directory, and a store that cannot be listed. A data directory that does
// not exist passes.
[[nodiscard]] Result::Result<void> check_data_directory(const RegistryService& service);

// A directory as the file system knows it, whatever names it: a path may come to name another one.
struct DirectoryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DirectoryIdentity&) const = default;
};

// A directory that a start made, and which one it was.
struct MadeDirectory {
    std::filesystem::path path;
    DirectoryIdentity identity;
};

// Makes the data directory itself when missing, mode 0700 (the document in it holds password and token
// digests), with its missing parents; an existing one may be reached through a link. Returns the
// directories this call made, outermost first, the data directory last (none when it existed). A
// failure removes the parents it made (when still empty and still the ones made) and comes under
// "RegistryService::open: cannot create data directories".
[[nodiscard]] Result::Result<std::vector<MadeDirectory>> make_data_directory(const RegistryService& service);

// The directory whose file system holds the data directory as a start finds it: the data directory, or
// its nearest ancestor that exists when it does not exist yet ("." for a relative path).
[[nodiscard]] std::filesystem::path nearest_existing_directory(const std::filesystem::path& data_dir);

// What a start makes, taken back unless the start succeeds, and nothing else: another process may
// write beside a new data directory (in a parent the start made), move it away or make another at its
// path while the start runs. Once the start holds the directory's lock (hold), the entries a start
// makes (the metadata document, "registry.lock", "device-cookie.key", "audit.jsonl", "cas",
// "action-cache", "tmp") that
// were absent are noted; on a refusal they are removed through the locked directory itself, wherever
// it is named by then. Then each directory that make_data_directory made is removed, deepest first,
// only when empty and while its path still names the directory made: the data directory itself only
// while this start holds its lock, or can take it, so that no other start that holds it loses it.
// Removal is best effort.
class StartFootprint {
  public:
    // `made`: what make_data_directory returned.
    StartFootprint(const RegistryService& service, std::vector<MadeDirectory> made);
    ~StartFootprint();
    StartFootprint(const StartFootprint&) = delete;
    StartFootprint& operator=(const StartFootprint&) = delete;
    // More directories that a start made: those of a start begun over.
    void add(std::vector<MadeDirectory> made);
    // An entry of the data directory that the start made after it took the lock (the copy of a damaged
    // document), removed again when the start is refused.
    void add_entry(const std::filesystem::path& path) { entries_.push_back(path.filename()); }
    // The start holds the data directory through `lock` (a descriptor of the directory itself), which
    // stays open until the footprint is gone.
    void hold(const System::OwnedFd& lock);
    // Whether the data directory's path still names the directory that the start locked.
    [[nodiscard]] bool path_names_held() const noexcept;
    // The start succeeded: what it made stays.
    void keep() noexcept { kept_ = true; }

  private:
    void remove_entries() const noexcept;
    void remove_made_data_directory(const MadeDirectory& directory) const noexcept;

    std::filesystem::path data_dir_;
    std::vector<MadeDirectory> made_;
    std::vector<std::filesystem::path> entries_;
    const System::OwnedFd* lock_ = nullptr;
    std::optional<DirectoryIdentity> held_;
    bool kept_ = false;
};

// The identity of the directory that `fd` is open on; none when it cannot be read.
[[nodiscard]] std::optional<DirectoryIdentity> identity_of(int fd) noexcept;

// Whether `path` names (following links) the directory of `identity`.
[[nodiscard]] bool names_directory(const std::filesystem::path& path, const DirectoryIdentity& identity) noexcept;

// Where the HTTP server keeps request bodies while they arrive: "tmp/bodies", beside the upload
// staging directories, on the file system of the stores.
[[nodiscard]] std::filesystem::path body_spool_directory(const std::filesystem::path& data_dir);

// What follows works below the data directory `data_dir` as locked, open as `data_dir_fd`: a start
// writes only into the directory it holds, whatever the path names meanwhile (a directory moved away
// and another made at its path). Paths name what is made in messages only.

// Makes "tmp" and its "bodies" when missing, mode 0700, refusing a link or a non-directory there, and
// gives "bodies" open for reading.
[[nodiscard]] Result::Result<System::OwnedFd> make_body_spool_directory(const std::filesystem::path& data_dir,
                                                                        int data_dir_fd);

// Creates cas/blobs, action-cache/blobs and action-cache/actions when missing, mode 0700, as
// make_body_spool_directory does. All three are attempted; the first failure is returned under
// "RegistryService::open: cannot create data directories".
[[nodiscard]] Result::Result<void> create_data_directories(const RegistryService& service, int data_dir_fd);

// Makes (mode 0700) or finds each directory of `relative` below the directory open as `parent_fd`
// (`parent`), one level at a time, never through a link; gives the last one open as a path (O_PATH), for
// the *at calls below it. A failure names the directory as make_real_directory's do.
[[nodiscard]] Result::Result<System::OwnedFd> make_real_directories_at(int parent_fd,
                                                                       const std::filesystem::path& parent,
                                                                       const std::filesystem::path& relative);

// The directory `relative` below the directory open as `parent_fd`, open as a path (O_PATH), reached
// without following any link; an empty handle (errno set) when there is none such.
[[nodiscard]] System::OwnedFd open_real_directory_at(int parent_fd, const std::filesystem::path& relative) noexcept;

// The names in the directory open as `directory_fd` (O_PATH will do), but "." and ".."; none when it
// cannot be listed.
[[nodiscard]] std::vector<std::string> names_in(int directory_fd);

// Unlinks `name` below the directory open as `parent` when it is a regular file (never a link, never a
// directory); whether it did.
bool unlink_regular_file_at(int parent, const char* name) noexcept;

// Removes `name` below the directory open as `parent` and, when it is a directory, all it holds, never
// following a link; best effort: whether `name` is gone by this call.
bool remove_tree_at(int parent, const char* name) noexcept;

}  // namespace Zarn::Build::Registry::Detail
