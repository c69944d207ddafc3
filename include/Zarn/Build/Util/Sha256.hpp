// SHA-256 helpers of the build layer and the constant-time comparisons used for secrets and digests.
//
// The plain helpers never report a backend failure: they return a fixed fallback (32 zero bytes,
// 64 "0" characters or the empty text, as stated per function), which build identifiers rely on.
// Code that compares digests to grant something uses the checked forms and digest_equal, so that a
// failed digest can never match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Util {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 with the framing of composite identifiers: integers as 8 big-endian bytes,
// texts as their 8-byte big-endian length followed by their bytes. One object hashes one message:
// after the first finalize, updates are ignored and finalize returns the same digest again.
// A backend failure at any step yields the all-zero digest.
//   Sha256Hasher hasher;
//   hasher.update_length_prefixed(name);
//   hasher.update_u64(epoch);
//   std::string id = hasher.finalize_hex();
class Sha256Hasher {
  public:
    Sha256Hasher();
    Sha256Hasher(Sha256Hasher&& other) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    ~Sha256Hasher();

    void update(std::span<const std::byte> bytes);
    void update(std::string_view text);
    void update(std::span<const std::uint8_t> bytes);
    // Always 8 bytes, most significant first (also for 0).
    void update_u64(std::uint64_t value);
    // The length as 8 big-endian bytes (also for the empty text), then the text's bytes.
    void update_length_prefixed(std::string_view text);

    [[nodiscard]] Sha256Digest finalize();
    // finalize() as 64 lowercase hex characters.
    [[nodiscard]] std::string finalize_hex();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest of `bytes`; 32 zero bytes when the backend fails.
[[nodiscard]] Sha256Digest sha256_bytes(std::span<const std::byte> bytes);
// The digest of `bytes` in lowercase hex; 64 "0" characters when the backend fails.
[[nodiscard]] std::string sha256_hex(std::span<const std::byte> bytes);
// The digest of the text's bytes in lowercase hex; the EMPTY text when the backend fails.
[[nodiscard]] std::string sha256_hex(std::string_view text);
// The digest of a file's contents in lowercase hex, or the crypto error of reading or hashing it.
[[nodiscard]] Result::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// A file's digest in lowercase hex and the number of bytes it was taken over, from one read: a file
// replaced meanwhile never gives the size of one content and the digest of another.
struct FileSha256 {
    std::string hex;
    std::uint64_t size = 0;
};
// The crypto error of reading or hashing the file, as sha256_file_hex gives it.
[[nodiscard]] Result::Result<FileSha256> sha256_file_sized(const std::filesystem::path& path);

// Checked forms for digests that are compared: the crypto error instead of a fallback value.
[[nodiscard]] Result::Result<std::string> sha256_hex_checked(std::span<const std::byte> bytes);
[[nodiscard]] Result::Result<std::string> sha256_hex_checked(std::string_view text);

// 64 lowercase hex characters, high nibble first.
[[nodiscard]] std::string to_hex(const Sha256Digest& digest);

// True when `a` and `b` have equal length and equal bytes. Unequal lengths return at once (a length
// is not secret); otherwise every byte is examined, so the time does not depend on where they differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// constant_time_equal for hex digests, false whenever either side is empty or the all-zero fallback
// (64 "0"), so two failed digests never match each other.
[[nodiscard]] bool digest_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace Zarn::Build::Util
