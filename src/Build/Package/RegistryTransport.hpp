// The registry client's transport: base URL parsing, its error builder and one HTTP exchange,
// spoken directly over a socket for http:// and through curl for https://.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "Zarn/Build/Package/RegistryClientRecords.hpp"
#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Package::Detail {

// Header names to values, ordered bytewise, so request headers go out in ascending name order.
using HeaderMap = Registry::HttpFieldMap;

// A validated registry base URL.
struct ParsedHttpUrl {
    std::string scheme;      // "http" or "https"
    std::string host;        // never empty, without user information, case as written
    std::uint16_t port = 0;  // 1..65535; 80 or 443 when the URL names none
    std::string base_path;   // empty, or starting with "/" and not ending with "/"
    // "user:password" written before the host's last "@". Never sent over http:// (the registry has
    // no Basic authentication); handed to curl through a private file over https://.
    std::string userinfo;
};

// One reply; a status other than 2xx is still a reply.
struct RawHttpReply {
    std::uint16_t status = 0;  // 0 when the reply has no readable status
    HeaderMap headers;         // lower-cased names, trimmed values; always empty through curl
    std::string body;
};

// Bounds of one exchange; tests shorten them.
struct TransportLimits {
    std::chrono::milliseconds deadline{120000};    // the whole plain exchange, and curl's run
    std::chrono::milliseconds socket_wait{30000};  // each socket wait, within the deadline
    std::uint64_t max_reply_bytes = 67174400;      // 64 MiB of body plus 64 KiB of head
};

// A system-domain error of `code`: credentials in URLs and after "Bearer " redacted, then cut to
// the shared 1024-byte cap; no errno.
[[nodiscard]] Result::Error make_registry_error(System::SystemErrorCode code, std::string_view message);

// Parses "scheme://[userinfo@]host[:port][/base]" with surrounding ASCII whitespace; InvalidArgument
// "registry URL must include http:// or https:// scheme", "unsupported registry URL scheme (expected
// http/https)", "invalid port in registry URL", "empty host in registry URL" or, for a space or
// control byte in the host or base path, "invalid character in registry URL".
[[nodiscard]] Result::Result<ParsedHttpUrl> parse_registry_url(std::string_view url);

// `segment` percent-encoded for a request path, except that "+" stays: the registry compares
// segments as sent, so "1.0.0+b1" must arrive as written.
[[nodiscard]] std::string encode_segment(std::string_view segment);

// "/api/v1/packages/<name>" and "/api/v1/packages/<name>/<version>", each segment encoded.
[[nodiscard]] std::string package_target(std::string_view name);
[[nodiscard]] std::string release_target(std::string_view name, std::string_view version);

// "Authorization: Bearer <token>" when the token is not empty, else no header.
[[nodiscard]] HeaderMap authorization_headers(const RegistryAuth& auth);

// The headers of the JSON-bodied requests: "Content-Type: application/json" and the authorization.
[[nodiscard]] HeaderMap bearer_headers(const RegistryAuth& auth);

// A JSON string literal of `text` for request bodies: '"' and '\\' escaped, every byte below 0x20
// escaped (LF, CR and tab by letter), other bytes copied without a UTF-8 check.
[[nodiscard]] std::string json_quote_of(std::string_view text);

// Refuses a header that could split the request or smuggle another line: InvalidArgument
// "registry client: invalid header name '<name>'" for a name that is not an HTTP token, and
// "registry client: header '<name>' holds CR, LF or NUL" for such a value.
[[nodiscard]] Result::Result<void> check_request_headers(const HeaderMap& headers);

// Sends `method` to `url.base_path + target` with `headers` and `body` and reads the whole reply.
// The headers pass check_request_headers before anything is sent. Transport failures are IoError;
// a missing curl for an https:// URL is NotFound.
[[nodiscard]] Result::Result<RawHttpReply> send_http_request(const ParsedHttpUrl& url, std::string_view method,
                                                             std::string_view target, const HeaderMap& headers,
                                                             std::string_view body, const TransportLimits& limits = {});

// One request with the Authorization header alone and no body, to `target` below `registry_url`;
// URL and transport errors come back unchanged.
[[nodiscard]] Result::Result<RawHttpReply> send_bodyless(std::string_view registry_url, std::string_view method,
                                                         std::string_view target, const RegistryAuth& auth);

}  // namespace Zarn::Build::Package::Detail
