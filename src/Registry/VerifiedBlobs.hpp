// VerifiedBlobs: the stored blobs that this process has read through and found to hold their
// digest, known by file identity, so that a download of an unchanged blob within the trust limit is
// not hashed again. The identity shows every change made through the file system, not damage below
// it, so a remembered verification is evidence for a while, never a proof.
//
//   const auto started = std::chrono::system_clock::now();  // before the identity is taken
//   const FileIdentity identity = ...fstat of the open blob...;
//   if (!blobs.verified(identity, sha256)) { hash it; blobs.remember(identity, sha256, started); }
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace Zarn::Build::Registry::Detail {

// What changes whenever a file's bytes can have changed: a write, a truncation, a chmod or a rename
// sets the change time, and a new file has a new inode or device.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t change_seconds = 0;
    std::int64_t change_nanoseconds = 0;

    [[nodiscard]] static FileIdentity of(const struct stat& status) noexcept;
    bool operator==(const FileIdentity&) const = default;
};

// Bounded and safe to use from several threads at once. Memory only: a restart hashes each blob again.
class VerifiedBlobs {
  public:
    // The monotonic clock that ages remembered verifications; empty for std::chrono::steady_clock.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Identities kept at most; beyond it the one used longest ago is forgotten.
    static constexpr std::size_t kDefaultCapacity = 4096;
    // How long before the hash began the file must have last changed to be remembered. A change
    // time is read from a clock that only ticks now and then (and on some file systems counts whole
    // seconds), so a write right after the hash could keep the time it replaced; from this far back
    // on, any later write shows as a new change time.
    static constexpr std::chrono::seconds kSettleTime{2};
    // How long a remembered verification counts. Damage below the file system (a block rewritten on
    // the device or in a disk image, a failing disk) keeps the device, inode, size and change time,
    // so the identity cannot show it; only reading the bytes again can. A blob downloaded over and
    // over is therefore hashed again at least this often: rare enough to keep repeated downloads
    // cheap, soon enough that damage is answered with an integrity error within minutes.
    static constexpr std::chrono::minutes kTrustLimit{10};

    explicit VerifiedBlobs(std::size_t capacity = kDefaultCapacity, Clock clock = {});
    ~VerifiedBlobs();
    VerifiedBlobs(const VerifiedBlobs&) = delete;
    VerifiedBlobs& operator=(const VerifiedBlobs&) = delete;

    // Whether the file with `identity` was found to hold `sha256` less than kTrustLimit ago; using a
    // verification does not renew it.
    [[nodiscard]] bool verified(const FileIdentity& identity, std::string_view sha256);
    // Records that the file with `identity` holds `sha256`, as a hash that began at `hash_started`
    // found; a file that changed within kSettleTime before that is not recorded. The trust limit
    // counts from this call.
    void remember(const FileIdentity& identity, std::string_view sha256,
                  std::chrono::system_clock::time_point hash_started);
    [[nodiscard]] std::size_t size() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The set of this process, shared by all downloads.
[[nodiscard]] VerifiedBlobs& verified_blobs();

}  // namespace Zarn::Build::Registry::Detail
