// One-shot digests of byte spans, texts and files, built on Hasher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "Zarn/Crypto/Hasher.hpp"

namespace Zarn::Crypto {

using Digest = std::vector<std::byte>;

// Forms without ProviderOptions use OpenSSL without a property query (BLAKE2b-256: built in).
// On success the digest has exactly digest_size(algorithm) bytes; texts are hashed without terminator.
[[nodiscard]] Result::Result<Digest> hash(HashAlgorithm algorithm, std::span<const std::byte> bytes,
                                          const ProviderOptions& options);
[[nodiscard]] Result::Result<Digest> hash(HashAlgorithm algorithm, std::span<const std::byte> bytes);
[[nodiscard]] Result::Result<Digest> hash(HashAlgorithm algorithm, std::string_view text);

[[nodiscard]] Result::Result<Digest> sha1(std::span<const std::byte> bytes);
[[nodiscard]] Result::Result<Digest> sha1(std::string_view text);
[[nodiscard]] Result::Result<Digest> sha256(std::span<const std::byte> bytes);
[[nodiscard]] Result::Result<Digest> sha256(std::string_view text);
[[nodiscard]] Result::Result<Digest> sha512(std::span<const std::byte> bytes);
[[nodiscard]] Result::Result<Digest> sha512(std::string_view text);
[[nodiscard]] Result::Result<Digest> blake2b256(std::span<const std::byte> bytes);
[[nodiscard]] Result::Result<Digest> blake2b256(std::string_view text);
[[nodiscard]] Result::Result<Digest> blake2b512(std::span<const std::byte> bytes);
[[nodiscard]] Result::Result<Digest> blake2b512(std::string_view text);

// Reads the file once in 64 KiB pieces, so memory stays flat whatever its size. A file that
// cannot be opened is reported (IoError) before a bad algorithm or bad options.
[[nodiscard]] Result::Result<Digest> hash_file(HashAlgorithm algorithm, const std::filesystem::path& path,
                                               const ProviderOptions& options);
[[nodiscard]] Result::Result<Digest> hash_file(HashAlgorithm algorithm, const std::filesystem::path& path);
[[nodiscard]] Result::Result<Digest> sha1_file(const std::filesystem::path& path);
[[nodiscard]] Result::Result<Digest> sha256_file(const std::filesystem::path& path);
[[nodiscard]] Result::Result<Digest> sha512_file(const std::filesystem::path& path);
[[nodiscard]] Result::Result<Digest> blake2b256_file(const std::filesystem::path& path);
[[nodiscard]] Result::Result<Digest> blake2b512_file(const std::filesystem::path& path);

// A file's digest with the number of bytes it was taken over: both describe the same single read,
// even when the file is replaced or grows meanwhile. Reads and fails as hash_file does.
struct SizedDigest {
    Digest digest;
    std::uint64_t size = 0;
};
[[nodiscard]] Result::Result<SizedDigest> hash_file_sized(HashAlgorithm algorithm, const std::filesystem::path& path,
                                                          const ProviderOptions& options);
[[nodiscard]] Result::Result<SizedDigest> hash_file_sized(HashAlgorithm algorithm, const std::filesystem::path& path);

// Camel-case names of the file functions, kept for callers that use that form; identical behaviour.
[[nodiscard]] Result::Result<Digest> hashFile(HashAlgorithm algorithm, const std::filesystem::path& path,
                                              const ProviderOptions& options);
[[nodiscard]] Result::Result<Digest> hashFile(HashAlgorithm algorithm, const std::filesystem::path& path);
[[nodiscard]] Result::Result<Digest> sha1File(const std::filesystem::path& path);
[[nodiscard]] Result::Result<Digest> sha256File(const std::filesystem::path& path);
[[nodiscard]] Result::Result<Digest> sha512File(const std::filesystem::path& path);

}  // namespace Zarn::Crypto
