// send_loopback_http: a one-request HTTP/1.1 client for a server on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry {

struct HttpClientResponse {
    std::uint16_t status = 0;              // 0 when the status line holds no space
    HttpFieldMap headers;                  // lower-cased, trimmed; every header but Set-Cookie
    std::vector<std::string> set_cookies;  // trimmed Set-Cookie values in order
    std::string body;                      // every byte after the head, Content-Length not consulted
};

// Sends "{method} {path} HTTP/1.1" with Host, "Connection: close", Content-Length and `headers`,
// then reads until the server closes. Each send and receive waits at most `timeout_ms`
// (0: without limit). Fails with system code 11 "malformed HTTP response" when the head is
// incomplete or the status is not a number; otherwise with the failing call's errno.
[[nodiscard]] Result::Result<HttpClientResponse> send_loopback_http(std::uint16_t port, std::string_view method,
                                                                    std::string_view path, const HttpFieldMap& headers,
                                                                    std::string_view body,
                                                                    std::uint64_t timeout_ms = 10000);

}  // namespace Zarn::Build::Registry
