// Lowercase hex encoding and strict decoding.
#include "Zarn/Encoding/Hex.hpp"

#include <algorithm>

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
    return text.size() == count &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
