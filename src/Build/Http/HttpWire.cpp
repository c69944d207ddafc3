// Byte-level HTTP/1.1 rules of the server and the loopback client.
#include "Zarn/Build/Http/HttpWire.hpp"

#include <fmt/format.h>

#include "Zarn/Encoding/Url.hpp"
#include "Zarn/Str/Str.hpp"

namespace Zarn::Build::Registry::Detail {
namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

void parse_query(std::string_view query, HttpFieldMap& out) {
    for_each_piece(query, "&", [&](std::string_view piece) {
        if (piece.empty()) return;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        out.insert_or_assign(url_decode(name), url_decode(value));
    });
}

void parse_cookies(std::string_view value, HttpFieldMap& out) {
    for_each_piece(value, ";", [&](std::string_view piece) {
        std::size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos) return;
        out.insert_or_assign(trim(piece.substr(0, eq)), trim(piece.substr(eq + 1)));
    });
}

// Stores one header line; a line that peers could read differently (no ':', white space before it,
// a second Content-Length that disagrees) is refused rather than guessed at.
std::optional<HttpRequestError> parse_header_line(std::string_view line, HttpRequest& request) {
    if (line.empty()) return std::nullopt;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || (colon > 0 && Str::is_ascii_space(line[colon - 1]))) {
        return HttpRequestError::MalformedHeaderLine;
    }
    std::string name = Str::to_lower_ascii(Str::trim_ascii(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") {
        auto earlier = request.header(name);
        if (earlier && *earlier != value) return HttpRequestError::ConflictingContentLength;
    }
    if (name == "cookie") parse_cookies(value, request.cookies);
    request.headers.insert_or_assign(std::move(name), std::move(value));
    return std::nullopt;
}

// Splits "METHOD SP TARGET SP rest"; false when either space is missing or the line ends after the first.
bool parse_request_line(std::string_view line, HttpRequest& request) {
    std::size_t first_space = line.find(' ');
    if (first_space == std::string_view::npos || first_space + 1 >= line.size()) return false;
    std::size_t second_space = line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) return false;
    request.method = line.substr(0, first_space);
    request.target = line.substr(first_space + 1, second_space - first_space - 1);
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string_view::npos) parse_query(target.substr(question + 1), request.query);
    return true;
}

}  // namespace

std::string trim(std::string_view text) { return std::string(Str::trim_ascii(text)); }

std::string url_decode(std::string_view text) {
    auto decoded = Encoding::Url::decode(text, {.plus_as_space = true});
    return decoded ? std::move(*decoded) : std::string(text);
}

std::string request_head(std::string_view method, std::string_view target, std::string_view host, std::uint16_t port,
                         const HttpFieldMap& headers, std::size_t body_size) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\nContent-Length: {}\r\n",
                                   method, target, host, port, body_size);
    for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append(kLineEnd);
    head.append(kLineEnd);
    return head;
}

std::string default_reason(std::uint16_t status) {
    switch (status) {
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

std::size_t find_head_end(std::string_view buffer, std::size_t search_from) noexcept {
    if (search_from > buffer.size()) return std::string_view::npos;
    return buffer.find(kHeadTerminator, search_from);
}

std::optional<LenientDecimal> read_lenient_decimal(std::string_view text) noexcept {
    text = Str::trim_ascii_start(text);
    LenientDecimal number;
    if (text.starts_with('+') || text.starts_with('-')) {
        number.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = Str::parse_unsigned(text.substr(0, text.find_first_not_of("0123456789")));
    if (!magnitude) return std::nullopt;
    number.magnitude = *magnitude;
    return number;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) noexcept {
    const auto number = read_lenient_decimal(text);
    if (!number) return std::nullopt;
    return number->negative ? std::uint64_t{0} - number->magnitude : number->magnitude;
}

HttpResponse error_response(HttpRequestError error, std::uint64_t body_limit) {
    switch (error) {
        case HttpRequestError::HeadersTooLarge:
            return HttpResponse::error_json(431, "headers_too_large", "HTTP headers exceed maximum size");
        case HttpRequestError::BadRequestLine:
            return HttpResponse::error_json(400, "bad_request", "malformed HTTP request line");
        case HttpRequestError::BadContentLength:
            return HttpResponse::error_json(400, "bad_content_length", "invalid Content-Length header");
        case HttpRequestError::PayloadTooLarge:
            return HttpResponse::error_json(
                413, "payload_too_large", fmt::format("request body exceeds configured limit of {} bytes", body_limit));
        case HttpRequestError::MalformedHeaderLine:
            return HttpResponse::error_json(400, "bad_request", "malformed HTTP header line");
        case HttpRequestError::ConflictingContentLength:
            return HttpResponse::error_json(400, "bad_request", "conflicting Content-Length headers");
        case HttpRequestError::TransferEncoding: {
            HttpResponse response = HttpResponse::error_json(501, "not_implemented",
                                                             "Transfer-Encoding is not supported; send Content-Length");
            response.reason = "Not Implemented";
            return response;
        }
        case HttpRequestError::RequestTimeout: {
            HttpResponse response =
                HttpResponse::error_json(408, "request_timeout", "no byte of the request body arrived for too long");
            response.reason = "Request Timeout";
            return response;
        }
        case HttpRequestError::TruncatedBody: break;
    }
    return HttpResponse::error_json(400, "truncated_body", "truncated HTTP request body");
}

HeadParse parse_request_head(std::string_view buffer, const HeadLimits& limits, std::size_t search_from) {
    std::size_t head_end = find_head_end(buffer, search_from);
    if (head_end == std::string_view::npos) {
        if (buffer.size() > limits.max_header_bytes) return HttpRequestError::HeadersTooLarge;
        // The terminator may start in the last three bytes already held.
        return NeedMoreBytes{buffer.size() < kHeadTerminator.size() ? 0 : buffer.size() - (kHeadTerminator.size() - 1)};
    }
    if (head_end < 2) return HttpRequestError::BadRequestLine;

    std::string_view head = buffer.substr(0, head_end);
    std::size_t line_end = head.find(kLineEnd);
    ParsedHead parsed;
    if (!parse_request_line(head.substr(0, line_end), parsed.request)) return HttpRequestError::BadRequestLine;
    if (line_end != std::string_view::npos) {
        std::optional<HttpRequestError> refused;
        for_each_line(head.substr(line_end + kLineEnd.size()), [&](std::string_view line) {
            if (!refused) refused = parse_header_line(line, parsed.request);
        });
        if (refused) return *refused;
    }
    // Only Content-Length frames a body here; a chunked body read as empty would let its bytes be
    // taken for the next request by anything in between, so it is refused whatever else is sent.
    if (parsed.request.header("transfer-encoding")) return HttpRequestError::TransferEncoding;

    if (auto length_text = parsed.request.header("content-length")) {
        auto length = parse_content_length(*length_text);
        if (!length) return HttpRequestError::BadContentLength;
        if (*length > limits.max_body_bytes) return HttpRequestError::PayloadTooLarge;
        parsed.content_length = *length;
    }
    parsed.body_offset = head_end + kHeadTerminator.size();
    if (parsed.request.method == "HEAD") {
        parsed.request.method = "GET";
        parsed.head_request = true;
    }
    return parsed;
}

std::string finish_response_head(HttpResponse& response) {
    if (response.reason.empty()) response.reason = default_reason(response.status);
    // A handler's own security headers win; the framing headers are always the server's.
    response.headers.try_emplace("X-Content-Type-Options", "nosniff");
    response.headers.try_emplace("X-Frame-Options", "DENY");
    response.headers.try_emplace("Referrer-Policy", "no-referrer");
    response.headers.try_emplace("Content-Security-Policy",
                                 "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'");
    response.headers.insert_or_assign("Content-Length", std::to_string(response.body_size()));
    response.headers.insert_or_assign("Connection", "close");

    std::string message = fmt::format("HTTP/1.1 {} {}\r\n", response.status, response.reason);
    for (const auto& [name, value] : response.headers) {
        message.append(name).append(": ").append(value).append(kLineEnd);
    }
    for (const auto& cookie : response.set_cookies) {
        message.append("Set-Cookie: ").append(cookie).append(kLineEnd);
    }
    message.append(kLineEnd);
    return message;
}

}  // namespace Zarn::Build::Registry::Detail
