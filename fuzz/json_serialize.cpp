// Structure-aware fuzzing of the strict JSON writer over random values: it fails exactly when a
// string or key is not UTF-8, a double is not finite or a value stands too deep, with the message
// of the first such problem in document order; otherwise its output parses back.
#include "Zarn/Json/Strict.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace Json = Zarn::Json::Strict;

namespace {

// Builds a random JSON value from the fuzz bytes, predicts with a reference walk whether and why
// writing it must fail, then runs the real serializer and compares the two. Only the first
// problem's message is compared, so the walk has to visit values in the order in which the
// serializer writes them. This constant caps both the generated depth and the randomly drawn depth
// limit, so a value may fit the limit or exceed it.
constexpr int kMaxGeneratedDepth = 72;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "json_serialize: %s\n", what);
    std::abort();
}

// Reference UTF-8 check by decoding: rejects bad leads and continuations, overlong forms,
// surrogates and code points above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    // There is no step in the loop header; the position moves by the length of each decoded
    // sequence.
    for (std::size_t pos = 0; pos < text.size();) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        std::size_t length = 0;
        std::uint32_t code_point = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            code_point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            // The lead 110xxxxx carries five bits, and two-byte forms start at U+0080. The
            // overlong C0 80 decodes to 0 and so fails the minimum test below.
            length = 2;
            code_point = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code_point = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code_point = lead & 0x07;
            minimum = 0x10000;
        } else {
            // A stray continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
            return false;
        }
        // Rejects a sequence cut off by the end of the text, and keeps the loop below within
        // bounds.
        if (pos + length > text.size()) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(text[pos + i]);
            if ((byte & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code_point = (code_point << 6) | (byte & 0x3F);
        }
        // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, just above the
        // last code point; both are rejected here.
        if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
        pos += length;
    }
    return true;
}

// Walks the tree parent first and returns the message of the first problem, or nullopt. The root
// stands at depth 0, so a limit of 0 still allows a scalar or an empty container, while the first
// element of an array would be at depth 1 and fail. The returned views point to string literals,
// so they stay valid after the walk.
std::optional<std::string_view> first_problem(const Json::Value& value, std::uint64_t depth, std::uint64_t max_depth) {
    // Tested before the value itself, so a NaN that stands too deep counts as a nesting problem.
    if (depth > max_depth) {
        return "nesting limit exceeded during serialize";
    }
    if (const double* d = value.if_double(); d != nullptr && !std::isfinite(*d)) {
        return "non-finite double is not valid JSON";
    }
    if (const std::string* s = value.if_string(); s != nullptr && !is_valid_utf8(*s)) {
        return "invalid UTF-8 sequence";
    }
    if (const Json::Array* elements = value.if_array()) {
        for (const auto& element : *elements) {
            if (auto problem = first_problem(element, depth + 1, max_depth)) {
                return problem;
            }
        }
    }
    if (const Json::Object* members = value.if_object()) {
        for (const auto& [key, member] : *members) {
            // The key precedes its member in the output, so a bad key must win over a problem
            // inside the member.
            if (!is_valid_utf8(key)) {
                return "invalid UTF-8 sequence";
            }
            if (auto problem = first_problem(member, depth + 1, max_depth)) {
                return problem;
            }
        }
    }
    return std::nullopt;
}

// Mostly printable text with occasional raw bytes, so that both outcomes stay frequent.
std::string make_text(FuzzedDataProvider& input) {
    std::string text = input.ConsumeRandomLengthString(24);
    if (input.ConsumeBool()) {
        for (char& c : text) {
            // Maps any byte to 0x20 through 0x7E: 0xFF is 255 % 95 = 65, which gives 0x61, 'a'.
            // The cast keeps the remainder from being negative where char is signed.
            c = static_cast<char>(0x20 + (static_cast<unsigned char>(c) % 0x5F));
        }
    }
    return text;
}

double make_double(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 5)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return input.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity();
        case 2: return input.ConsumeBool() ? 0.0 : -0.0;
        // Any bit pattern can come up here, including subnormals and NaNs with unusual payloads.
        case 3: return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
        default: return input.ConsumeFloatingPoint<double>();
    }
}

// A syntactically valid number text, as the parser would have produced.
Json::Number make_number(FuzzedDataProvider& input) {
    std::string text = input.ConsumeBool() ? "-" : "";
    if (input.ConsumeBool()) {
        text += "0";
    } else {
        // Starting at 1 avoids a leading zero. The second number only appends digits, giving
        // integers of up to 20 + 10 = 30 digits, well beyond 64 bits.
        text += std::to_string(input.ConsumeIntegralInRange<std::uint64_t>(1, UINT64_MAX));
        text += std::to_string(input.ConsumeIntegral<std::uint32_t>());
    }
    if (input.ConsumeBool()) {
        text += "." + std::to_string(input.ConsumeIntegral<std::uint16_t>());
    }
    if (input.ConsumeBool()) {
        // A negative exponent brings its own minus sign, so both "e5" and "e-5" are produced, but
        // never "e+5".
        text += "e" + std::to_string(input.ConsumeIntegral<std::int16_t>());
    }
    return Json::Number{.text = text};
}

// The budget is shared by reference across the whole tree and drops by one for each value made,
// which bounds the total size as well as the depth.
Json::Value make_value(FuzzedDataProvider& input, int depth, int& budget) {
    --budget;
    // Kinds 6 and 7 are the containers, so an upper bound of 5 forces a leaf. Containers already
    // open may still add leaves, which can take the budget below zero.
    const int last_kind = depth >= kMaxGeneratedDepth || budget <= 0 ? 5 : 7;
    switch (input.ConsumeIntegralInRange(0, last_kind)) {
        case 0: return input.ConsumeBool() ? Json::Value(nullptr) : Json::Value(input.ConsumeBool());
        case 1: return input.ConsumeIntegral<std::int64_t>();
        case 2: return make_double(input);
        case 3: return make_number(input);
        // Text owns two of the kinds, so it is drawn more often than the other leaves.
        case 4:
        case 5: return make_text(input);
        case 6: {
            Json::Array elements;
            const int count = input.ConsumeIntegralInRange(0, 4);
            // Also stops once the input is used up, when further draws would only give default
            // values.
            for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
                elements.push_back(make_value(input, depth + 1, budget));
            }
            return elements;
        }
        default: {
            Json::Object members;
            const int count = input.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
                std::string key = make_text(input);
                // A repeated key replaces the earlier member, so no object holds duplicates, which
                // the strict parser would reject.
                members.insert_or_assign(std::move(key), make_value(input, depth + 1, budget));
            }
            return members;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto max_depth = input.ConsumeIntegralInRange<std::uint64_t>(0, kMaxGeneratedDepth);
    int budget = 4000;
    const Json::Value value = make_value(input, 0, budget);

    const auto expected_problem = first_problem(value, 0, max_depth);
    const auto written = Json::serialize(value, max_depth);
    if (!written) {
        // Failing is not enough: the walk must have expected a failure, and with this same
        // message.
        if (!expected_problem || written.error().message != *expected_problem) {
            die("serialize failed for another reason than the first problem");
        }
        return 0;
    }
    if (expected_problem) {
        die("serialize accepted a value it must reject");
    }
    // Reading back under the same depth limit makes writer and reader count nesting alike. Only
    // acceptance is checked, not equality with the original value.
    if (const auto parsed = Json::parse(*written, {.max_depth = max_depth, .allow_float = true}); !parsed) {
        std::fprintf(stderr, "output %s: %s at %llu\n", written->c_str(), parsed.error().message.c_str(),
                     static_cast<unsigned long long>(parsed.error().offset));
        die("serialized output does not parse back");
    }
    return 0;
}
