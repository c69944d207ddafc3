// The writer behind Zarn::Json::Strict::serialize: compact canonical text through a cursor into one
// buffer sized ahead.
#pragma once

#include "Zarn/Json/Strict.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Zarn::Json::Strict::Detail {

// Compact JSON text under construction. Failures throw ParseFailure; the offset of a depth or
// non-finite failure is the number of bytes written so far.
class Writer {
  public:
    // `expected_size` sizes the buffer once; the writer grows it only when the text gets longer.
    explicit Writer(std::size_t expected_size);

    // Writes `value`, standing at `depth`.
    void serialize_value(const Value& value, std::uint64_t depth, std::uint64_t max_depth);

    // Writes `text` as a quoted JSON string. When `text` is not well-formed UTF-8 it throws
    // (offset within `text`) and leaves the output as it was.
    void append_escaped_string(std::string_view text);

    // Writes the shortest canonical form of a finite double.
    void append_shortest_double(double x);

    [[nodiscard]] std::size_t size() const noexcept { return used_; }

    // The text written, leaving the writer empty.
    [[nodiscard]] std::string take() &&;

  private:
    void append(std::string_view bytes) {
        if (buffer_.size() - used_ < bytes.size()) {
            grow(bytes.size());
        }
        copy_bytes(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
    // Most pieces of JSON text are a few bytes long: those are copied with fixed-size moves (two
    // that may overlap) instead of a call to memcpy.
    static void copy_bytes(char* to, const char* from, std::size_t size) noexcept {
        if (size >= 8 && size <= 16) {
            std::memcpy(to, from, 8);
            std::memcpy(to + size - 8, from + size - 8, 8);
        } else if (size >= 4 && size < 8) {
            std::memcpy(to, from, 4);
            std::memcpy(to + size - 4, from + size - 4, 4);
        } else if (size < 4) {
            for (std::size_t i = 0; i < size; ++i) {
                to[i] = from[i];
            }
        } else {
            std::memcpy(to, from, size);
        }
    }
    void append(char byte) {
        if (buffer_.size() == used_) {
            grow(1);
        }
        buffer_[used_++] = byte;
    }
    void append_escape(unsigned char byte);
    void grow(std::size_t bytes);

    std::string buffer_;  // its size is the room; the bytes from used_ on are not written yet
    std::size_t used_ = 0;
};

// The length of the text of `value` at `depth`, exact except that it counts no escapes and bounds
// every integer and double by its longest text; it looks no deeper than `max_depth`.
[[nodiscard]] std::size_t estimated_text_size(const Value& value, std::uint64_t depth,
                                              std::uint64_t max_depth) noexcept;

}  // namespace Zarn::Json::Strict::Detail
