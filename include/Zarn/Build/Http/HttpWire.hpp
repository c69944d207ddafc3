// The byte-level HTTP/1.1 rules shared by the server and the loopback client: head parsing,
// URL decoding, reason phrases and response serialisation, all free of sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Zarn/Build/Registry/HttpMessage.hpp"

namespace Zarn::Build::Registry::Detail {

// Without leading and trailing space, tab, LF, VT, FF and CR.
[[nodiscard]] std::string trim(std::string_view text);

// '+' becomes a space and "%XY" one byte; when any '%' lacks two hex digits after it,
// the whole input comes back unchanged ('+' included).
[[nodiscard]] std::string url_decode(std::string_view text);

// A client's request head: the request line, "Host: <host>:<port>", "Connection: close",
// "Content-Length: <body_size>", each of `headers` in map order, and the blank line.
[[nodiscard]] std::string request_head(std::string_view method, std::string_view target, std::string_view host,
                                       std::uint16_t port, const HttpFieldMap& headers, std::size_t body_size);

// The reason phrase the server writes when a response leaves its reason empty.
[[nodiscard]] std::string default_reason(std::uint16_t status);

// Calls `piece_fn` for each piece of `text` between `separator`s; the last piece runs to the end,
// and an empty text or a separator at its very end gives no empty last piece.
template <typename PieceFn>
void for_each_piece(std::string_view text, std::string_view separator, PieceFn&& piece_fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = text.find(separator, pos);
        if (next == std::string_view::npos) next = text.size();
        piece_fn(text.substr(pos, next - pos));
        pos = next + separator.size();
    }
}

// Calls `line_fn` for each CR LF separated line of `text`; the last line runs to the end.
template <typename LineFn>
void for_each_line(std::string_view text, LineFn&& line_fn) {
    for_each_piece(text, "\r\n", std::forward<LineFn>(line_fn));
}

// Offset of the first CR LF CR LF at or after `search_from`, or npos.
[[nodiscard]] std::size_t find_head_end(std::string_view buffer, std::size_t search_from) noexcept;

// A decimal number read the way strtoull reads one: optional leading blanks and one sign, then
// the digits up to the first non-digit. Nothing when no digit follows or the digits overflow 64 bits.
struct LenientDecimal {
    bool negative = false;
    std::uint64_t magnitude = 0;
};
[[nodiscard]] std::optional<LenientDecimal> read_lenient_decimal(std::string_view text) noexcept;

// Content-Length read like strtoull in base 10: a lenient decimal whose minus negates modulo 2^64.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view text) noexcept;

// The request failures that the server answers itself.
enum class HttpRequestError : std::uint8_t {
    HeadersTooLarge,
    BadRequestLine,
    BadContentLength,
    PayloadTooLarge,
    // The client ended its connection before its body was complete.
    TruncatedBody,
    // No byte of the body came for the idle time: the client stopped without ending its connection.
    RequestTimeout,
    // A header line without ':' or with white space between the name and its ':'.
    MalformedHeaderLine,
    // Two "content-length" lines with different values: a proxy in front may have used the other one.
    ConflictingContentLength,
    // Any "transfer-encoding" line: the body's framing would be read differently than a peer meant.
    TransferEncoding,
};

// The JSON error answer of a request failure; a body refused as too large is told `body_limit`, the
// most bytes that its request could have sent.
[[nodiscard]] HttpResponse error_response(HttpRequestError error, std::uint64_t body_limit);

struct HeadLimits {
    std::uint64_t max_header_bytes = 65536;
    std::uint64_t max_body_bytes = 67108864;
};

// The head is incomplete; a later search may start at `search_from` and find the same terminator.
struct NeedMoreBytes {
    std::size_t search_from = 0;
};

// A complete head: the request without its body, where the body starts and how long it is.
struct ParsedHead {
    HttpRequest request;
    std::size_t body_offset = 0;
    std::uint64_t content_length = 0;
    bool head_request = false;  // the method was "HEAD": answer without body bytes
};

using HeadParse = std::variant<NeedMoreBytes, ParsedHead, HttpRequestError>;

// Parses the head at the start of `buffer` (request line, query, headers, cookies, Content-Length).
// `search_from` lets a reader that appends to the buffer skip bytes already searched; any value up to
// the terminator's offset gives the same result as 0.
[[nodiscard]] HeadParse parse_request_head(std::string_view buffer, const HeadLimits& limits,
                                           std::size_t search_from = 0);

// Completes `response` for the wire (default reason, the standard security headers unless the
// handler set its own, "Content-Length" and "Connection: close") and returns its head: status line,
// headers, Set-Cookie lines and the blank line. The body follows it unless the request was HEAD;
// it is sent from the response itself, so a large download is never copied into a message.
[[nodiscard]] std::string finish_response_head(HttpResponse& response);

}  // namespace Zarn::Build::Registry::Detail
