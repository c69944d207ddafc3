// The request and response records that pass between the HTTP server and its request handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry {

namespace Detail {
class SpooledBody;
}  // namespace Detail

// Text-to-text map ordered bytewise and case-sensitively; lookups take a string view.
using HttpFieldMap = std::map<std::string, std::string, std::less<>>;

// One parsed request. Header names are lower-cased by the server, so look them up in lower case.
struct HttpRequest {
    std::string method;    // as sent, except that "HEAD" arrives as "GET"
    std::string target;    // path and query exactly as sent
    std::string path;      // target before the first '?', never percent-decoded
    HttpFieldMap query;    // URL-decoded names and values; a later duplicate wins
    HttpFieldMap headers;  // trimmed, lower-cased names; trimmed values; a later duplicate wins
    HttpFieldMap cookies;  // from every "cookie" line, trimmed, not decoded
    std::string body;      // exactly Content-Length bytes, unless they are in `body_file`
    // Set instead of `body` for a body the server kept in a file and the head check asked to be
    // handed on as that file (HeadVerdict::body_as_file), so that an upload is written once.
    std::shared_ptr<Detail::SpooledBody> body_file;
    // Its body was not read, whatever its length (HeadVerdict::without_body): `body` is empty.
    bool without_body = false;
    std::string peer_address;  // the connection's peer as dotted-decimal IPv4, set by the server

    // The value stored under exactly `name`; the view lives as long as the request.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // The cookie stored under exactly `name` (case-sensitive).
    [[nodiscard]] std::optional<std::string_view> cookie(std::string_view name) const;
};

// A response body that the server sends straight from an open file, so that a large download never
// sits in memory: `length` bytes starting at `offset`.
struct HttpFileBody {
    std::shared_ptr<const System::OwnedFd> file;  // shared so that responses stay copyable
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One response as a handler builds it; the server adds the standard headers when writing it.
struct HttpResponse {
    std::uint16_t status = 200;
    std::string reason = "OK";             // an empty reason is replaced by the status's default phrase
    HttpFieldMap headers;                  // names exactly as the handler spells them
    std::vector<std::string> set_cookies;  // one "Set-Cookie" line each, in order
    std::string body;
    // When set, sent instead of `body`: one immutable text that any number of responses send at once,
    // without a copy each.
    std::shared_ptr<const std::string> shared_body;
    std::optional<HttpFileBody> file_body;  // when set, sent instead of either
    // Names the shared budget that this answer's body holds memory of (a queue listing); on an answer
    // refused for want of that budget's room, `waits_for_budget` is set too. While someone waits for a
    // budget, its holders whose readers are paused or slowest give way.
    std::string shared_budget;
    bool waits_for_budget = false;
    // The part of that budget the answer's caller holds (a user's, whatever its address); a refusal
    // naming a part makes a holder of that part give way, as between the holders of the whole.
    std::string budget_part;

    // The body bytes held in memory: the shared text when there is one, otherwise `body`.
    [[nodiscard]] std::string_view memory_body() const noexcept;
    // The number of body bytes the response carries: the file body's length when there is one.
    [[nodiscard]] std::uint64_t body_size() const noexcept;

    // A response with the default reason of `status`, one "Content-Type" header
    // "application/json; charset=utf-8" and `body` unchanged (no newline is added).
    [[nodiscard]] static HttpResponse json(std::uint16_t status, std::string body);
    // The same with a shared body, which must not be null.
    [[nodiscard]] static HttpResponse json(std::uint16_t status, std::shared_ptr<const std::string> body);

    // The JSON error answer {"error":{"code":...,"message":...}} plus a line feed.
    // Throws std::invalid_argument when `code` or `message` is not valid UTF-8.
    [[nodiscard]] static HttpResponse error_json(std::uint16_t status, std::string_view code, std::string_view message);
};

}  // namespace Zarn::Build::Registry
