// One-shot and file hashing on top of the incremental Hasher.
#include "Zarn/Crypto/Hash.hpp"

#include <fstream>

#include <fmt/format.h>

namespace Zarn::Crypto {
namespace {

// Hashes a whole buffer, string or file by taking one Hasher through create, update and finalize,
// and hands back the first error those steps report. In-memory calls meet in the hash overload
// that takes options, and file calls meet in hash_file_sized, which also counts the bytes read.
// The algorithm-named functions and the camelCase spellings only forward, so a change in behaviour
// belongs in those two functions.
constexpr std::size_t kFileChunkBytes = 65536;

Result::Error file_error(std::string_view problem, const std::filesystem::path& path) {
    return make_crypto_error(CryptoErrorCode::IoError,
                             fmt::format("Crypto::hash_file: {} '{}'", problem, path.native()));
}

std::span<const std::byte> text_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

}  // namespace

Result::Result<Digest> hash(HashAlgorithm algorithm, std::span<const std::byte> bytes, const ProviderOptions& options) {
    auto hasher = ZARN_TRY(Hasher::create(algorithm, options));
    ZARN_TRY(hasher.update(bytes));
    return hasher.finalize();
}

Result::Result<Digest> hash(HashAlgorithm algorithm, std::span<const std::byte> bytes) {
    return hash(algorithm, bytes, ProviderOptions{});
}

// The characters are hashed as they stand, without a terminator, so an empty text gives the same
// digest as an empty byte span.
Result::Result<Digest> hash(HashAlgorithm algorithm, std::string_view text) {
    return hash(algorithm, text_bytes(text), ProviderOptions{});
}

Result::Result<Digest> sha1(std::span<const std::byte> bytes) { return hash(HashAlgorithm::Sha1, bytes); }
Result::Result<Digest> sha1(std::string_view text) { return hash(HashAlgorithm::Sha1, text); }
Result::Result<Digest> sha256(std::span<const std::byte> bytes) { return hash(HashAlgorithm::Sha256, bytes); }
Result::Result<Digest> sha256(std::string_view text) { return hash(HashAlgorithm::Sha256, text); }
Result::Result<Digest> sha512(std::span<const std::byte> bytes) { return hash(HashAlgorithm::Sha512, bytes); }
Result::Result<Digest> sha512(std::string_view text) { return hash(HashAlgorithm::Sha512, text); }
Result::Result<Digest> blake2b256(std::span<const std::byte> bytes) { return hash(HashAlgorithm::Blake2b256, bytes); }
Result::Result<Digest> blake2b256(std::string_view text) { return hash(HashAlgorithm::Blake2b256, text); }
Result::Result<Digest> blake2b512(std::span<const std::byte> bytes) { return hash(HashAlgorithm::Blake2b512, bytes); }
Result::Result<Digest> blake2b512(std::string_view text) { return hash(HashAlgorithm::Blake2b512, text); }

Result::Result<SizedDigest> hash_file_sized(HashAlgorithm algorithm, const std::filesystem::path& path,
                                            const ProviderOptions& options) {
    std::ifstream stream(path, std::ios::binary);
    // Opening comes before the hasher is created, so a missing file is reported as IoError even if
    // the algorithm or provider would be refused too.
    if (!stream.is_open()) return Result::failure(file_error("cannot open", path));
    auto hasher = ZARN_TRY(Hasher::create(algorithm, options));

    SizedDigest result;
    // One buffer serves each read in turn, so memory use stays at 64 KiB whatever the file size.
    std::vector<char> chunk(kFileChunkBytes, 0);
    while (!stream.bad() && !stream.fail()) {
        // A read that gets fewer bytes than asked for sets failbit and so ends the loop. A
        // 70000-byte file gives 65536 and then 4464 bytes; a file of exactly 65536 bytes needs a
        // second read that returns 0.
        stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto count = static_cast<std::size_t>(stream.gcount());
        // Only the first count bytes are hashed, since the rest of the chunk may still hold data
        // from the read before.
        if (count > 0) ZARN_TRY(hasher.update(std::as_bytes(std::span(chunk.data(), count))));
        result.size += count;
    }
    // A short last read sets failbit together with eofbit; anything else means the read broke off.
    if (stream.bad() || !stream.eof()) return Result::failure(file_error("I/O error reading", path));
    // Finalizing waits until the stream check has passed, so a broken read gives an error and
    // never the digest of a partial file.
    result.digest = ZARN_TRY(hasher.finalize());
    return result;
}

Result::Result<SizedDigest> hash_file_sized(HashAlgorithm algorithm, const std::filesystem::path& path) {
    return hash_file_sized(algorithm, path, ProviderOptions{});
}

Result::Result<Digest> hash_file(HashAlgorithm algorithm, const std::filesystem::path& path,
                                 const ProviderOptions& options) {
    SizedDigest sized = ZARN_TRY(hash_file_sized(algorithm, path, options));
    // A member of a local is not moved on return by itself; without std::move the digest would be
    // copied.
    return std::move(sized.digest);
}

Result::Result<Digest> hash_file(HashAlgorithm algorithm, const std::filesystem::path& path) {
    return hash_file(algorithm, path, ProviderOptions{});
}

Result::Result<Digest> sha1_file(const std::filesystem::path& path) { return hash_file(HashAlgorithm::Sha1, path); }
Result::Result<Digest> sha256_file(const std::filesystem::path& path) { return hash_file(HashAlgorithm::Sha256, path); }
Result::Result<Digest> sha512_file(const std::filesystem::path& path) { return hash_file(HashAlgorithm::Sha512, path); }
Result::Result<Digest> blake2b256_file(const std::filesystem::path& path) {
    return hash_file(HashAlgorithm::Blake2b256, path);
}
Result::Result<Digest> blake2b512_file(const std::filesystem::path& path) {
    return hash_file(HashAlgorithm::Blake2b512, path);
}

Result::Result<Digest> hashFile(HashAlgorithm algorithm, const std::filesystem::path& path,
                                const ProviderOptions& options) {
    return hash_file(algorithm, path, options);
}
Result::Result<Digest> hashFile(HashAlgorithm algorithm, const std::filesystem::path& path) {
    return hash_file(algorithm, path);
}
Result::Result<Digest> sha1File(const std::filesystem::path& path) { return sha1_file(path); }
Result::Result<Digest> sha256File(const std::filesystem::path& path) { return sha256_file(path); }
Result::Result<Digest> sha512File(const std::filesystem::path& path) { return sha512_file(path); }

}  // namespace Zarn::Crypto
