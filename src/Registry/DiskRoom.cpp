// The data disk's room, shared between request bodies and unpacked trees.
#include "Registry/DiskRoom.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>

#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

std::uint64_t less_floored(std::uint64_t from, std::uint64_t taken) { return from - std::min(from, taken); }

}  // namespace

DiskClaim& DiskClaim::operator=(DiskClaim&& other) noexcept {
    if (this == &other) return *this;
    if (room_) room_->release(bytes_);
    room_ = std::exchange(other.room_, {});
    bytes_ = other.bytes_;
    return *this;
}

DiskClaim::~DiskClaim() {
    if (room_) room_->release(bytes_);
}

DiskRoom::DiskRoom(FreeSpace free_space, std::uint64_t reserve)
    : free_space_(std::move(free_space)), reserve_(reserve), tally_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

Result::Result<std::shared_ptr<DiskRoom>> DiskRoom::open(const std::filesystem::path& directory,
                                                         std::uint64_t reserve) {
    const System::OwnedFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_fd) {
        return Result::failure(System::errno_error(
            fmt::format("HttpServer: cannot open the body spool directory '{}'", directory.native()), errno));
    }
    return of(directory_fd.get(), reserve);
}

// A descriptor of its own, so that the room outlives whoever lent it one.
Result::Result<std::shared_ptr<DiskRoom>> DiskRoom::of(int directory_fd, std::uint64_t reserve) {
    auto own = std::make_shared<System::OwnedFd>(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0));
    if (!*own) return Result::failure(System::errno_error("HttpServer: cannot keep the body spool directory", errno));
    return with(
        [own]() -> std::optional<std::uint64_t> {
            struct statvfs status {};
            if (::fstatvfs(own->get(), &status) != 0) return std::nullopt;
            return std::uint64_t{status.f_bavail} * std::uint64_t{status.f_frsize};
        },
        reserve);
}

std::shared_ptr<DiskRoom> DiskRoom::with(FreeSpace free_space, std::uint64_t reserve) {
    return std::shared_ptr<DiskRoom>(new DiskRoom(std::move(free_space), reserve));
}

// What bodies may hold in all: the free space, with what the open body files took of it already,
// less the reserve and what trees being unpacked claimed.
std::optional<std::uint64_t> DiskRoom::room_locked() const {
    const std::optional<std::uint64_t> free = free_space_();
    if (!free) return std::nullopt;
    const std::uint64_t spooled = tally_->load(std::memory_order_relaxed);
    return less_floored(less_floored(*free + spooled, reserve_), claimed_);
}

// A claim may take the reserve, as a tree did before it was counted at all; what it may not take is
// the room of bodies granted and not yet written, or of another claim.
Result::Result<DiskClaim> DiskRoom::claim(std::uint64_t bytes) {
    std::lock_guard hold(mutex_);
    const std::optional<std::uint64_t> free = free_space_();
    const std::uint64_t spooled = tally_->load(std::memory_order_relaxed);
    // A disk that cannot be asked protects nothing by a refusal; the write itself then tells.
    if (free && bytes > less_floored(less_floored(*free + spooled, granted_), claimed_)) {
        return Result::failure(System::errno_error(
            fmt::format("Registry: {} bytes do not fit beside the request bodies being stored", bytes), ENOSPC));
    }
    claimed_ += bytes;
    return DiskClaim(shared_from_this(), bytes);
}

void DiskRoom::release(std::uint64_t bytes) noexcept {
    std::lock_guard hold(mutex_);
    claimed_ -= std::min(claimed_, bytes);
}

}  // namespace Zarn::Build::Registry::Detail
