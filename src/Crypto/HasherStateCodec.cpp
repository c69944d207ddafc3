// The exported hasher state: writing and checked reading of the "ZHS1" format of the built-in engines.
#include <cstring>
#include <utility>

#include "Crypto/BuiltinEngines.hpp"
#include "Crypto/BuiltinHasher.hpp"

namespace Zarn::Crypto::Detail {
namespace {

// Writes the running state of a built-in engine to a blob and restores it, so that a hash can be
// carried on later. The blob holds the four magic bytes, one engine tag byte and that engine's
// fields in a fixed order, and its length depends on the tag alone. Both directions go through the
// same field functions, with a StateWriter or a StateReader passed in. Import checks length, magic
// and tag, decodes into a scratch record and replaces the live state only when the decoded fields
// are accepted.
constexpr std::array<std::byte, 4> kHasherStateMagic = {std::byte{'Z'}, std::byte{'H'}, std::byte{'S'}, std::byte{'1'}};
constexpr std::size_t kHeaderBytes = 5;
constexpr std::size_t kMinBlobBytes = 5;
constexpr std::size_t kMaxBlobBytes = 512;

// These totals include the 5 header bytes and must change together with the field lists. For SHA-1
// that is 5 + 20 bytes of hash words + 16 for the two counters + a 64-byte block = 105.
constexpr std::size_t kSha1Bytes = 105;
constexpr std::size_t kSha256Bytes = 117;
constexpr std::size_t kSha512Bytes = 213;
constexpr std::size_t kBlake2bBytes = 229;

// Appends big-endian integers and raw bytes; all fields of the format go through it.
class StateWriter {
  public:
    explicit StateWriter(std::vector<std::byte>& out) : out_(out) {}

    template <typename Word>
    void words(const Word& value) {
        // The most significant byte goes first: a 32-bit 0x01020304 uses shifts 24, 16, 8 and 0
        // and is written as 01 02 03 04.
        for (int shift = static_cast<int>(8 * sizeof(Word)) - 8; shift >= 0; shift -= 8) {
            out_.push_back(static_cast<std::byte>((value >> shift) & 0xff));
        }
    }
    template <typename Word, std::size_t N>
    void words(const std::array<Word, N>& values) {
        for (const Word& value : values) words(value);
    }
    void raw(std::span<const std::byte> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  private:
    std::vector<std::byte>& out_;
};

// Reads the same fields back; the caller has checked the total length beforehand.
class StateReader {
  public:
    explicit StateReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    template <typename Word>
    void words(Word& value) {
        value = 0;
        for (std::size_t i = 0; i < sizeof(Word); ++i) value = (value << 8) | std::to_integer<Word>(bytes_[at_++]);
    }
    template <typename Word, std::size_t N>
    void words(std::array<Word, N>& values) {
        for (Word& value : values) words(value);
    }
    template <std::size_t N>
    void raw(std::array<std::byte, N>& out) {
        std::memcpy(out.data(), bytes_.data() + at_, N);
        at_ += N;
    }

  private:
    std::span<const std::byte> bytes_;
    // Starts behind the magic and the tag, which import_state examines itself.
    std::size_t at_ = kHeaderBytes;
};

std::size_t layout_bytes(std::uint8_t tag) noexcept {
    switch (static_cast<EngineTag>(tag)) {
        case EngineTag::Sha1: return kSha1Bytes;
        case EngineTag::Sha256: return kSha256Bytes;
        case EngineTag::Sha512: return kSha512Bytes;
        case EngineTag::Blake2b: return kBlake2bBytes;
        case EngineTag::Empty: break;
    }
    // The tag may come straight from a blob, so unknown values get here as well as Empty; both
    // callers take 0 as a refusal.
    return 0;
}

// One field list per engine serves the writer and the reader alike, so the two cannot drift apart.
template <typename Io, typename ShaState>
void sha_fields(Io& io, ShaState& state) {
    io.words(state.h);
    io.words(state.buffered);
    io.words(state.total);
    // The whole block is stored however few bytes are pending, which keeps the blob length fixed
    // for each engine.
    io.raw(state.buffer);
}

template <typename Io, typename State>
void blake2b_fields(Io& io, State& state) {
    io.words(state.h);
    io.words(state.t0);
    io.words(state.t1);
    io.words(state.buffered);
    io.words(state.digest_length);
    io.raw(state.buffer);
}

template <typename ShaState>
bool read_sha(StateReader& reader, ShaState& state) noexcept {
    sha_fields(reader, state);
    // The SHA engines never keep a full block between calls.
    return state.buffered < ShaState::kBlockBytes;
}

bool read_blake2b(StateReader& reader, Blake2bState& state) noexcept {
    blake2b_fields(reader, state);
    // A full block may be pending here, unlike in SHA. BLAKE2b must flag its last block, so a
    // filled buffer waits until more input shows that it is not the last.
    return state.buffered <= Blake2bState::kBlockBytes && (state.digest_length == 32 || state.digest_length == 64);
}

// Decodes into `scratch`; true when every field is within the engine's invariants.
bool decode(std::span<const std::byte> bytes, EngineTag tag, BuiltinHashState& scratch) noexcept {
    StateReader reader(bytes);
    switch (tag) {
        case EngineTag::Sha1: return read_sha(reader, scratch.sha1);
        case EngineTag::Sha256: return read_sha(reader, scratch.sha256);
        case EngineTag::Sha512: return read_sha(reader, scratch.sha512);
        case EngineTag::Blake2b: return read_blake2b(reader, scratch.blake2b);
        case EngineTag::Empty: break;
    }
    return false;
}

}  // namespace

bool BuiltinHasher::export_state(std::vector<std::byte>& out) const {
    out.clear();
    if (state_ == nullptr) return false;
    const std::size_t size = layout_bytes(static_cast<std::uint8_t>(state_->engine));
    if (size == 0) return false;

    out.reserve(size);
    StateWriter writer(out);
    writer.raw(kHasherStateMagic);
    writer.words(static_cast<std::uint8_t>(state_->engine));
    switch (state_->engine) {
        case EngineTag::Sha1: sha_fields(writer, std::as_const(state_->sha1)); break;
        case EngineTag::Sha256: sha_fields(writer, std::as_const(state_->sha256)); break;
        case EngineTag::Sha512: sha_fields(writer, std::as_const(state_->sha512)); break;
        case EngineTag::Blake2b: blake2b_fields(writer, std::as_const(state_->blake2b)); break;
        case EngineTag::Empty: break;
    }
    return true;
}

bool BuiltinHasher::import_state(std::span<const std::byte> bytes) noexcept {
    // The lower bound makes the magic and the tag at bytes[4] readable; the exact length can only
    // be checked once the tag is known.
    if (bytes.size() < kMinBlobBytes || bytes.size() > kMaxBlobBytes) return false;
    if (std::memcmp(bytes.data(), kHasherStateMagic.data(), kHasherStateMagic.size()) != 0) return false;
    if (!ensure_record()) return false;

    const std::uint8_t tag = std::to_integer<std::uint8_t>(bytes[4]);
    const std::size_t expected = layout_bytes(tag);
    // StateReader has no bounds checks and relies on this exact match: a SHA-1 blob of 104 or 106
    // bytes stops here.
    if (expected == 0 || bytes.size() != expected) return false;

    // Decoding into a separate record leaves the live engine as it was when a field turns out to
    // be out of range.
    BuiltinHashState scratch;
    std::memset(static_cast<void*>(&scratch), 0, sizeof(scratch));
    scratch.engine = static_cast<EngineTag>(tag);
    const bool accepted = decode(bytes, scratch.engine, scratch);
    if (accepted) {
        state_->release_engine();
        std::memcpy(static_cast<void*>(state_), &scratch, sizeof(scratch));
    }
    scratch.release_engine();
    return accepted;
}

}  // namespace Zarn::Crypto::Detail
