// The registry client's transport over plain HTTP: URL parsing, request bytes, reply parsing, bounds.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "Build/Package/RegistryTransport.hpp"
#include "BuildRegistryClient/FakeServer.hpp"

namespace {

using namespace Zarn::Build::Package::Detail;
using Zarn::Result::ErrorKind;
using Zarn::System::SystemErrorCode;

// Checks the transport beneath the registry calls. URL parsing, segment encoding, header building
// and error redaction are tested as plain functions; send_http_request is tested against a
// FakeServer that is told how to behave before each exchange. Tests that look at the bytes sent
// stop the server first and take its recorded requests, so that step follows their last request. A
// reply with an error status is still a success at this level, and only a failed or unreadable
// exchange is an error.
TEST(BuildRegistryClientUrl, ParsesAndNormalises) {
    struct Case {
        std::string url;
        std::string scheme, host;
        std::uint16_t port;
        std::string base_path, userinfo;
    };
    // The first case shows the whole normalisation: outer spaces and trailing slashes go, the
    // scheme is lowered and the host keeps its case. Missing ports become 80 or 443, and "080" is
    // read as decimal 80. User information ends at the last '@', so "a@b:c@h" has the host "h". An
    // IPv6 host keeps its brackets, and the colons inside them do not start a port.
    const Case cases[] = {
        {"  HTTP://RegHost:8080/base//  ", "http", "RegHost", 8080, "/base", ""},
        {"https://h", "https", "h", 443, "", ""},
        {"http://h/", "http", "h", 80, "", ""},
        {"http://h///", "http", "h", 80, "", ""},
        {"http://h:080", "http", "h", 80, "", ""},
        {"http://u:p@h:81/x", "http", "h", 81, "/x", "u:p"},
        {"https://a@b:c@h", "https", "h", 443, "", "a@b:c"},
        {"http://[::1]:9/", "http", "[::1]", 9, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_registry_url(c.url);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->base_path, c.base_path);
        EXPECT_EQ(parsed->userinfo, c.userinfo);
    }
}

TEST(BuildRegistryClientUrl, RefusalsAreInvalidArgument) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:0", "invalid port in registry URL"},
        {"http://h:65536", "invalid port in registry URL"},
        {"http://h:", "invalid port in registry URL"},
        {"http://h:+80", "invalid port in registry URL"},
        {"http://h: 80", "invalid port in registry URL"},
        {"http://:a", "invalid port in registry URL"},
        {"http://u:p@h:x", "invalid port in registry URL"},
        {"http://:80", "empty host in registry URL"},
        {"http://", "empty host in registry URL"},
        {"http://u:p@", "empty host in registry URL"},
        {"ftp://h", "unsupported registry URL scheme (expected http/https)"},
        {"h:80", "registry URL must include http:// or https:// scheme"},
        {"http://a b/", "invalid character in registry URL"},
        {"http://h/a b", "invalid character in registry URL"},
        {"http://h/a\r\nX: y", "invalid character in registry URL"},
        {std::string("http://h\0/", 10), "invalid character in registry URL"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        auto parsed = parse_registry_url(url);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, message);
        EXPECT_EQ(parsed.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
        EXPECT_EQ(parsed.error().domain, Zarn::Result::kSystemDomain);
    }
}

TEST(BuildRegistryClientUrl, SegmentsKeepPlus) {
    EXPECT_EQ(encode_segment("1.0.0+build.5"), "1.0.0+build.5");
    // A percent sign is encoded like other reserved characters, so text that is already encoded
    // gets encoded again: "%2B" becomes "%252B". Callers must pass raw segments.
    EXPECT_EQ(encode_segment("a b/%2B?"), "a%20b%2F%252B%3F");
    EXPECT_EQ(encode_segment(".."), "..");
}

TEST(BuildRegistryClientBodies, HeaderSetsAndQuoting) {
    // Without a token the Authorization header is left out entirely, not sent with an empty value.
    EXPECT_EQ(bearer_headers({}), (HeaderMap{{"Content-Type", "application/json"}}));
    EXPECT_EQ(bearer_headers({"t"}), (HeaderMap{{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}));
    EXPECT_TRUE(authorization_headers({}).empty());
    EXPECT_EQ(json_quote_of("a\"b\\c\n\t\r\x01\xff"), "\"a\\\"b\\\\c\\n\\t\\r\\u0001\xff\"");
}

TEST(BuildRegistryClientError, RedactedSystemErrorWithoutErrno) {
    // Both the user information in a URL and the word after "Bearer" are replaced, and the text
    // around them stays readable.
    const auto error =
        make_registry_error(SystemErrorCode::PermissionDenied, "GET https://u:p@h/x with Bearer abc failed");
    EXPECT_EQ(error.message, "GET https://<redacted>@h/x with Bearer <redacted> failed");
    EXPECT_EQ(error.kind, ErrorKind::Io);
    EXPECT_EQ(error.domain, Zarn::Result::kSystemDomain);
    EXPECT_EQ(error.system_error.value(), 0);
    // The limit is 1024 characters including the marker: 1010 kept plus the 14 of
    // "...[truncated]". A text of exactly 1024 is left whole, as the last check shows.
    const auto cut = make_registry_error(SystemErrorCode::IoError, std::string(2000, 'a'));
    EXPECT_EQ(cut.message, std::string(1010, 'a') + "...[truncated]");
    EXPECT_TRUE(cut.truncated);
    EXPECT_FALSE(make_registry_error(SystemErrorCode::IoError, std::string(1024, 'a')).truncated);
}

class BuildRegistryClientTransport : public ::testing::Test {
  protected:
    Zarn::Result::Result<RawHttpReply> get(std::string_view target, const HeaderMap& headers = {},
                                           const TransportLimits& limits = {}) {
        // The base path "/r/" is normalised to "/r" and put before the target, so each request
        // made here also covers joining the two.
        auto url = parse_registry_url(server.url() + "/r/");
        // EXPECT is used because ASSERT returns without a value and would not compile in a
        // function that returns a result.
        EXPECT_TRUE(url.has_value());
        return send_http_request(*url, "GET", target, headers, "", limits);
    }

    ZarnTest::FakeServer server;
};

TEST_F(BuildRegistryClientTransport, RequestBytesAndReplyParsing) {
    server.reply("HTTP/1.1 404 Not Found\r\nX-A: 1\r\nx-a:  2 \r\nSet-Cookie: c=1\r\n\r\nbody");
    auto reply = get("/api/v1/packages/demo", {{"Authorization", "Bearer t"}, {"X-B", "v"}});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 404);
    // Header names are lowered and values trimmed, and of two fields with the same name the later
    // one wins: "X-A: 1" is replaced by "2".
    EXPECT_EQ(reply->headers, (HeaderMap{{"x-a", "2"}, {"set-cookie", "c=1"}}));
    EXPECT_EQ(reply->body, "body");
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compares the complete request, so header order counts: the client's own fields come first,
    // then the caller's. Content-Length is sent even for an empty GET body.
    EXPECT_EQ(requests[0],
              "GET /r/api/v1/packages/demo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nConnection: close\r\nContent-Length: 0\r\nAuthorization: Bearer t\r\nX-B: v\r\n\r\n");
}

TEST_F(BuildRegistryClientTransport, UnreadableStatusIsZeroAndHeadlessReplyIsMalformed) {
    struct Case {
        std::string reply;
        std::uint16_t status;
        std::string body;
    };
    // A status that is not plain digits gives 0, yet the reply is returned with its body, so
    // callers must treat 0 as a failure. Chunked transfer coding is not decoded: the chunk sizes
    // stay in the body.
    const Case readable[] = {
        {"garbage\r\n\r\nrest", 0, "rest"},
        {"HTTP/1.1 200 OK\r\n\r\n", 200, ""},
        {"HTTP/1.1 2x0 OK\r\n\r\nb", 0, "b"},
        {"HTTP/1.1 -20 OK\r\n\r\nb", 0, "b"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "3\r\nabc\r\n0\r\n\r\n"},
    };
    for (const Case& c : readable) {
        SCOPED_TRACE(c.reply);
        server.reply(c.reply);
        auto reply = get("/");
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
    }
    // Neither text holds the blank line that ends the headers; the second stops after one header
    // line.
    for (const std::string malformed : {"abc", "HTTP/1.1 200 OK\r\nX: y\r\n"}) {
        server.reply(malformed);
        auto reply = get("/");
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().message, "registry client: malformed HTTP response");
        EXPECT_EQ(reply.error().code, static_cast<int>(SystemErrorCode::IoError));
    }
}

TEST_F(BuildRegistryClientTransport, HeadersThatCouldSplitTheRequestAreRefusedBeforeConnecting) {
    // The names are refused for a space and for being empty, the values for line breaks and NUL.
    // The explicit length 3 keeps the NUL inside the string.
    const std::pair<HeaderMap, std::string> cases[] = {
        {{{"X A", "v"}}, "registry client: invalid header name 'X A'"},
        {{{"", "v"}}, "registry client: invalid header name ''"},
        {{{"X-Ok", "a\r\nX-Injected: 1"}}, "registry client: header 'X-Ok' holds CR, LF or NUL"},
        {{{"X-Ok", std::string("a\0b", 3)}}, "registry client: header 'X-Ok' holds CR, LF or NUL"},
    };
    for (const auto& [headers, message] : cases) {
        auto reply = get("/", headers);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().message, message);
        EXPECT_EQ(reply.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
    }
    // No request was recorded, so the checks ran before anything was sent.
    EXPECT_TRUE(server.stop_and_take_requests().empty());
}

TEST_F(BuildRegistryClientTransport, UserInformationNeverLeavesTheClient) {
    server.reply_status(500, "");
    auto url = parse_registry_url("http://u:p@127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(url.has_value());
    auto reply = send_http_request(*url, "GET", "/x", {}, "");
    ASSERT_TRUE(reply.has_value());
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The user information from the URL appears nowhere in the request, and the Host field holds
    // only the address and port.
    EXPECT_EQ(requests[0].find("u:p"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("Host: 127.0.0.1:"), std::string::npos);
}

TEST_F(BuildRegistryClientTransport, DeadlineAndReplyCapBoundTheExchange) {
    server.stall();
    TransportLimits short_deadline;
    // The server never answers, so the wait ends at 300 ms. An expired deadline is reported as a
    // failed recv(), with no message of its own.
    short_deadline.deadline = std::chrono::milliseconds(300);
    auto stalled = get("/", {}, short_deadline);
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().message, "registry client: recv() failed");

    server.reply("HTTP/1.1 200 OK\r\n\r\n" + std::string(200, 'x'));
    TransportLimits small_cap;
    // The 200-byte body alone is over the cap of 100, and the call fails instead of returning a
    // shortened body.
    small_cap.max_reply_bytes = 100;
    auto oversized = get("/", {}, small_cap);
    ASSERT_FALSE(oversized.has_value());
    EXPECT_EQ(oversized.error().message, "registry client: reply exceeds 100 bytes");
    EXPECT_EQ(oversized.error().code, static_cast<int>(SystemErrorCode::IoError));
}

TEST_F(BuildRegistryClientTransport, DeadlineCoversSending) {
    // The peer takes 64 KiB every 0.5 s: the 16 MiB body would keep it busy for minutes.
    server.trickle();
    auto url = parse_registry_url(server.url());
    ASSERT_TRUE(url.has_value());
    TransportLimits limits;
    // 16 MiB in pieces of 64 KiB is 256 pieces, or about 128 s at 0.5 s each. A limit of 2 s
    // therefore has to cut off the sending itself.
    limits.deadline = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    auto reply = send_http_request(*url, "PUT", "/x", {}, std::string(16 << 20, 'b'), limits);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "registry client: send() failed");
    // 20 s leaves room for a slow machine and is still far below the time a full transfer would
    // take.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The server holds less than the body alone, so the request really was broken off partway.
    EXPECT_LT(requests[0].size(), std::size_t{16} << 20);
}

TEST_F(BuildRegistryClientTransport, BodyIsReadToTheCloseWhateverContentLengthSays) {
    const std::string large(3 << 20, 'x');
    struct Case {
        std::string content_length;  // the field's value, or none
        std::string body;
    };
    // The announced length is right, absent, too large for 64 bits, the largest 64-bit value, too
    // small, or not a number. In each case the body is what arrives before the close: "1" with
    // "abc" still gives all three bytes.
    const Case cases[] = {
        {std::to_string(large.size()), large}, {"", large},  {"99999999999999999999", "b"},
        {"18446744073709551615", "b"},         {"1", "abc"}, {"nonsense", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content_length);
        const std::string field = c.content_length.empty() ? "" : "Content-Length: " + c.content_length + "\r\n";
        server.reply("HTTP/1.1 200 OK\r\n" + field + "\r\n" + c.body);
        auto reply = get("/");
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        EXPECT_EQ(reply->status, 200);
        // Compares inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of text.
        EXPECT_TRUE(reply->body == c.body) << reply->body.size();
    }
    // A reply longer than the cap still fails, whatever it announced.
    server.reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + large);
    TransportLimits small_cap;
    // 1 << 20 is the 1048576 named in the message. The announced length of 10 would fit, so it is
    // the received bytes that are counted.
    small_cap.max_reply_bytes = 1 << 20;
    auto oversized = get("/", {}, small_cap);
    ASSERT_FALSE(oversized.has_value());
    EXPECT_EQ(oversized.error().message, "registry client: reply exceeds 1048576 bytes");
}

TEST_F(BuildRegistryClientTransport, ResetPeerIsAnIoError) {
    server.reset();
    auto url = parse_registry_url(server.url());
    ASSERT_TRUE(url.has_value());
    auto reply = send_http_request(*url, "PUT", "/x", {}, std::string(8 << 20, 'b'));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, static_cast<int>(SystemErrorCode::IoError));
    // The reset may be noticed while the 8 MiB body is being sent or only when the reply is read,
    // depending on timing, so either message is accepted.
    EXPECT_TRUE(reply.error().message == "registry client: send() failed" ||
                reply.error().message == "registry client: recv() failed")
        << reply.error().message;
}

TEST(BuildRegistryClientTransportFaults, RefusedConnectionIsNamed) {
    std::uint16_t closed_port = 0;
    {
        // The listener exists only to obtain a port number. It goes out of scope with this block,
        // which leaves a port where nothing is listening.
        const auto listener = Zarn::Testing::listen_loopback();
        closed_port = listener.port;
    }
    auto url = parse_registry_url("http://127.0.0.1:" + std::to_string(closed_port));
    ASSERT_TRUE(url.has_value());
    auto refused = send_http_request(*url, "GET", "/", {}, "");
    ASSERT_FALSE(refused.has_value());
    // 111 is the Linux value of ECONNREFUSED, so this text ties the test to that platform.
    EXPECT_EQ(refused.error().message, "registry client: connect to 127.0.0.1:" + std::to_string(closed_port) +
                                           " failed (errno=111: Connection refused)");
    // A failed connect keeps its errno in system_error, whereas errors made without one hold 0
    // there.
    EXPECT_EQ(refused.error().system_error.value(), ECONNREFUSED);
}

}  // namespace
