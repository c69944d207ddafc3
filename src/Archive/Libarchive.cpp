// Private glue to libarchive.
#include "Archive/Libarchive.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace Zarn::Archive::Detail {

Result::Error make_libarchive_error(archive* handle, std::string_view context, ArchiveErrorCode code) {
    const char* text = handle != nullptr ? archive_error_string(handle) : nullptr;
    const std::string detail = text != nullptr ? sanitize_diagnostic_path(text) : std::string("unknown archive error");
    return make_archive_error(code, fmt::format("Archive: {}: {}", context, detail));
}

Compression sniff_compression(std::span<const std::uint8_t> head) noexcept {
    if (head.size() >= 2 && head[0] == 0x1f && head[1] == 0x8b) return Compression::Gzip;
    if (head.size() >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd) {
        return Compression::Zstd;
    }
    return Compression::None;
}

std::optional<std::uint64_t> zstd_window_bytes(std::span<const std::uint8_t> head) noexcept {
    // Magic (4 bytes), frame header descriptor, then the window descriptor unless the frame is one
    // segment, the dictionary id (0, 1, 2 or 4 bytes) and the content size (0, 1, 2, 4 or 8 bytes).
    constexpr std::size_t kDescriptorAt = 4;
    if (sniff_compression(head) != Compression::Zstd || head.size() <= kDescriptorAt) return std::nullopt;
    const std::uint8_t descriptor = head[kDescriptorAt];
    const unsigned size_flag = descriptor >> 6;
    const bool single_segment = (descriptor & 0x20) != 0;
    if ((descriptor & 0x08) != 0) return std::nullopt;  // reserved bit set: not a valid header
    constexpr std::size_t kDictionaryIdBytes[] = {0, 1, 2, 4};
    constexpr std::size_t kContentSizeBytes[] = {0, 2, 4, 8};
    const std::size_t window_at = kDescriptorAt + 1;
    const std::size_t size_at = window_at + (single_segment ? 0 : 1) + kDictionaryIdBytes[descriptor & 0x03];
    const std::size_t size_bytes = size_flag == 0 && single_segment ? 1 : kContentSizeBytes[size_flag];
    if (head.size() < size_at + size_bytes) return std::nullopt;
    if (!single_segment) {
        // Window_Log = 10 + exponent; the mantissa adds eighths of that power of two.
        const std::uint8_t window = head[window_at];
        const std::uint64_t base = std::uint64_t{1} << (10 + (window >> 3));
        return base + (base / 8) * (window & 0x07);
    }
    // A single segment needs a window as large as its content.
    std::uint64_t content = 0;
    for (std::size_t i = size_bytes; i > 0; --i) content = (content << 8) | head[size_at + i - 1];
    return size_bytes == 2 ? content + 256 : content;
}

void enable_tar_decoding(archive* handle, Compression layer) noexcept {
    // Appending a filter turns bidding off; with none appended and none supported, libarchive
    // reads the stream as it comes.
    if (layer == Compression::Gzip) archive_read_append_filter(handle, ARCHIVE_FILTER_GZIP);
    if (layer == Compression::Zstd) archive_read_append_filter(handle, ARCHIVE_FILTER_ZSTD);
    archive_read_support_format_tar(handle);
}

Result::Result<Compression> SniffedSource::sniff(std::size_t chunk_bytes) {
    constexpr std::size_t kLongestMagic = 4;
    std::vector<std::uint8_t> piece(std::max(chunk_bytes, kLongestMagic));
    while (head_.size() < kLongestMagic) {
        const std::size_t got = ZARN_TRY(inner_.read(piece));
        if (got == 0) break;
        head_.insert(head_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return sniff_compression(head_);
}

Result::Result<std::size_t> SniffedSource::read(std::span<std::uint8_t> out) {
    if (head_given_ == head_.size()) return inner_.read(out);
    const std::size_t count = std::min(out.size(), head_.size() - head_given_);
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(head_given_), count, out.begin());
    head_given_ += count;
    if (head_given_ == head_.size()) {
        head_ = {};  // handed out whole: its memory goes back
        head_given_ = 0;
    }
    return count;
}

namespace {

locale_t utf8_locale() noexcept {
    // Made once and kept for the life of the process; uselocale only borrows it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

ScopedUtf8Locale::ScopedUtf8Locale() noexcept {
    if (const locale_t locale = utf8_locale(); locale != static_cast<locale_t>(nullptr)) previous_ = uselocale(locale);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
}

}  // namespace Zarn::Archive::Detail
