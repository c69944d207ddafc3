// SHA-256 helpers over the crypto services, and constant-time comparisons.
#include "Zarn/Build/Util/Sha256.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "Zarn/Crypto/CryptoError.hpp"
#include "Zarn/Crypto/Hash.hpp"
#include "Zarn/Crypto/Hasher.hpp"
#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Build::Util {

namespace {

// Computes SHA-256 digests in one call or piecewise, and compares digests as hex text. The
// piecewise hasher creates its backend in the constructor, takes updates until finalize, then
// keeps the digest for repeated calls. Failures travel two ways: the plain digest helpers and the
// hasher fall back to an all-zero digest, and the plain text helper to an empty string, while the
// helpers returning a Result hand the error on. digest_equal refuses both fallback values, so two
// failed hashes never count as a match.
constexpr std::size_t kDigestBytes = 32;
constexpr std::string_view kZeroDigestHex = "0000000000000000000000000000000000000000000000000000000000000000";

std::array<std::byte, 8> big_endian(std::uint64_t value) noexcept {
    std::array<std::byte, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The top byte goes first: i = 0 shifts by 56 and i = 7 by 0, so 0x0102 becomes six zero
        // bytes, then 01 02, on any host.
        bytes[i] = static_cast<std::byte>(value >> (8 * (bytes.size() - 1 - i)));
    }
    return bytes;
}

// A digest of the expected length, or nothing.
std::optional<Sha256Digest> to_digest(const Crypto::Digest& bytes) noexcept {
    if (bytes.size() != kDigestBytes) return std::nullopt;
    Sha256Digest digest{};
    std::transform(bytes.begin(), bytes.end(), digest.begin(),
                   [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
    return digest;
}

Result::Error wrong_length_error() {
    return Crypto::make_crypto_error(Crypto::CryptoErrorCode::BackendFailure,
                                     "Build::Util::sha256: digest of unexpected length");
}

// Turns both a backend error and a digest that is not 32 bytes long into a failure, so a success
// always carries 64 hex digits.
Result::Result<std::string> checked_hex(Result::Result<Crypto::Digest> digest) {
    if (!digest) return Result::failure(std::move(digest).error());
    if (digest->size() != kDigestBytes) return Result::failure(wrong_length_error());
    return Encoding::Hex::encode(std::span<const std::byte>(*digest));
}

}  // namespace

struct Sha256Hasher::Impl {
    std::optional<Crypto::Hasher> hasher;  // empty when creation failed, and after finalisation
    Sha256Digest digest{};                 // all zero until a successful finalisation
    bool finalized = false;

    // feed dereferences the optional hasher unchecked, so callers must test this first.
    [[nodiscard]] bool accepting() const noexcept { return !finalized && hasher.has_value(); }
    void feed(std::span<const std::byte> bytes) {
        // A failed update leaves the hasher failed, so finalisation yields the fallback digest.
        if (!bytes.empty()) (void)hasher->update(bytes);
    }
};

// A failed creation is not reported here: the hasher stays empty, updates are dropped and finalize
// returns the all-zero digest.
Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
    if (auto created = Crypto::Hasher::create(Crypto::HashAlgorithm::Sha256))
        impl_->hasher.emplace(std::move(*created));
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::byte> bytes) {
    // impl_ is null after a move; such an object ignores updates.
    if (impl_ && impl_->accepting()) impl_->feed(bytes);
}

void Sha256Hasher::update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) { update(std::as_bytes(bytes)); }

void Sha256Hasher::update_u64(std::uint64_t value) {
    if (!impl_ || !impl_->accepting()) return;
    const auto bytes = big_endian(value);
    impl_->feed(bytes);
}

void Sha256Hasher::update_length_prefixed(std::string_view text) {
    // The eight-byte length keeps field boundaries in the hash: "ab" then "c" feeds different
    // bytes from "a" then "bc", though the joined text is the same.
    update_u64(text.size());
    update(text);
}

Sha256Digest Sha256Hasher::finalize() {
    if (!impl_) return Sha256Digest{};
    // Later calls return the stored digest, since the backend hasher is gone after the first one.
    if (impl_->finalized) return impl_->digest;
    impl_->finalized = true;
    if (impl_->hasher) {
        if (auto bytes = impl_->hasher->finalize()) impl_->digest = to_digest(*bytes).value_or(Sha256Digest{});
        impl_->hasher.reset();
    }
    return impl_->digest;
}

std::string Sha256Hasher::finalize_hex() { return to_hex(finalize()); }

Sha256Digest sha256_bytes(std::span<const std::byte> bytes) {
    auto digest = Crypto::sha256(bytes);
    if (!digest) return Sha256Digest{};
    return to_digest(*digest).value_or(Sha256Digest{});
}

std::string sha256_hex(std::span<const std::byte> bytes) { return to_hex(sha256_bytes(bytes)); }

// Failure gives an empty string here, where the byte overload gives 64 zeros.
std::string sha256_hex(std::string_view text) {
    auto digest = Crypto::sha256(text);
    if (!digest) return {};
    return Encoding::Hex::encode(std::span<const std::byte>(*digest));
}

Result::Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    auto digest = Crypto::sha256_file(path);
    if (!digest) return Result::failure(std::move(digest).error());
    return Encoding::Hex::encode(std::span<const std::byte>(*digest));
}

Result::Result<FileSha256> sha256_file_sized(const std::filesystem::path& path) {
    const Crypto::SizedDigest sized = ZARN_TRY(Crypto::hash_file_sized(Crypto::HashAlgorithm::Sha256, path));
    return FileSha256{Encoding::Hex::encode(std::span<const std::byte>(sized.digest)), sized.size};
}

Result::Result<std::string> sha256_hex_checked(std::span<const std::byte> bytes) {
    return checked_hex(Crypto::sha256(bytes));
}

Result::Result<std::string> sha256_hex_checked(std::string_view text) { return checked_hex(Crypto::sha256(text)); }

std::string to_hex(const Sha256Digest& digest) { return Encoding::Hex::encode(std::span<const std::uint8_t>(digest)); }

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // Differing bits gather in the accumulator and are judged only after the last byte, so the
    // time does not show where the strings first differ.
    unsigned char accumulator = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        accumulator |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return accumulator == 0;
}

bool digest_equal(std::string_view a, std::string_view b) noexcept {
    if (a.empty() || b.empty() || constant_time_equal(a, kZeroDigestHex) || constant_time_equal(b, kZeroDigestHex)) {
        return false;
    }
    return constant_time_equal(a, b);
}

}  // namespace Zarn::Build::Util
