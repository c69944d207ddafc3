// BodySpool: request bodies kept on disk while they arrive, so that memory holds only a read buffer per
// connection and, at the handler, the one body it works on.
//
//   BodySpool spool = ZARN_TRY(BodySpool::open(directory));   // when the server starts
//   SpooledBody body = ZARN_TRY(spool.create());               // I/O thread, when a body is let in
//   if (int error = body.append(bytes)) ...                    // I/O thread, as the bytes arrive
//   request.body = ZARN_TRY(body.load());                      // handler thread, just before the handler
//   std::string digest = ZARN_TRY(body.sha256());              // or an upload keeps the file (SpooledUpload)
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Zarn/Crypto/Hasher.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry::Detail {

// Bodies up to this length stay in the connection's memory: a file would cost more than it spares.
inline constexpr std::uint64_t kSpoolThresholdBytes = 65536;

// Bytes written to the body files that are still open, counted from any thread.
using SpoolTally = std::shared_ptr<std::atomic<std::uint64_t>>;

// One body's file: unnamed, so that it goes with its descriptor, also when the process dies. Its
// SHA-256 is taken as the bytes are written, so that an upload is never read back just to be hashed.
class SpooledBody {
  public:
    explicit SpooledBody(System::OwnedFd file, SpoolTally tally = {});
    SpooledBody(SpooledBody&& other) noexcept
        : file_(std::move(other.file_)),
          tally_(std::move(other.tally_)),
          size_(std::exchange(other.size_, 0)),
          hasher_(std::move(other.hasher_)),
          digest_(std::move(other.digest_)) {}
    SpooledBody& operator=(SpooledBody&& other) noexcept;
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;
    // Its bytes leave the tally with its file.
    ~SpooledBody();

    // Appends all of `bytes`: 0, or the errno of the failed write (ENOSPC, EIO, EFBIG, ...).
    [[nodiscard]] int append(std::string_view bytes);
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    // The whole body, read back; fails when the file does not give back the bytes written.
    [[nodiscard]] Result::Result<std::string> load() const;
    // The lowercase hex SHA-256 of every byte appended, once the body is complete (no append after);
    // the hashing's own failure, never a fallback digest.
    [[nodiscard]] Result::Result<std::string> sha256();
    // The body's file, open for reading and writing; borrowed, it lives as long as this body.
    [[nodiscard]] int file() const noexcept { return file_.get(); }

  private:
    System::OwnedFd file_;
    SpoolTally tally_;
    std::uint64_t size_ = 0;
    std::optional<Crypto::Hasher> hasher_;  // empty once the hashing failed
    std::optional<std::string> digest_;
};

// How body files are made: unnamed wherever the file system can (always, outside tests), or named and
// unlinked at once as on a file system that cannot.
enum class SpoolFiles : std::uint8_t { UnnamedWherePossible, Named };

// The directory that holds the bodies' files. A file is made unnamed (O_TMPFILE); where the file
// system refuses that, it is made under a temporary name and unlinked at once, a name that only a
// process killed in between leaves behind (see remove_spool_leftovers).
class BodySpool {
  public:
    // `tally` counts the bytes of its open files where the caller shares it (a DiskRoom's).
    [[nodiscard]] static Result::Result<BodySpool> open(const std::filesystem::path& directory,
                                                        SpoolFiles files = SpoolFiles::UnnamedWherePossible,
                                                        SpoolTally tally = {});
    // The spool in `directory_fd`, a directory open for reading already, which `directory` names.
    [[nodiscard]] static BodySpool adopt(System::OwnedFd directory_fd, std::filesystem::path directory,
                                         SpoolFiles files = SpoolFiles::UnnamedWherePossible,
                                         SpoolTally tally = {}) noexcept {
        if (!tally) tally = std::make_shared<std::atomic<std::uint64_t>>(0);
        return BodySpool(std::move(directory_fd), std::move(directory), files, std::move(tally));
    }

    [[nodiscard]] Result::Result<SpooledBody> create();
    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }
    // Bytes in the body files still open (whichever thread holds them): space that was free before
    // those bodies arrived.
    [[nodiscard]] std::uint64_t bytes_held() const noexcept { return tally_->load(std::memory_order_relaxed); }

  private:
    BodySpool(System::OwnedFd directory_fd, std::filesystem::path directory, SpoolFiles files,
              SpoolTally tally) noexcept
        : directory_fd_(std::move(directory_fd)),
          directory_(std::move(directory)),
          named_(files == SpoolFiles::Named),
          tally_(std::move(tally)) {}

    [[nodiscard]] Result::Result<SpooledBody> create_named();

    System::OwnedFd directory_fd_;
    std::filesystem::path directory_;
    bool named_ = false;  // asked for, or the file system refused O_TMPFILE once: named files from then on
    SpoolTally tally_;
};

// Removes the named body files that a killed process left in the spool directory open as
// `directory_fd` (`directory`); the removed ones are returned.
std::vector<std::filesystem::path> remove_spool_leftovers(int directory_fd, const std::filesystem::path& directory);

}  // namespace Zarn::Build::Registry::Detail
