// The blobs this process has found to hold their digest, by file identity, most recently used first,
// each for a limited time.
#include "Registry/VerifiedBlobs.hpp"

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Zarn::Build::Registry::Detail {

namespace {

struct Verified {
    FileIdentity identity;
    std::string sha256;
    std::chrono::steady_clock::time_point verified_at;
};

using Recency = std::list<Verified>;
// One file is one device and inode; what it was found to hold is in its entry.
using FileKey = std::pair<std::uint64_t, std::uint64_t>;

FileKey key_of(const FileIdentity& identity) noexcept { return {identity.device, identity.inode}; }

// Whether a file that last changed at `identity`'s change time had settled when the hash began.
bool settled(const FileIdentity& identity, std::chrono::system_clock::time_point hash_started) {
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(identity.change_seconds) + std::chrono::nanoseconds(identity.change_nanoseconds)));
    return changed + VerifiedBlobs::kSettleTime <= hash_started;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& status) noexcept {
    return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                        .inode = static_cast<std::uint64_t>(status.st_ino),
                        .size = static_cast<std::uint64_t>(status.st_size),
                        .change_seconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
                        .change_nanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

struct VerifiedBlobs::Impl {
    Impl(std::size_t capacity_in, Clock clock_in) : capacity(capacity_in), clock(std::move(clock_in)) {
        if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    }

    mutable std::mutex mutex;
    std::size_t capacity;
    Clock clock;
    Recency recency;  // most recently used first
    std::map<FileKey, Recency::iterator> by_file;
};

VerifiedBlobs::VerifiedBlobs(std::size_t capacity, Clock clock)
    : impl_(std::make_unique<Impl>(capacity, std::move(clock))) {}
VerifiedBlobs::~VerifiedBlobs() = default;

bool VerifiedBlobs::verified(const FileIdentity& identity, std::string_view sha256) {
    const std::lock_guard lock(impl_->mutex);
    const auto found = impl_->by_file.find(key_of(identity));
    if (found == impl_->by_file.end()) return false;
    const Verified& entry = *found->second;
    if (entry.identity != identity || entry.sha256 != sha256) return false;
    if (impl_->clock() - entry.verified_at >= kTrustLimit) {
        // Expired: the next hash remembers the file afresh, or finds it damaged.
        impl_->recency.erase(found->second);
        impl_->by_file.erase(found);
        return false;
    }
    impl_->recency.splice(impl_->recency.begin(), impl_->recency, found->second);
    return true;
}

void VerifiedBlobs::remember(const FileIdentity& identity, std::string_view sha256,
                             std::chrono::system_clock::time_point hash_started) {
    if (impl_->capacity == 0 || !settled(identity, hash_started)) return;
    const std::lock_guard lock(impl_->mutex);
    Verified verified{identity, std::string(sha256), impl_->clock()};
    Recency& recency = impl_->recency;
    if (const auto found = impl_->by_file.find(key_of(identity)); found != impl_->by_file.end()) {
        *found->second = std::move(verified);
        recency.splice(recency.begin(), recency, found->second);
        return;
    }
    if (recency.size() >= impl_->capacity) {
        impl_->by_file.erase(key_of(recency.back().identity));
        recency.pop_back();
    }
    recency.push_front(std::move(verified));
    impl_->by_file.emplace(key_of(identity), recency.begin());
}

std::size_t VerifiedBlobs::size() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->recency.size();
}

VerifiedBlobs& verified_blobs() {
    // Never destroyed, so that a download still running while the process exits can use it.
    static VerifiedBlobs* const blobs = new VerifiedBlobs();
    return *blobs;
}

}  // namespace Zarn::Build::Registry::Detail
