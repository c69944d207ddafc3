// Fuzzes the strict JSON reader: no crash, accepted input settles into canonical bytes, and a
// rejection carries a known message with an offset inside the input.
#include "Zarn/Json/Strict.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace Json = Zarn::Json::Strict;

namespace {

// Parses the input twice, first with floats allowed and then without. A rejection must carry one
// of these exact messages, so a new or reworded parser message aborts the run until it is listed
// here. Accepted text is serialized, parsed back and serialized again, and the two outputs must
// match, except that a negative zero gets one more round to settle.
const std::set<std::string, std::less<>> kMessages = {
    "nesting limit or unexpected end of input",
    "invalid value",
    "invalid literal",
    "trailing data",
    "array requires comma or closing bracket",
    "object key must be a string",
    "unexpected character",
    "object requires comma or closing brace",
    "duplicate object key",
    "unexpected end of input",
    "control character in string",
    "invalid string escape",
    "invalid unicode escape",
    "unexpected low surrogate",
    "missing low surrogate",
    "invalid low surrogate",
    "invalid UTF-8 sequence",
    "incomplete number",
    "invalid number",
    "leading zero in number",
    "incomplete fractional part",
    "incomplete exponent",
    "floating-point numbers are not supported",
};

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "json_parse: %s\n", what);
    std::abort();
}

// Negative zero is written "-0", which reads back as the integer 0 and only then settles.
bool holds_negative_zero(const Json::Value& value) {
    if (const double* d = value.if_double()) {
        // -0.0 == 0.0 is true, so only the sign bit tells the two apart.
        return *d == 0.0 && std::signbit(*d);
    }
    // The recursion is bounded because the value comes from a parse limited to depth 64.
    if (const Json::Array* elements = value.if_array()) {
        for (const auto& element : *elements) {
            if (holds_negative_zero(element)) {
                return true;
            }
        }
    }
    if (const Json::Object* members = value.if_object()) {
        for (const auto& [key, member] : *members) {
            if (holds_negative_zero(member)) {
                return true;
            }
        }
    }
    return false;
}

std::string round_trip(std::string_view text) {
    // Uses the same depth limit as the first parse, so output of an accepted value must fit again.
    // Floats are allowed here in both passes.
    const auto parsed = Json::parse(text, {.max_depth = 64, .allow_float = true});
    if (!parsed) {
        die("canonical output does not parse");
    }
    const auto written = Json::serialize(*parsed, 64);
    if (!written) {
        die("reparsed value does not serialize");
    }
    return *written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool allow_float : {true, false}) {
        const auto parsed = Json::parse(text, {.max_depth = 64, .allow_float = allow_float});
        if (!parsed) {
            // An offset equal to the size is valid: it points just past the last byte, where a
            // premature end is noticed.
            if (parsed.error().offset > size) {
                die("error offset beyond the input");
            }
            if (!kMessages.contains(parsed.error().message)) {
                die("unknown error message");
            }
            continue;
        }
        const auto first = Json::serialize(*parsed, 64);
        if (!first) {
            die("accepted value does not serialize");
        }
        const std::string second = round_trip(*first);
        if (second == *first) {
            continue;
        }
        // For -0.0 the outputs run "-0", "0", "0": the first two differ, but the second must
        // already be stable. A difference without a negative zero in the value is a failure at
        // once.
        if (!holds_negative_zero(*parsed) || round_trip(second) != second) {
            die("serialize(parse(text)) is not a fixed point");
        }
    }
    return 0;
}
