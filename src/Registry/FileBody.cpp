// Response bodies served straight from files.
#include "Registry/FileBody.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "Registry/VerifiedBlobs.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

// The digest check reads the blob in pieces of this size, so memory stays flat whatever its size.
constexpr std::size_t kHashChunkBytes = 262144;

BlobRefusal bad_blob(std::string message) { return BlobRefusal{.cause = Result::fail(std::move(message))}; }

// Checks, by reading the whole of `body` once, that it has the digest `sha256`.
std::optional<BlobRefusal> hash_refusal(const HttpFileBody& body, std::string_view sha256) {
    auto hasher = Crypto::Hasher::create(Crypto::HashAlgorithm::Sha256);
    // The true marks the server's own hashing as failed, which the download route answers as an
    // internal failure instead of a corrupt blob.
    if (!hasher) return BlobRefusal{true, std::move(hasher).error()};
    std::vector<char> chunk(kHashChunkBytes);
    // Counts from the start of the file and ignores `body.offset`, so the check has to run before
    // a range is applied to the body.
    for (std::uint64_t done = 0; done < body.length;) {
        // An explicit offset leaves the position of the shared descriptor alone.
        const ssize_t got = ::pread(body.file->get(), chunk.data(), chunk.size(), static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, as formatting the message may change errno.
            const int error_number = errno;
            return BlobRefusal{.cause = System::errno_error(fmt::format("cannot read blob {}", sha256), error_number)};
        }
        // The file was cut short after its length was taken; without this return the loop would
        // never advance.
        if (got == 0) return bad_blob(fmt::format("blob {} is shorter than it was", sha256));
        // A file that grew is hashed only up to `body.length`: with a length of 300000, the first
        // read gives 262144 bytes and the second counts for 37856 at most.
        const auto piece = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), body.length - done);
        if (auto fed = hasher->update(std::as_bytes(std::span(chunk.data(), piece))); !fed) {
            return BlobRefusal{true, std::move(fed).error()};
        }
        done += piece;
    }
    auto digest = hasher->finalize();
    if (!digest) return BlobRefusal{true, std::move(digest).error()};
    if (!Util::digest_equal(Encoding::Hex::encode(std::span<const std::byte>(*digest)), sha256)) {
        return bad_blob(fmt::format("blob {} no longer has its digest", sha256));
    }
    return std::nullopt;
}

}  // namespace

std::optional<HttpFileBody> open_file_body(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = std::make_shared<System::OwnedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat metadata {};
    // The order matters: fstat needs an open descriptor, and a negative size must be turned away
    // before the cast makes it a huge unsigned one.
    if (!*file || ::fstat(file->get(), &metadata) != 0 || !S_ISREG(metadata.st_mode) || metadata.st_size < 0 ||
        static_cast<std::uint64_t>(metadata.st_size) > max_bytes) {
        return std::nullopt;
    }
    return HttpFileBody{.file = std::move(file), .offset = 0, .length = static_cast<std::uint64_t>(metadata.st_size)};
}

std::optional<BlobRefusal> verify_blob_body(const HttpFileBody& body, std::string_view sha256) {
    // Taken before the identity, so that any change after it shows as a new identity.
    const auto hash_started = std::chrono::system_clock::now();
    struct stat status {};
    if (::fstat(body.file->get(), &status) != 0) {
        const int error_number = errno;
        return BlobRefusal{.cause = System::errno_error(fmt::format("cannot examine blob {}", sha256), error_number)};
    }
    const auto identity = FileIdentity::of(status);
    VerifiedBlobs& verified = verified_blobs();
    // A remembered check covers the whole file at its present size, so it counts only while that
    // is still the length this body will send.
    if (identity.size == body.length && verified.verified(identity, sha256)) return std::nullopt;
    if (auto refused = hash_refusal(body, sha256)) return refused;
    // Reached only after a match, so a refused blob is read again on the next request.
    verified.remember(identity, sha256, hash_started);
    return std::nullopt;
}

}  // namespace Zarn::Build::Registry::Detail
