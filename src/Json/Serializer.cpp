// The strict JSON writer: canonical compact text with sorted keys, checked UTF-8 and finite
// numbers, and its boundary that turns a thrown failure into a ParseError.
#include "Json/Serializer.hpp"

#include "Json/Decimal.hpp"
#include "Json/ParseFailure.hpp"
#include "Zarn/Json/PlainBytes.hpp"
#include "Zarn/Str/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace Zarn::Json::Strict::Detail {
namespace {

// Turns a Value tree into compact JSON text. The serialize function walks the tree once to
// estimate the text's length, gives that to a Writer as its first buffer size, then walks the tree
// again to write. Output goes through one cursor, used_, into buffer_, whose size is the room and
// not the text length, so take must come last to cut it down. No keys are sorted here: their order
// is the one Object keeps. A failure travels up as a ParseFailure and becomes a ParseError only in
// serialize.
constexpr char kHex[] = "0123456789abcdef";
// The longest texts of an int64 ("-9223372036854775808") and of a shortest double
// ("-1.7976931348623157e+308").
constexpr std::size_t kMaxInt64Text = 20;
// A sign, 17 digits, a point, 'e', the exponent's sign and three exponent digits make 24. The
// formatter checks no bounds against this, so a layout that can print more has to raise it.
constexpr std::size_t kMaxDoubleText = 24;

[[noreturn]] void fail_at(std::uint64_t offset, std::string_view message) { throw ParseFailure{offset, message}; }

// The escape of a byte that JSON does not allow raw in a string, or nullptr when it has no short one.
const char* short_escape(unsigned char byte) noexcept {
    // Each escape here is exactly two bytes, the length append_escape passes on without measuring.
    switch (byte) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return nullptr;
    }
}

// Writes the shortest canonical form of a finite double to `out` (kMaxDoubleText bytes at most) and
// returns the end of the text.
char* format_shortest_double(char* out, double x) noexcept {
    // Negative zero also compares equal to 0.0, so only signbit can tell it apart; it is written
    // as "-0".
    if (x == 0.0) {
        if (std::signbit(x)) {
            *out++ = '-';
        }
        *out++ = '0';
        return out;
    }
    const ShortestDigits shortest = shortest_digits(x);
    const std::string_view digits = shortest.view();
    // The power of ten of the first digit: 1234.5 has the digits "12345" and exponent 3.
    const int exponent = shortest.exponent;
    if (shortest.negative) {
        *out++ = '-';
    }
    // Exponents 0 to 5 are written without 'e': 123456 stays as it is, while 1000000 has exponent
    // 6 and becomes "1e+06".
    if (exponent >= 0 && exponent < 6) {
        const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out += digits.copy(out, digits.size());
            // Pads up to the units place: digits "12" with exponent 3 need four integer digits, so
            // two zeros follow and give "1200".
            return std::fill_n(out, integer_digits - digits.size(), '0');
        }
        out += digits.copy(out, integer_digits);
        *out++ = '.';
        // Digits "125" with exponent 1 split after two digits into "12.5".
        return out + digits.copy(out, digits.size() - integer_digits, integer_digits);
    }
    if (exponent >= -4 && exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        // Digits "12" with exponent -4 get three zeros after the point: "0.00012".
        out = std::fill_n(out, -exponent - 1, '0');
        return out + digits.copy(out, digits.size());
    }
    *out++ = digits.front();
    // A single digit takes no point, so the text is "1e+06" and not "1.e+06".
    if (digits.size() > 1) {
        *out++ = '.';
        out += digits.copy(out, digits.size() - 1, 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in "1.5e-07".
    if (magnitude < 10) {
        *out++ = '0';
    }
    // A finite double's decimal exponent has at most three digits, so to_chars cannot run out of
    // room and its error code is not read.
    return std::to_chars(out, out + 3, magnitude).ptr;
}

}  // namespace

Writer::Writer(std::size_t expected_size) {
    // The bytes are written before they are read, so the buffer need not be cleared first.
    buffer_.resize_and_overwrite(expected_size, [](char*, std::size_t size) { return size; });
}

std::string Writer::take() && {
    // Drops the room that was never written: with 100 bytes of room and 37 written, the caller
    // gets 37 bytes.
    buffer_.resize(used_);
    used_ = 0;
    return std::move(buffer_);
}

void Writer::grow(std::size_t bytes) {
    // Doubling keeps repeated growth cheap; the second term covers a piece larger than that, and
    // an empty buffer, whose double is still zero. With 10 bytes of room, 8 used and 50 to add,
    // the result is 58.
    const std::size_t wanted = std::max(buffer_.size() * 2, used_ + bytes);
    buffer_.resize_and_overwrite(wanted, [](char*, std::size_t size) { return size; });
}

void Writer::append_escape(unsigned char byte) {
    if (const char* escape = short_escape(byte)) {
        append(std::string_view(escape, 2));
        return;
    }
    const char unicode[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
    append(std::string_view(unicode, sizeof unicode));
}

void Writer::append_escaped_string(std::string_view text) {
    // Kept so that a bad sequence found later can take back the opening quote and the runs already
    // copied.
    const std::size_t written_before = used_;
    append('"');
    const char* pos = text.data();
    const char* const end = pos + text.size();
    for (;;) {
        // Plain bytes go out in whole runs; only the byte that ends a run is looked at alone.
        const char* const run_end = skip_plain_bytes(pos, end);
        append(std::string_view(pos, static_cast<std::size_t>(run_end - pos)));
        if (run_end == end) {
            break;
        }
        const auto byte = static_cast<unsigned char>(*run_end);
        // An ASCII byte that ends a run needs an escape; a higher one starts a sequence that must
        // be checked first.
        if (byte < 0x80) {
            append_escape(byte);
            pos = run_end + 1;
            continue;
        }
        const auto at = static_cast<std::size_t>(run_end - text.data());
        const std::size_t length = Str::utf8_sequence_length(text, at);
        if (length == 0) {
            used_ = written_before;
            fail_at(at, "invalid UTF-8 sequence");
        }
        append(text.substr(at, length));
        pos = run_end + length;
    }
    append('"');
}

void Writer::append_shortest_double(double x) {
    char text[kMaxDoubleText];
    const char* const end = format_shortest_double(text, x);
    append(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void Writer::serialize_value(const Value& value, std::uint64_t depth, std::uint64_t max_depth) {
    // Scalars count as a level too. With max_depth 0, "[]" is written, but the element of "[1]"
    // stands at depth 1 and fails at offset 1, after the bracket.
    if (depth > max_depth) {
        fail_at(used_, "nesting limit exceeded during serialize");
    }
    // The case numbers follow the order of Value's alternatives, which is why the if_* results are
    // used without a null check. A change to that order must reach this switch and the one in
    // estimated_text_size.
    switch (value.index()) {
        case 0: append("null"); return;
        case 1: append(*value.if_bool() ? std::string_view("true") : std::string_view("false")); return;
        case 2: {
            char text[kMaxInt64Text];
            // The buffer holds the longest int64, so the conversion cannot fail.
            const auto result = std::to_chars(text, text + sizeof text, *value.if_int64());
            append(std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
            return;
        }
        case 3: {
            const double d = *value.if_double();
            // Also rejects NaN, for which every comparison is false.
            if (!(std::fabs(d) <= std::numeric_limits<double>::max())) {
                fail_at(used_, "non-finite double is not valid JSON");
            }
            append_shortest_double(d);
            return;
        }
        case 4: append(value.if_number()->text); return;
        case 5: append_escaped_string(*value.if_string()); return;
        case 6: {
            append('[');
            bool first = true;
            for (const Value& element : *value.if_array()) {
                if (!first) {
                    append(',');
                }
                first = false;
                serialize_value(element, depth + 1, max_depth);
            }
            append(']');
            return;
        }
        default: {
            append('{');
            bool first = true;
            for (const auto& [key, member] : *value.if_object()) {
                if (!first) {
                    append(',');
                }
                first = false;
                append_escaped_string(key);
                append(':');
                serialize_value(member, depth + 1, max_depth);
            }
            append('}');
            return;
        }
    }
}

std::size_t estimated_text_size(const Value& value, std::uint64_t depth, std::uint64_t max_depth) noexcept {
    // The writer throws at this depth anyway, so nothing below it needs room, and the same limit
    // bounds this recursion.
    if (depth > max_depth) {
        return 0;
    }
    switch (value.index()) {
        case 0: return 4;
        case 1: return 5;
        case 2: return kMaxInt64Text;
        case 3: return kMaxDoubleText;
        case 4: return value.if_number()->text.size();
        case 5: return value.if_string()->size() + 2;
        case 6: {
            const Array& elements = *value.if_array();
            std::size_t size = 2 + elements.size();  // brackets and commas, one too many
            for (const Value& element : elements) {
                size += estimated_text_size(element, depth + 1, max_depth);
            }
            return size;
        }
        default: {
            const Object& members = *value.if_object();
            // For {"a":1} the sum is 2 + 4 + 1 + 20 = 27 bytes of room, of which the text uses 7.
            std::size_t size = 2 + members.size() * 4;  // braces, key quotes, colons and commas
            for (const auto& [key, member] : members) {
                size += key.size() + estimated_text_size(member, depth + 1, max_depth);
            }
            return size;
        }
    }
}

}  // namespace Zarn::Json::Strict::Detail

namespace Zarn::Json::Strict {

Result::Result<std::string, ParseError> serialize(const Value& value, std::uint64_t max_depth) {
    Detail::Writer writer(Detail::estimated_text_size(value, 0, max_depth));
    // Only ParseFailure becomes an error value; other exceptions, such as a failed allocation,
    // pass through to the caller.
    try {
        writer.serialize_value(value, 0, max_depth);
    } catch (const Detail::ParseFailure& failure) {
        return std::unexpected(ParseError{failure.offset, std::string(failure.message)});
    }
    return std::move(writer).take();
}

}  // namespace Zarn::Json::Strict
