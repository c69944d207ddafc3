// Request bodies in unnamed files of the spool directory.
#include "Registry/BodySpool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "Registry/DataDirectory.hpp"
#include "Zarn/Encoding/Hex.hpp"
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

SpooledBody::SpooledBody(System::OwnedFd file, SpoolTally tally) : file_(std::move(file)), tally_(std::move(tally)) {
    if (auto created = Crypto::Hasher::create(Crypto::HashAlgorithm::Sha256)) hasher_.emplace(std::move(*created));
}

SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
    if (this == &other) return *this;
    if (tally_) tally_->fetch_sub(size_, std::memory_order_relaxed);
    file_ = std::move(other.file_);
    tally_ = std::move(other.tally_);
    size_ = std::exchange(other.size_, 0);
    hasher_ = std::move(other.hasher_);
    digest_ = std::move(other.digest_);
    return *this;
}

SpooledBody::~SpooledBody() {
    if (tally_) tally_->fetch_sub(size_, std::memory_order_relaxed);
}

// A failed write may have stored part of the bytes; the file is given up then, so only whole appends count.
int SpooledBody::append(std::string_view bytes) {
    const std::span<const std::byte> data = std::as_bytes(std::span(bytes));
    const int failed = FileSystem::detail::write_all_eintr(file_.get(), data);
    if (failed != 0) return failed;
    size_ += bytes.size();
    if (tally_) tally_->fetch_add(bytes.size(), std::memory_order_relaxed);
    if (hasher_ && !hasher_->update(data)) hasher_.reset();
    return 0;
}

Result::Result<std::string> SpooledBody::sha256() {
    if (digest_) return *digest_;
    if (!hasher_) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::Internal,
                                                         "HttpServer: a spooled body's SHA-256 failed"));
    }
    auto digest = hasher_->finalize();
    hasher_.reset();
    if (!digest) return Result::failure(std::move(digest).error());
    digest_ = Encoding::Hex::encode(std::span<const std::byte>(*digest));
    return *digest_;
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

Result::Result<BodySpool> BodySpool::open(const std::filesystem::path& directory, SpoolFiles files, SpoolTally tally) {
    System::OwnedFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_fd) {
        return Result::failure(System::errno_error(
            fmt::format("HttpServer: cannot open the body spool directory '{}'", directory.native()), errno));
    }
    if (!tally) tally = std::make_shared<std::atomic<std::uint64_t>>(0);
    return BodySpool(std::move(directory_fd), directory, files, std::move(tally));
}

Result::Result<SpooledBody> BodySpool::create() {
    if (!named_) {
        System::OwnedFd file(::openat(directory_fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kBodyFileMode));
        if (file) return SpooledBody(std::move(file), tally_);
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
    return SpooledBody(std::move(file), tally_);
}

std::vector<std::filesystem::path> remove_spool_leftovers(int directory_fd, const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> removed;
    for (const std::string& name : names_in(directory_fd)) {
        if (FileSystem::detail::temporary_name_target(name, kBodyFileTag) != kBodyFileName) continue;
        if (unlink_regular_file_at(directory_fd, name.c_str())) removed.push_back(directory / name);
    }
    return removed;
}

}  // namespace Zarn::Build::Registry::Detail
