// Request bodies in unnamed files of the spool directory.
#include "Registry/BodySpool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

constexpr mode_t kBodyFileMode = 0600;
// A named body file is ".body.<tag><16 hex digits>", so that the sweep knows it for one.
constexpr std::string_view kBodyFileName = "body";
constexpr std::string_view kBodyFileTag = "spool_";

// Errors by which a file system (or an older kernel) says it cannot make unnamed files.
bool refuses_unnamed(int error_number) {
    return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

Result::Error cannot_create(const std::filesystem::path& directory, int error_number) {
    return System::errno_error(fmt::format("HttpServer: cannot create a body file in '{}'", directory.native()),
                               error_number);
}

}  // namespace

int SpooledBody::append(std::string_view bytes) noexcept {
    const int failed = FileSystem::detail::write_all_eintr(file_.get(), std::as_bytes(std::span(bytes)));
    if (failed == 0) size_ += bytes.size();
    return failed;
}

Result::Result<std::string> SpooledBody::load() const {
    std::string body(static_cast<std::size_t>(size_), '\0');
    std::size_t done = 0;
    while (done < body.size()) {
        const ssize_t got = ::pread(file_.get(), body.data() + done, body.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Result::failure(System::errno_error("HttpServer: cannot read a spooled body back", errno));
        // Shorter than what was written: the file lost bytes that its writes were told were stored.
        if (got == 0) return Result::failure(System::errno_error("HttpServer: a spooled body came back short", EIO));
        done += static_cast<std::size_t>(got);
    }
    return body;
}

Result::Result<BodySpool> BodySpool::open(const std::filesystem::path& directory, SpoolFiles files) {
    System::OwnedFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_fd) {
        return Result::failure(System::errno_error(
            fmt::format("HttpServer: cannot open the body spool directory '{}'", directory.native()), errno));
    }
    return BodySpool(std::move(directory_fd), directory, files);
}

Result::Result<SpooledBody> BodySpool::create() {
    if (!named_) {
        System::OwnedFd file(::openat(directory_fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kBodyFileMode));
        if (file) return SpooledBody(std::move(file));
        const int error_number = errno;
        if (!refuses_unnamed(error_number)) return Result::failure(cannot_create(directory_, error_number));
        named_ = true;
    }
    return create_named();
}

// The name exists only between the open and the unlink. A start sweeping leftovers while the server
// already takes connections may have unlinked it first: the file stays this one's all the same.
Result::Result<SpooledBody> BodySpool::create_named() {
    System::OwnedFd file;
    auto named =
        FileSystem::detail::create_under_unique_name(kBodyFileName, kBodyFileTag, [&](const std::string& name) {
            file = System::OwnedFd(::openat(directory_fd_.get(), name.c_str(),
                                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBodyFileMode));
            return file ? 0 : errno;
        });
    if (!named) return Result::failure(cannot_create(directory_, named.error()));
    if (::unlinkat(directory_fd_.get(), named->c_str(), 0) != 0 && errno != ENOENT) {
        return Result::failure(System::errno_error(
            fmt::format("HttpServer: cannot unlink body file '{}'", (directory_ / *named).native()), errno));
    }
    return SpooledBody(std::move(file));
}

std::vector<std::filesystem::path> remove_spool_leftovers(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (FileSystem::detail::temporary_name_target(name, kBodyFileTag) != kBodyFileName) continue;
        struct stat status {};
        if (::lstat(entry->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (::unlink(entry->path().c_str()) == 0) removed.push_back(entry->path());
    }
    return removed;
}

}  // namespace Zarn::Build::Registry::Detail
