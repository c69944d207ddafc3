// The built-in SHA-1, SHA-256, SHA-512 and BLAKE2b engines and the BuiltinHasher that drives them.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "Crypto/BuiltinCompress.hpp"
#include "Crypto/BuiltinEngines.hpp"
#include "Crypto/BuiltinHasher.hpp"
#include "Crypto/ByteOrder.hpp"
#include "Crypto/ShaDispatch.hpp"

namespace Zarn::Crypto::Detail {
namespace {

// ---- The update and finalize steps the three SHA engines share --------------------------------

// `compress` is the engine's block-run compression (BuiltinCompress.hpp); SHA-256 passes the one the
// thread's dispatch picked, fetched once per call.
template <typename State, typename Compress>
void sha_update(State& state, std::span<const std::byte> data, Compress compress) noexcept {
    constexpr std::size_t kBlock = State::kBlockBytes;
    // Counts the message length for the padding; it is added up front because the early returns
    // below would otherwise miss it.
    state.total += data.size();
    if (data.empty()) return;

    std::size_t offset = 0;
    if (state.buffered != 0) {
        // Tops up a partial block first. With 60 bytes buffered and 10 arriving, a 64-byte engine
        // takes 4, compresses the buffer, and leaves 6 for the steps below.
        offset = std::min(data.size(), kBlock - state.buffered);
        std::memcpy(state.buffer.data() + state.buffered, data.data(), offset);
        state.buffered += offset;
        if (state.buffered < kBlock) return;
        compress(state.h, state.buffer.data(), 1);
        state.buffered = 0;
    }
    // Whole blocks straight from the caller's memory, in one run.
    const std::size_t blocks = (data.size() - offset) / kBlock;
    // The buffer is empty at this point, which is what allows compressing straight from data
    // without breaking the byte order.
    if (blocks > 0) compress(state.h, data.data() + offset, blocks);
    offset += blocks * kBlock;

    const std::size_t rest = data.size() - offset;
    if (rest > 0) std::memcpy(state.buffer.data(), data.data() + offset, rest);
    // rest is under one block, so buffered stays below kBlock, which sha_finalize relies on to
    // place its 0x80 byte.
    state.buffered = rest;
}

// `length_bytes` is the width of the bit-count field: 8 for SHA-1 and SHA-256, 16 for SHA-512.
// Starts a message over from `iv`.
template <typename State, typename Iv>
void sha_reset(State& state, const Iv& iv) noexcept {
    state.h = iv;
    state.buffer.fill(std::byte{0});
    state.buffered = 0;
    state.total = 0;
}

template <typename State>
void sha_wipe(State& state) noexcept {
    // The chaining words and buffered input derive from the message, so they are cleared with
    // volatile stores; the counters get plain ones.
    wipe_object(state.h);
    wipe_object(state.buffer);
    state.buffered = 0;
    state.total = 0;
}

template <typename State, typename Compress>
void sha_finalize(State& state, std::span<std::byte> out, std::size_t length_bytes, Compress compress) noexcept {
    constexpr std::size_t kBlock = State::kBlockBytes;
    auto& buffer = state.buffer;
    // Padding starts with a 0x80 byte right after the message. There is room for it because update
    // never leaves a full buffer.
    buffer[state.buffered++] = std::byte{0x80};
    // When the length field no longer fits, the padding spills into a second block. With a 64-byte
    // block and an 8-byte length, 55 buffered bytes become 56 and fit, while 56 become 57, so this
    // block is zero-filled and compressed and the length goes into another.
    if (state.buffered > kBlock - length_bytes) {
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(state.buffered), buffer.end(), std::byte{0});
        compress(state.h, buffer.data(), 1);
        state.buffered = 0;
    }
    // Zeroes up to the last 8 bytes only, which the store below overwrites. For SHA-512 this also
    // clears the upper length bytes, so it must come before the line that sets one of them.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(state.buffered), buffer.end() - 8, std::byte{0});
    // SHA-512 counts bits in 128 bits; of the high half only the three bits shifted out of total*8 can be set.
    if (length_bytes == 16) buffer[kBlock - 9] = static_cast<std::byte>(state.total >> 61);
    // The length is stored in bits, big-endian: a 3-byte message stores 24. The product wraps
    // modulo 2^64.
    store_be<std::uint64_t>(buffer.data() + kBlock - 8, state.total * 8);
    compress(state.h, buffer.data(), 1);

    using Word = typename decltype(state.h)::value_type;
    for (std::size_t i = 0; i < state.h.size(); ++i) store_be<Word>(out.data() + sizeof(Word) * i, state.h[i]);
    // Wiping leaves h at zero instead of the initial words, so init must run before the state
    // takes another message.
    wipe_object(state.h);
    wipe_object(state.buffer);
    state.buffered = 0;
    state.total = 0;
}

}  // namespace

// ---- Utility routines ------------------------------------------------------------------------

void builtin_secure_wipe(std::span<std::byte> bytes) noexcept {
    volatile std::byte* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = std::byte{0};
}

bool builtin_constant_time_equal(std::span<const std::byte> a, std::span<const std::byte> b) noexcept {
    if (a.size() != b.size()) return false;
    // volatile keeps the compiler from leaving the loop once a difference is known; the verdict is
    // read only after the last byte.
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference = difference | std::to_integer<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// ---- Constant tables (FIPS 180-4, RFC 7693) ---------------------------------------------------

const std::array<std::uint32_t, 64> Sha256State::kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const std::array<std::uint64_t, 80> Sha512State::kRound = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// ---- Engine operations ------------------------------------------------------------------------

void Sha1State::init() noexcept {
    sha_reset(*this, decltype(h){0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0});
}

void Sha1State::update(std::span<const std::byte> data) noexcept { sha_update(*this, data, sha1_compress_blocks); }

void Sha1State::finalize_into(std::span<std::byte> out) noexcept { sha_finalize(*this, out, 8, sha1_compress_blocks); }

void Sha1State::wipe() noexcept { sha_wipe(*this); }

void Sha256State::init() noexcept {
    sha_reset(*this, decltype(h){0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
                                 0x5be0cd19});
}

// The compression is looked up anew for each call, so update and finalize_into may get different
// ones, and each must leave h in the same form.
void Sha256State::update(std::span<const std::byte> data) noexcept { sha_update(*this, data, sha256_compression()); }

void Sha256State::finalize_into(std::span<std::byte> out) noexcept {
    sha_finalize(*this, out, 8, sha256_compression());
}

void Sha256State::wipe() noexcept { sha_wipe(*this); }

// SHA-512 starts from the words BLAKE2b takes as its IV.
void Sha512State::init() noexcept { sha_reset(*this, Blake2bState::kIv); }

void Sha512State::update(std::span<const std::byte> data) noexcept { sha_update(*this, data, sha512_compression()); }

void Sha512State::finalize_into(std::span<std::byte> out) noexcept {
    sha_finalize(*this, out, 16, sha512_compression());
}

void Sha512State::wipe() noexcept { sha_wipe(*this); }

void Blake2bState::init(std::uint64_t digest_bytes) noexcept {
    // For a 32-byte digest the value xored in is 0x01010020, for 64 bytes 0x01010040, so the two
    // lengths start from different states and the shorter digest is not a prefix of the longer.
    h = kIv;
    // Parameter block word 0: digest length, key length 0, fanout 1, depth 1.
    h[0] ^= 0x01010000ULL ^ digest_bytes;
    t0 = 0;
    t1 = 0;
    buffer.fill(std::byte{0});
    buffered = 0;
    digest_length = digest_bytes;
}

void Blake2bState::update(std::span<const std::byte> data) noexcept {
    // An empty input must return here, as the block count below subtracts 1 from the remaining
    // length and would wrap at zero.
    if (data.empty()) return;
    std::size_t offset = 0;
    if (buffered != 0) {
        // With 100 bytes buffered, 28 more fill the buffer and return with it still full; 29 more
        // compress it and leave one byte for the steps below.
        offset = std::min<std::size_t>(data.size(), kBlockBytes - buffered);
        std::memcpy(buffer.data() + buffered, data.data(), offset);
        buffered += offset;
        // A full buffer is compressed only once a further byte proves it is not the last block.
        if (buffered < kBlockBytes || offset == data.size()) return;
        blake2b_compress_blocks(*this, buffer.data(), 1);
        buffered = 0;
    }
    // Every block but the last byte's goes now, in one run; the last stays held back.
    const std::size_t blocks = (data.size() - offset - 1) / kBlockBytes;
    // At least one byte remains here. From an empty buffer, 256 bytes give (256 - 1) / 128 = 1
    // block compressed and 128 held back, where a plain division would compress both.
    blake2b_compress_blocks(*this, data.data() + offset, blocks);
    offset += blocks * kBlockBytes;
    const std::size_t rest = data.size() - offset;
    std::memcpy(buffer.data() + buffered, data.data() + offset, rest);
    buffered += rest;
}

void Blake2bState::finalize_into(std::span<std::byte> out) noexcept {
    // The counter takes in only the real message bytes, not the zero padding; an empty message
    // compresses one zero block with a count of 0.
    t0 += buffered;
    if (t0 < buffered) ++t1;
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(buffered), buffer.end(), std::byte{0});
    blake2b_compress_last(*this, buffer.data());

    // The digest is cut from a full 64-byte copy, which holds more of the chaining value than a
    // 32-byte digest gives away and is therefore wiped too.
    std::array<std::byte, 64> full{};
    for (std::size_t i = 0; i < 8; ++i) store_le<std::uint64_t>(full.data() + 8 * i, h[i]);
    std::memcpy(out.data(), full.data(), digest_length);
    wipe_object(full);

    wipe_object(h);
    t0 = 0;
    t1 = 0;
    wipe_object(buffer);
    buffered = 0;
}

void Blake2bState::wipe() noexcept {
    wipe_object(h);
    wipe_object(buffer);
    t0 = 0;
    t1 = 0;
    buffered = 0;
}

void BuiltinHashState::release_engine() noexcept {
    // engine decides which union member is wiped, so it may be set to Empty only after the switch.
    switch (engine) {
        case EngineTag::Sha1: sha1.wipe(); break;
        case EngineTag::Sha256: sha256.wipe(); break;
        case EngineTag::Sha512: sha512.wipe(); break;
        case EngineTag::Blake2b: blake2b.wipe(); break;
        case EngineTag::Empty: break;
    }
    engine = EngineTag::Empty;
}

// ---- BuiltinHasher ----------------------------------------------------------------------------

BuiltinHasher::BuiltinHasher(BuiltinHasher&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

BuiltinHasher& BuiltinHasher::operator=(BuiltinHasher&& other) noexcept {
    // Without this test, assigning an object to itself would free the record and lose its state.
    if (this != &other) {
        destroy();
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

BuiltinHasher::~BuiltinHasher() { destroy(); }

void BuiltinHasher::destroy() noexcept {
    if (state_ == nullptr) return;
    // Message data must be wiped before delete, as the memory is out of reach afterwards.
    state_->release_engine();
    delete state_;
    state_ = nullptr;
}

bool BuiltinHasher::ensure_record() noexcept {
    if (state_ != nullptr) return true;
    // nothrow turns an allocation failure into a false return, which this noexcept method needs; a
    // throw would end the program.
    state_ = new (std::nothrow) BuiltinHashState;
    if (state_ == nullptr) return false;
    // Zeroing makes the tag Empty, whose value is 0, so a new record has no live engine until init
    // sets one.
    std::memset(static_cast<void*>(state_), 0, sizeof(BuiltinHashState));
    return true;
}

bool BuiltinHasher::init(HashAlgorithm algorithm) noexcept {
    // Reuses an existing record: the old engine is wiped before another one is laid over the same
    // union storage.
    if (state_ != nullptr) {
        state_->release_engine();
    } else if (!ensure_record()) {
        return false;
    }
    switch (algorithm) {
        case HashAlgorithm::Sha1:
            state_->sha1.init();
            state_->engine = EngineTag::Sha1;
            return true;
        case HashAlgorithm::Sha256:
            state_->sha256.init();
            state_->engine = EngineTag::Sha256;
            return true;
        case HashAlgorithm::Sha512:
            state_->sha512.init();
            state_->engine = EngineTag::Sha512;
            return true;
        case HashAlgorithm::Blake2b256:
            state_->blake2b.init(32);
            state_->engine = EngineTag::Blake2b;
            return true;
        case HashAlgorithm::Blake2b512:
            state_->blake2b.init(64);
            state_->engine = EngineTag::Blake2b;
            return true;
    }
    // Reached for a value outside the enumerators listed; the tag is Empty by then, so update does
    // nothing and finalize returns an empty vector.
    return false;
}

void BuiltinHasher::update(std::span<const std::byte> data) noexcept {
    if (state_ == nullptr || data.empty()) return;
    switch (state_->engine) {
        case EngineTag::Sha1: state_->sha1.update(data); break;
        case EngineTag::Sha256: state_->sha256.update(data); break;
        case EngineTag::Sha512: state_->sha512.update(data); break;
        case EngineTag::Blake2b: state_->blake2b.update(data); break;
        case EngineTag::Empty: break;
    }
}

std::vector<std::byte> BuiltinHasher::finalize() {
    // No record and an Empty tag both give an empty vector, which callers can tell from a digest
    // by its size.
    if (state_ == nullptr) return {};
    std::vector<std::byte> digest;
    switch (state_->engine) {
        case EngineTag::Sha1:
            // The vector is sized first because finalize_into writes without a bounds check; if
            // the allocation throws, the engine has not been touched.
            digest.resize(Sha1State::kDigestBytes);
            state_->sha1.finalize_into(digest);
            break;
        case EngineTag::Sha256:
            digest.resize(Sha256State::kDigestBytes);
            state_->sha256.finalize_into(digest);
            break;
        case EngineTag::Sha512:
            digest.resize(Sha512State::kDigestBytes);
            state_->sha512.finalize_into(digest);
            break;
        case EngineTag::Blake2b:
            // digest_length is 32 or 64, as init set it, so one engine tag serves both BLAKE2b
            // variants.
            digest.resize(state_->blake2b.digest_length);
            state_->blake2b.finalize_into(digest);
            break;
        case EngineTag::Empty: break;
    }
    return digest;
}

}  // namespace Zarn::Crypto::Detail
