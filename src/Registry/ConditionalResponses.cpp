// Entity tags, 304 answers, byte ranges and attachment names of registry responses.
#include "Registry/ConditionalResponses.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "Zarn/Build/Http/HttpWire.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Registry::Detail {
namespace {

constexpr std::string_view kCacheControl = "no-cache";
// This is half of the 64 hex characters of a SHA-256 digest, so a tag carries 128 bits of it.
constexpr std::size_t kTagHexLength = 32;

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Blanks and a weak prefix are dropped from the request's element only, so `tag` must come in
// strong and quoted. The empty element between two commas matches nothing.
bool element_matches(std::string_view element, std::string_view tag) {
    element = trim_blanks(element);
    if (element.empty()) return false;
    if (element == "*") return true;
    if (element.size() > 1 && element.starts_with("W/")) element.remove_prefix(2);
    return element == tag;
}

// Without a comma, substr(0, npos) takes the whole rest, so the last element is compared before
// the loop ends. Cutting at each comma cannot split one of our tags, which hold only hex
// characters and quotes.
bool if_none_match_lists(std::string_view header, std::string_view tag) {
    while (true) {
        const auto comma = header.find(',');
        if (element_matches(header.substr(0, comma), tag)) return true;
        if (comma == std::string_view::npos) return false;
        header.remove_prefix(comma + 1);
    }
}

// Both ends lie inside the body and start never exceeds end, so a span covers at least one byte.
struct ByteSpan {
    std::uint64_t start;
    std::uint64_t end;  // inclusive
};

// The one satisfiable range that `range` names within `size` bytes, or nothing.
std::optional<ByteSpan> satisfiable_range(std::string_view range, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (range.size() <= kUnit.size() || !range.starts_with(kUnit)) return std::nullopt;
    const std::string_view spec = range.substr(kUnit.size());
    if (spec.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first_text = spec.substr(0, dash);
    const std::string_view last_text = spec.substr(dash + 1);
    // Decimal digits only, fitting 64 bits; an empty text is not a number.
    const auto first = Str::parse_unsigned(first_text);
    const auto last = Str::parse_unsigned(last_text);
    // A bound that is present but not a number is refused here; otherwise "bytes=5-x" would be
    // read as the open-ended "bytes=5-".
    if ((!first_text.empty() && !first) || (!last_text.empty() && !last)) return std::nullopt;

    if (first) {
        // For an empty body size - 1 wraps around, but the next line refuses size 0 before the
        // value is used.
        const std::uint64_t end = last ? *last : size - 1;
        if (size == 0 || *first >= size || end < *first) return std::nullopt;
        // A last byte past the end is cut back: "bytes=90-200" of 100 bytes gives 90 to 99.
        return ByteSpan{*first, end >= size ? size - 1 : end};
    }
    // With no first number this is the suffix form. A lone "-" has neither number and ends here,
    // as does "-0", which names no bytes.
    if (!last || *last == 0 || size == 0) return std::nullopt;
    // "bytes=-30" of 100 bytes gives 70 to 99; a suffix of 100 or more falls through to the whole
    // body.
    if (*last < size) return ByteSpan{size - *last, size - 1};
    return ByteSpan{0, size - 1};
}

}  // namespace

// The body is hashed on each call, so a 304 saves the transfer but not the work of building the
// answer. A 206 from apply_range would pass untagged, so tagging has to come first.
HttpResponse with_etag(HttpResponse response, const HttpRequest& request) {
    if (response.status != 200) return response;
    // A failed digest would tag every body alike, so such an answer goes out untagged.
    auto digest = Util::sha256_hex_checked(response.memory_body());
    if (!digest) return response;
    const std::string tag = fmt::format("\"{}\"", std::string_view(*digest).substr(0, kTagHexLength));
    response.headers.insert_or_assign("ETag", tag);
    response.headers.insert_or_assign("Cache-Control", std::string(kCacheControl));

    const auto header = request.header("if-none-match");
    if (!header || !if_none_match_lists(*header, tag)) return response;
    // A fresh response keeps the body and the other headers of the 200 out of the 304.
    HttpResponse unchanged;
    unchanged.status = 304;
    unchanged.reason = default_reason(304);
    unchanged.headers.emplace("ETag", tag);
    unchanged.headers.emplace("Cache-Control", std::string(kCacheControl));
    return unchanged;
}

std::optional<HttpResponse> not_modified_for(const HttpRequest& request, std::string_view sha256) {
    const auto header = request.header("if-none-match");
    if (!header) return std::nullopt;
    // The digest is used uncut here, so these tags are not interchangeable with the shortened ones
    // of with_etag.
    const std::string quoted = fmt::format("\"{}\"", sha256);
    if (*header != quoted && *header != sha256) return std::nullopt;
    HttpResponse unchanged;
    unchanged.status = 304;
    unchanged.reason = default_reason(304);
    unchanged.headers.emplace("ETag", quoted);
    return unchanged;
}

// The incoming status is not consulted, so pass in only a whole 200 answer.
HttpResponse apply_range(HttpResponse response, std::string_view range) {
    response.headers.insert_or_assign("Accept-Ranges", "bytes");
    if (range.empty()) return response;
    const std::uint64_t size = response.body_size();
    const auto span = satisfiable_range(range, size);
    if (!span) {
        HttpResponse refused;
        refused.status = 416;
        refused.reason = default_reason(416);
        refused.headers.emplace("Accept-Ranges", "bytes");
        refused.headers.emplace("Content-Range", fmt::format("bytes */{}", size));
        return refused;
    }
    response.status = 206;
    response.reason = default_reason(206);
    response.headers.insert_or_assign("Content-Range", fmt::format("bytes {}-{}/{}", span->start, span->end, size));
    // The end is inclusive, hence the one: 70 to 99 is 30 bytes.
    const std::uint64_t length = span->end - span->start + 1;
    if (response.file_body) {
        // The offset is added to, not set, because the range counts from the start of the body,
        // which may itself begin later in the file.
        response.file_body->offset += span->start;
        response.file_body->length = length;
    } else {
        // The slice is copied before the shared body is let go, since the view may point into it.
        response.body = std::string(response.memory_body().substr(span->start, length));
        response.shared_body.reset();
    }
    return response;
}

std::string attachment_disposition(std::string_view file_name) {
    std::string name;
    name.reserve(file_name.size());
    for (const char c : file_name) {
        // The test works on bytes, so a two-byte UTF-8 letter becomes "__". Quotes and line breaks
        // are replaced too, so a name cannot end the quoted string or the header early.
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        name += kept ? c : '_';
    }
    return fmt::format("attachment; filename=\"{}\"", name);
}

}  // namespace Zarn::Build::Registry::Detail
