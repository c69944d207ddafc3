// The word-at-a-time search for the bytes a JSON string cannot carry as they are, shared by the
// strict parser's string scanning and the escaping of every JSON writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Zarn::Json {

// True for the bytes that end a run of plain string bytes: quotation mark, backslash, a control
// byte below 0x20, or a byte of 0x80 or more (which starts a multi-byte UTF-8 sequence to check).
[[nodiscard]] inline bool is_special_string_byte(unsigned char byte) noexcept {
    return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
}

// The first position in [begin, end) that holds a special string byte, or `end`. With SSE2 sixteen
// bytes are tested at once: a signed comparison with 0x20 catches the control bytes and, being
// negative, every byte of 0x80 or more. Otherwise eight bytes are tested at once, read so that the first byte in memory is the lowest of the word: borrows run
// only upwards from a flagged byte, so the lowest flag marks exactly the first special byte.
[[nodiscard]] inline const char* skip_plain_bytes(const char* begin, const char* end) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const char* pos = begin;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - pos >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pos));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), _mm_cmplt_epi8(bytes, space));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (mask != 0) {
            return pos + std::countr_zero(mask);
        }
        pos += 16;
    }
#endif
    while (end - pos >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, pos, sizeof word);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t backslash = word ^ (kOnes * '\\');
        const std::uint64_t flagged =
            (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | word) &
            kHigh;
        if (flagged != 0) {
            return pos + (std::countr_zero(flagged) >> 3);
        }
        pos += 8;
    }
    while (pos != end && !is_special_string_byte(static_cast<unsigned char>(*pos))) {
        ++pos;
    }
    return pos;
}

}  // namespace Zarn::Json
