// Lowercase hex encoding and strict decoding.
#include "Zarn/Encoding/Hex.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Zarn::Encoding::Hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::string encode_bytes(const unsigned char* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = kOnes * 0x80;

// The top bit of each byte of `word` set where that byte lies strictly between `low` and `high`
// (0 <= low <= 127, high <= 128): no byte borrows or carries into the next, and a byte of 0x80 or
// above never lies between.
constexpr std::uint64_t bytes_between(std::uint64_t word, std::uint64_t low, std::uint64_t high) noexcept {
    const std::uint64_t seven_bits = word & (kOnes * 0x7F);
    return (kOnes * (0x7F + high) - seven_bits) & ~word & (seven_bits + kOnes * (0x7F - low)) & kHighBits;
}

}  // namespace

int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool all_digits(std::string_view text) noexcept {
    for (const char c : text) {
        if (digit_value(c) < 0) return false;
    }
    return true;
}

bool all_digits(std::string_view text, std::size_t count) noexcept { return text.size() == count && all_digits(text); }

bool all_lowercase_digits(std::string_view text, std::size_t count) noexcept {
    if (text.size() != count) return false;
    // Eight characters at a time: a registry's load checks every digest of its document this way.
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        if ((bytes_between(word, '0' - 1, '9' + 1) | bytes_between(word, 'a' - 1, 'f' + 1)) != kHighBits) return false;
    }
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string encode(std::span<const std::uint8_t> bytes) { return encode_bytes(bytes.data(), bytes.size()); }

std::string encode(std::span<const std::byte> bytes) {
    return encode_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string encode(std::string_view bytes) {
    return encode_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit_value(text[i]);
        const int low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return out;
}

}  // namespace Zarn::Encoding::Hex
