// DiskRoom: the data disk's free space, shared by what the registry writes there: request bodies,
// granted room by the I/O thread as they are admitted, and trees unpacked to check an upload, which
// claim theirs from the handler thread before a byte of them is written. Neither takes room promised
// to the other, so a granted body finds its room and an unpacked tree never fails one.
//
//   auto room = ZARN_TRY(DiskRoom::open(spool_directory, reserve));          // when the server starts
//   BodySpool spool = ZARN_TRY(BodySpool::open(directory, files, room->tally()));
//   room->grant(asked, [&](std::optional<std::uint64_t> limit) { ...; return granted_bytes; });  // I/O thread
//   DiskClaim claim = ZARN_TRY(room->claim(bytes));                         // handler, before unpacking
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Registry/BodySpool.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry::Detail {

class DiskRoom;

// Room claimed for a tree being unpacked; it goes back when the claim is dropped, after the tree.
class DiskClaim {
  public:
    DiskClaim() = default;
    DiskClaim(DiskClaim&& other) noexcept : room_(std::exchange(other.room_, {})), bytes_(other.bytes_) {}
    DiskClaim& operator=(DiskClaim&& other) noexcept;
    DiskClaim(const DiskClaim&) = delete;
    DiskClaim& operator=(const DiskClaim&) = delete;
    ~DiskClaim();

    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

  private:
    friend class DiskRoom;
    DiskClaim(std::shared_ptr<DiskRoom> room, std::uint64_t bytes) noexcept : room_(std::move(room)), bytes_(bytes) {}

    std::shared_ptr<DiskRoom> room_;
    std::uint64_t bytes_ = 0;
};

class DiskRoom : public std::enable_shared_from_this<DiskRoom> {
  public:
    // What the file system has free for the process; none when it cannot be asked.
    using FreeSpace = std::function<std::optional<std::uint64_t>()>;

    // The room of the file system that holds `directory`, less `reserve`: the small writes nobody
    // claims (documents, audit lines, directories, bodies too short for a file) take theirs from it.
    [[nodiscard]] static Result::Result<std::shared_ptr<DiskRoom>> open(const std::filesystem::path& directory,
                                                                        std::uint64_t reserve);
    // The room of the file system that holds the directory open as `directory_fd` (borrowed).
    [[nodiscard]] static Result::Result<std::shared_ptr<DiskRoom>> of(int directory_fd, std::uint64_t reserve);
    // The same with the free space told by `free_space` (tests).
    [[nodiscard]] static std::shared_ptr<DiskRoom> with(FreeSpace free_space, std::uint64_t reserve);

    // Bytes in the body files still open: room that was free before those bodies arrived.
    [[nodiscard]] const SpoolTally& tally() const noexcept { return tally_; }

    // I/O thread. Runs `decide` with what bodies may hold granted now (nothing when `asked` is false
    // or the disk cannot be asked: the last limit stays), and records what they hold granted after
    // it. Under the room's lock, so that no claim takes the same bytes meanwhile.
    template <class Decide>
    void grant(bool asked, Decide&& decide) {
        std::lock_guard hold(mutex_);
        granted_ = decide(asked ? room_locked() : std::nullopt);
    }

    // Handler thread. `bytes` of the free space that no body was granted and no other claim took
    // (the reserve included), or a failure (ENOSPC) when there is not that much.
    [[nodiscard]] Result::Result<DiskClaim> claim(std::uint64_t bytes);

  private:
    friend class DiskClaim;
    DiskRoom(FreeSpace free_space, std::uint64_t reserve);

    // What bodies may hold in all; none when the disk cannot be asked.
    [[nodiscard]] std::optional<std::uint64_t> room_locked() const;
    void release(std::uint64_t bytes) noexcept;

    FreeSpace free_space_;
    std::uint64_t reserve_;
    SpoolTally tally_;
    std::mutex mutex_;
    std::uint64_t claimed_ = 0;  // by trees being unpacked
    std::uint64_t granted_ = 0;  // to bodies, as the I/O thread last told
};

}  // namespace Zarn::Build::Registry::Detail
