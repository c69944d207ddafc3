// Hasher: incremental SHA-1, SHA-256, SHA-512 and BLAKE2b digests over OpenSSL or the built-in engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Zarn/Crypto/CryptoError.hpp"
#include "Zarn/Crypto/ProviderOptions.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Crypto {

enum class HashAlgorithm : std::uint32_t {
    Sha1 = 0,        // 20 bytes
    Sha256 = 1,      // 32 bytes
    Sha512 = 2,      // 64 bytes
    Blake2b256 = 3,  // 32 bytes; always on the built-in engine (OpenSSL 3.0 lacks it)
    Blake2b512 = 4,  // 64 bytes
};

// Digest size in bytes, or 0 for a value outside the enumeration.
[[nodiscard]] std::size_t digest_size(HashAlgorithm algorithm) noexcept;

enum class HasherState : std::uint8_t {
    Fresh = 0,      // created, nothing fed yet
    Updating = 1,   // at least one update succeeded
    Finalized = 2,  // the digest was returned
    Failed = 3,     // a backend step or injected fault failed, or an imported state was rejected
    MovedFrom = 4,  // reported for a handle without implementation; never stored
};

// Move-only incremental hasher. Finalized and Failed are final: make a new hasher instead.
//   auto hasher = ZARN_TRY(Hasher::create(HashAlgorithm::Sha256));
//   ZARN_TRY(hasher.update(chunk));
//   auto digest = ZARN_TRY(hasher.finalize());
// A built-in hasher can also export its running state ("ZHS1" format) and resume from one.
class Hasher {
  public:
    struct Impl;

    [[nodiscard]] static Result::Result<Hasher> create(HashAlgorithm algorithm, const ProviderOptions& options);
    [[nodiscard]] static Result::Result<Hasher> create(HashAlgorithm algorithm);

    // Adopts an implementation built by create.
    explicit Hasher(std::unique_ptr<Impl> impl) noexcept;
    Hasher(Hasher&& other) noexcept;
    // Takes the other's implementation before releasing its own, so self-assignment is harmless.
    Hasher& operator=(Hasher&& other) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    ~Hasher();

    [[nodiscard]] Result::Result<void> update(std::span<const std::byte> data);
    // Feeds the characters as bytes, without a terminator.
    [[nodiscard]] Result::Result<void> update(std::string_view text);
    [[nodiscard]] Result::Result<std::vector<std::byte>> finalize();
    [[nodiscard]] HasherState state() const noexcept;

    // Built-in backend only: the running state (105, 117, 213 or 229 bytes); never changes the hasher.
    [[nodiscard]] Result::Result<std::vector<std::byte>> export_state() const;
    // Built-in backend only: replaces the running state (and possibly the algorithm) with `bytes`.
    // A rejected blob leaves the hasher Failed.
    [[nodiscard]] Result::Result<void> import_state(std::span<const std::byte> bytes);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Crypto
