// Fuzzes the request-head parser and URL decoding: every input must give exactly one of a request,
// a listed request error or "need more bytes", consistently with resumed searching, and
// url_decode must agree with a plain reference.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Zarn/Build/Http/HttpWire.hpp"

namespace {

using namespace Zarn::Build::Registry;

// Compares url_decode with a naive reference, then parses the whole input as a request head and
// checks whichever of the three outcomes comes back. For non-empty input it also parses a shorter
// prefix; if that needs more bytes, it resumes on the full input from the reported position and
// compares the two results. The macro aborts in every build, unlike assert, which NDEBUG removes.
#define FUZZ_CHECK(condition)           \
    do {                                \
        if (!(condition)) std::abort(); \
    } while (0)

// Deliberately naive: validate every escape first, then decode.
std::string reference_url_decode(std::string_view text) {
    // One malformed escape returns the whole text unchanged, plus signs included: "a+%4" stays
    // "a+%4" and does not become "a %4".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Both digits must lie inside the text: "%4" fails because 0 + 2 >= 2, while "%41" passes.
        // The casts are needed because isxdigit is undefined for negative char values.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::string(text);
        }
        i += 2;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // The first pass proved that two hex digits follow, so "%41" gives 'A' with no further
            // check.
            out += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void check_parsed(std::string_view input, const Detail::ParsedHead& head, const Detail::HeadLimits& limits) {
    // The lower bound of 4 also keeps the subtractions below from wrapping.
    FUZZ_CHECK(head.body_offset >= 4 && head.body_offset <= input.size());
    FUZZ_CHECK(input.substr(head.body_offset - 4, 4) == "\r\n\r\n");
    // The blank line found must be the first one; otherwise part of the body would be taken as
    // headers.
    FUZZ_CHECK(input.substr(0, head.body_offset - 4).find("\r\n\r\n") == std::string_view::npos);
    FUZZ_CHECK(head.content_length <= limits.max_body_bytes);
    FUZZ_CHECK(head.request.method != "HEAD");
    FUZZ_CHECK(head.request.target.starts_with(head.request.path));
    FUZZ_CHECK(head.request.body.empty());
    FUZZ_CHECK(!head.request.headers.contains("transfer-encoding"));
    for (const auto& [name, value] : head.request.headers) {
        // Names must already be in lower case, which is what makes the single lookup of
        // "transfer-encoding" above sufficient.
        for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        FUZZ_CHECK(Detail::trim(value) == value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(Detail::url_decode(input) == reference_url_decode(input));

    const Detail::HeadLimits limits{.max_header_bytes = 2048, .max_body_bytes = 4096};
    Detail::HeadParse whole = Detail::parse_request_head(input, limits);
    if (auto* head = std::get_if<Detail::ParsedHead>(&whole)) {
        check_parsed(input, *head, limits);
    } else if (auto* more = std::get_if<Detail::NeedMoreBytes>(&whole)) {
        FUZZ_CHECK(input.find("\r\n\r\n") == std::string_view::npos);
        // An undecided result is allowed only up to the header limit; a longer input without a
        // blank line must be an error.
        FUZZ_CHECK(size <= limits.max_header_bytes && more->search_from <= size);
    } else {
        auto error = std::get<Detail::HttpRequestError>(whole);
        FUZZ_CHECK(error != Detail::HttpRequestError::TruncatedBody);
        FUZZ_CHECK(Detail::error_response(error, limits.max_body_bytes).status >= 400);
    }

    // Resuming after any earlier prefix must reach the same outcome.
    if (size > 0) {
        // The first byte picks a split from 0 to size - 1, so the prefix is always shorter than
        // the input: byte 23 with size 10 gives 3. The size test above avoids a modulo by zero.
        std::size_t split = data[0] % size;
        Detail::HeadParse prefix = Detail::parse_request_head(input.substr(0, split), limits);
        if (auto* more = std::get_if<Detail::NeedMoreBytes>(&prefix)) {
            Detail::HeadParse resumed = Detail::parse_request_head(input, limits, more->search_from);
            // Must come before the std::get calls below, which throw if `whole` holds another
            // alternative.
            FUZZ_CHECK(resumed.index() == whole.index());
            if (auto* head = std::get_if<Detail::ParsedHead>(&resumed)) {
                FUZZ_CHECK(head->body_offset == std::get<Detail::ParsedHead>(whole).body_offset);
                FUZZ_CHECK(head->request.headers == std::get<Detail::ParsedHead>(whole).request.headers);
            }
        }
    }
    return 0;
}
