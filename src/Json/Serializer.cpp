#include "Json/Serializer.hpp"

#include "Json/Decimal.hpp"
#include "Json/ParseFailure.hpp"
#include "Zarn/Str/Utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace Zarn::Json::Strict::Detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

[[noreturn]] void fail_at(std::uint64_t offset, std::string_view message) {
    throw ParseFailure{offset, message};
}

void append_int64(std::string& out, std::int64_t value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The escape of a byte that JSON does not allow raw in a string, or nullptr when it may stand as is.
const char* short_escape(unsigned char byte) noexcept {
    switch (byte) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

void validate_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = Str::utf8_sequence_length(text, pos);
        if (length == 0) {
            fail_at(pos, "invalid UTF-8 sequence");
        }
        pos += length;
    }
}

} // namespace

void append_shortest_double(std::string& out, double x) {
    if (x == 0.0) {
        out.append(std::signbit(x) ? "-0" : "0");
        return;
    }
    const ShortestDigits shortest = shortest_digits(x);
    const std::string_view digits = shortest.view();
    const int exponent = shortest.exponent;
    if (shortest.negative) {
        out.push_back('-');
    }
    if (exponent >= 0 && exponent < 6) {
        const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out.append(digits);
            out.append(integer_digits - digits.size(), '0');
        } else {
            out.append(digits.substr(0, integer_digits));
            out.push_back('.');
            out.append(digits.substr(integer_digits));
        }
        return;
    }
    if (exponent >= -4 && exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
        return;
    }
    out.push_back(digits.front());
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
        out.push_back('0');
    }
    append_int64(out, magnitude);
}

void append_escaped_string(std::string& out, std::string_view text) {
    validate_utf8(text);
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;  // copied with its run; multi-byte sequences were validated above
        }
        out.append(text.substr(run_start, pos - run_start));
        run_start = pos + 1;
        if (const char* escape = short_escape(byte)) {
            out.append(escape);
        } else {
            out.append("\\u00");
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    out.append(text.substr(run_start));
    out.push_back('"');
}

void serialize_value(std::string& out, const Value& value, std::uint64_t depth, std::uint64_t max_depth) {
    if (depth > max_depth) {
        fail_at(out.size(), "nesting limit exceeded during serialize");
    }
    struct Writer {
        std::string& out;
        std::uint64_t depth;
        std::uint64_t max_depth;

        void operator()(std::nullptr_t) const { out.append("null"); }
        void operator()(bool b) const { out.append(b ? "true" : "false"); }
        void operator()(std::int64_t i) const { append_int64(out, i); }
        void operator()(double d) const {
            // Also rejects NaN, for which every comparison is false.
            if (!(std::fabs(d) <= std::numeric_limits<double>::max())) {
                fail_at(out.size(), "non-finite double is not valid JSON");
            }
            append_shortest_double(out, d);
        }
        void operator()(const Number& n) const { out.append(n.text); }
        void operator()(const std::string& s) const { append_escaped_string(out, s); }
        void operator()(const Array& elements) const {
            out.push_back('[');
            bool first = true;
            for (const Value& element : elements) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                serialize_value(out, element, depth + 1, max_depth);
            }
            out.push_back(']');
        }
        void operator()(const Object& members) const {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                append_escaped_string(out, key);
                out.push_back(':');
                serialize_value(out, member, depth + 1, max_depth);
            }
            out.push_back('}');
        }
    };
    std::visit(Writer{out, depth, max_depth}, value.storage());
}

} // namespace Zarn::Json::Strict::Detail

namespace Zarn::Json::Strict {

Result::Result<std::string, ParseError> serialize(const Value& value, std::uint64_t max_depth) {
    std::string out;
    try {
        Detail::serialize_value(out, value, 0, max_depth);
    } catch (const Detail::ParseFailure& failure) {
        return std::unexpected(ParseError{failure.offset, std::string(failure.message)});
    }
    return out;
}

} // namespace Zarn::Json::Strict
