// Private glue to libarchive: owned handles, the tar decoding set-up, its error texts and
// the UTF-8 character set under which names are decoded.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Archive/Error.hpp"

namespace Zarn::Archive::Detail {

struct ArchiveReadFree {
    void operator()(archive* handle) const noexcept { archive_read_free(handle); }
};
using ArchiveReadHandle = std::unique_ptr<archive, ArchiveReadFree>;

struct ArchiveWriteFree {
    void operator()(archive* handle) const noexcept { archive_write_free(handle); }
};
using ArchiveWriteHandle = std::unique_ptr<archive, ArchiveWriteFree>;

// "Archive: {context}: {libarchive's sanitised text}", no errno.
[[nodiscard]] Result::Error make_libarchive_error(archive* handle, std::string_view context, ArchiveErrorCode code);

// The one compression layer a tar stream may have.
enum class Compression : std::uint8_t { None, Gzip, Zstd };

// The layer that the stream's first bytes announce (gzip 1f 8b, zstd 28 b5 2f fd); None for anything else.
[[nodiscard]] Compression sniff_compression(std::span<const std::uint8_t> head) noexcept;

// The largest window that the zstd decoder accepts: its own default ceiling of 2^27 bytes, plus the
// one byte that it allows on top. A frame needing more cannot be decoded here.
inline constexpr std::uint64_t kMaxZstdWindowBytes = (std::uint64_t{1} << 27) + 1;

// The window that the zstd frame at the start of `head` needs, from its frame header; nothing when
// `head` holds no whole frame header or the header is malformed (the decoder then says what is wrong).
[[nodiscard]] std::optional<std::uint64_t> zstd_window_bytes(std::span<const std::uint8_t> head) noexcept;

// The tar format under exactly `layer`, without libarchive's filter bidding: bidding would stack
// filter on filter for as long as each output looks compressed again, so a gzip inside a gzip
// (or a recursive one) would be unpacked layer by layer, in memory and time without bound.
// Nested compression therefore fails as an unrecognised format. A `layer` that this libarchive
// lacks shows up as a format failure at open.
void enable_tar_decoding(archive* handle, Compression layer) noexcept;

// A source whose first bytes are read ahead to name its compression layer and then handed out
// again, before anything else, to whoever reads it.
class SniffedSource final : public ByteSource {
  public:
    explicit SniffedSource(ByteSource& inner) noexcept : inner_(inner) {}
    // Reads one piece of `chunk_bytes` (more only while it is shorter than a compression magic) and
    // names the layer; call once, first. The source thus sees the reads it would have seen anyway.
    [[nodiscard]] Result::Result<Compression> sniff(std::size_t chunk_bytes);
    // The bytes read ahead and not yet handed out.
    [[nodiscard]] std::span<const std::uint8_t> head() const noexcept {
        return std::span<const std::uint8_t>(head_).subspan(head_given_);
    }
    [[nodiscard]] Result::Result<std::size_t> read(std::span<std::uint8_t> out) override;

  private:
    ByteSource& inner_;
    std::vector<std::uint8_t> head_;
    std::size_t head_given_ = 0;
};

// libarchive converts PAX names from UTF-8 to the calling thread's character set and warns
// when it cannot, which the reader treats as fatal. Decoding under a UTF-8 character set
// for the calling thread only keeps every valid UTF-8 name readable whatever the process
// locale is, and hands names out as their UTF-8 bytes.
class ScopedUtf8Locale {
  public:
    ScopedUtf8Locale() noexcept;
    ~ScopedUtf8Locale();
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

  private:
    locale_t previous_ = nullptr;
};

}  // namespace Zarn::Archive::Detail
