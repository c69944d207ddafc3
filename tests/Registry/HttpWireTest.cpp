// Head parsing, URL decoding, Content-Length conversion and response serialisation, without sockets.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Zarn/Build/Http/HttpWire.hpp"

namespace {

using namespace Zarn::Build::Registry;
using Detail::HeadLimits;
using Detail::HttpRequestError;
using Detail::NeedMoreBytes;
using Detail::ParsedHead;

// A failed parse records a non-fatal failure and hands back a default head, so the calling test
// keeps running and its own expectations fail next to the message with the raw input.
ParsedHead parse_ok(std::string_view raw, const HeadLimits& limits = {}) {
    auto parsed = Detail::parse_request_head(raw, limits);
    if (!std::holds_alternative<ParsedHead>(parsed)) {
        ADD_FAILURE() << "no complete head in: " << raw;
        return {};
    }
    return std::get<ParsedHead>(std::move(parsed));
}

// Decoding is all or nothing. One incomplete or non-hex escape leaves the entire text as it was,
// including plus signs and valid escapes elsewhere: "a+b%2" keeps its plus, and "%25%" keeps the
// good "%25" because of the lone percent at the end.
TEST(RegistryHttpWire, UrlDecodeDecodesOnlyWhenEveryPercentIsComplete) {
    struct Case {
        std::string in, out;
    };
    // Both sides are std::string so that the "%00" row can expect one NUL byte with length 1; a C
    // string literal would end there and compare as empty.
    const Case cases[] = {
        {"a%20b", "a b"},
        {"a+b", "a b"},
        {"%41%42", "AB"},
        {"%4a%4A", "JJ"},
        {"a%zz", "a%zz"},
        {"a+b%2", "a+b%2"},
        {"100%", "100%"},
        {"%", "%"},
        {"%25%", "%25%"},
        {"+%2B", " +"},
        {std::string("%00"), std::string(1, '\0')},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Detail::url_decode(c.in), c.out) << c.in;
}

// The conversion skips a leading space, accepts a sign and stops at the first non-digit, so
// "12abc" gives 12 and "0x10" gives 0. A minus wraps in 64 bits, making "-1" the maximum value.
// Text without a digit, or a value one past the maximum, gives no result.
TEST(RegistryHttpWire, ContentLengthFollowsUnsignedDecimalConversion) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"12abc", 12},
        {"0", 0},
        {" 7", 7},
        {"+5", 5},
        {"-0", 0},
        {"-1", kMax},
        {"0x10", 0},
        {"18446744073709551615", kMax},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Detail::parse_content_length(c.text), c.value) << c.text;
}

TEST(RegistryHttpWire, ParsesRequestLineQueryHeadersAndCookies) {
    ParsedHead head = parse_ok(
        "GET /a%20b?x=1&y=%41&z&&q=a+b HTTP/1.1\r\n"
        "Host: a\r\nHOST:  b \r\n: empty name\r\n"
        "Cookie: a=1; b = 2 ;c\r\ncookie: d=4\r\n\r\n");
    const HttpRequest& request = head.request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/a%20b?x=1&y=%41&z&&q=a+b");
    // The path keeps its escapes, while query names and values are decoded; a caller that needs
    // the plain path has to decode it.
    EXPECT_EQ(request.path, "/a%20b");
    // A piece without an equals sign is kept with an empty value, as with z, but the empty piece
    // between the two ampersands adds nothing.
    EXPECT_EQ(request.query, (HttpFieldMap{{"q", "a b"}, {"x", "1"}, {"y", "A"}, {"z", ""}}));
    // Names are lowercased and values trimmed, and a later header replaces an earlier one of the
    // same name, so "HOST:  b " wins over "Host: a". An empty name is still a valid key.
    EXPECT_EQ(request.headers, (HttpFieldMap{{"", "empty name"}, {"cookie", "d=4"}, {"host", "b"}}));
    // Cookies are gathered from both Cookie headers, although the header map holds only the last
    // one. Unlike in the query, a piece without an equals sign, here c, is dropped.
    EXPECT_EQ(request.cookies, (HttpFieldMap{{"a", "1"}, {"b", "2"}, {"d", "4"}}));
    // A missing Content-Length counts as a zero-length body, not as an error.
    EXPECT_EQ(head.content_length, 0u);
    EXPECT_FALSE(head.head_request);
}

TEST(RegistryHttpWire, EdgeShapesOfTheRequestLine) {
    // The target is what lies between the first two spaces, so two adjacent spaces give an empty
    // target and still make a valid request line.
    ParsedHead empty_target = parse_ok("GET  HTTP/1.1\r\n\r\n");
    EXPECT_EQ(empty_target.request.target, "");
    EXPECT_EQ(empty_target.request.path, "");

    // Text after the second space is not checked, and the method keeps its case. The line is 27
    // bytes and the blank line ends 4 bytes later, hence the body offset of 31.
    ParsedHead only_line = parse_ok("post /p?a=1 anything at all\r\n\r\n");
    EXPECT_EQ(only_line.request.method, "post");
    EXPECT_EQ(only_line.request.path, "/p");
    EXPECT_EQ(only_line.body_offset, 31u);

    // HEAD is reported as GET with the flag set, so routing can treat both alike while the sender
    // can still tell them apart. The match is case-sensitive: "head" stays an ordinary method
    // name.
    ParsedHead head = parse_ok("HEAD /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.request.method, "GET");
    EXPECT_TRUE(head.head_request);
    EXPECT_EQ(parse_ok("head /x HTTP/1.1\r\n\r\n").request.method, "head");
}

TEST(RegistryHttpWire, ReportsEachRequestErrorOrNeedForMoreBytes) {
    const HeadLimits limits{.max_header_bytes = 64, .max_body_bytes = 100};
    struct Case {
        std::string raw;
        Detail::HeadParse expected;
    };
    // The prefix is 19 bytes and the value 46, one more than the limit of 64. Its first 64 bytes
    // still only ask for more.
    const std::string big_head = "GET / HTTP/1.1\r\nX: " + std::string(46, 'a');  // 65 bytes, no blank line
    // The offset to resume from is the size minus 3, and not below 0, because up to three bytes of
    // the four-byte terminator may already be there: 16 bytes give 13. A Content-Length of -1
    // wraps to a huge number and so is too large rather than invalid, while twenty nines overflow
    // and are invalid. Repeated lengths are compared as text, so 5 and 05 conflict.
    // Transfer-Encoding is refused whatever its value or its place among the headers.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", NeedMoreBytes{13}},
        {"GE", NeedMoreBytes{0}},
        {big_head.substr(0, 64), NeedMoreBytes{61}},
        {big_head, HttpRequestError::HeadersTooLarge},
        {"GET /\r\n\r\n", HttpRequestError::BadRequestLine},
        {"\r\n\r\n", HttpRequestError::BadRequestLine},
        {"G\r\n\r\n", HttpRequestError::BadRequestLine},
        {"GET \r\n\r\n", HttpRequestError::BadRequestLine},
        {"GET\r\nHost: x\r\n\r\n", HttpRequestError::BadRequestLine},
        {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", HttpRequestError::BadContentLength},
        {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", HttpRequestError::BadContentLength},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", HttpRequestError::BadContentLength},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HttpRequestError::PayloadTooLarge},
        {"GET / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", HttpRequestError::PayloadTooLarge},
        // Header lines that two parsers could read differently are refused, not guessed at.
        {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", HttpRequestError::MalformedHeaderLine},
        {"GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", HttpRequestError::MalformedHeaderLine},
        {"GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", HttpRequestError::MalformedHeaderLine},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         HttpRequestError::ConflictingContentLength},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 05\r\n\r\n",
         HttpRequestError::ConflictingContentLength},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HttpRequestError::TransferEncoding},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         HttpRequestError::TransferEncoding},
        {"POST / HTTP/1.1\r\ntransfer-encoding: identity\r\nContent-Length: 5\r\n\r\n",
         HttpRequestError::TransferEncoding},
    };
    for (const Case& c : cases) {
        auto parsed = Detail::parse_request_head(c.raw, limits);
        // The alternatives must match before std::get reads them below, since a mismatch would
        // throw; the assertion ends the test first.
        ASSERT_EQ(parsed.index(), c.expected.index()) << c.raw;
        if (auto* more = std::get_if<NeedMoreBytes>(&parsed)) {
            EXPECT_EQ(more->search_from, std::get<NeedMoreBytes>(c.expected).search_from) << c.raw;
        } else {
            EXPECT_EQ(std::get<HttpRequestError>(parsed), std::get<HttpRequestError>(c.expected)) << c.raw;
        }
    }
}

TEST(RegistryHttpWire, RepeatedEqualContentLengthIsOneLength) {
    // The second value has an extra space, which is trimmed before the two are compared.
    ParsedHead head = parse_ok("POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\nabc");
    EXPECT_EQ(head.content_length, 3u);
}

TEST(RegistryHttpWire, TerminatorInTheReadThatCrossesTheLimitIsAccepted) {
    // The limit only applies while the blank line is missing.
    std::string raw = "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
    ParsedHead head = parse_ok(raw);
    EXPECT_EQ(head.request.headers.at("x").size(), 70000u);
    // Nothing follows the blank line, so the body starts exactly at the end of the input.
    EXPECT_EQ(head.body_offset, raw.size());
}

TEST(RegistryHttpWire, ContentLengthWithinLimitsIsTakenAndBodyOffsetFollowsTheHead) {
    // The declared 12 equals the body limit, which is therefore inclusive. The 20 bytes after the
    // head do not matter to the parser. The offset is 18 for the request line, 21 for the header
    // and 4 for the terminator, 43 in all.
    ParsedHead head = parse_ok("POST /u HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n0123456789abcdefghij",
                               {.max_header_bytes = 65536, .max_body_bytes = 12});
    EXPECT_EQ(head.content_length, 12u);
    EXPECT_EQ(head.body_offset, 43u);
}

TEST(RegistryHttpWire, SearchingFromTheGivenOffsetFindsTheSameHead) {
    // Whatever the split into receives, resuming at the returned offset gives the one-shot result.
    const std::string raw = "GET /s?k=v HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
    const ParsedHead whole = parse_ok(raw);
    // The blank line starts at byte 47. A split at 50 has three of its four bytes and resumes at
    // 47, the latest start that still finds it. From 51 on the first parse is already complete and
    // resume stays 0.
    for (std::size_t split = 0; split < raw.size(); ++split) {
        auto first = Detail::parse_request_head(std::string_view(raw).substr(0, split), {});
        std::size_t resume = 0;
        if (auto* more = std::get_if<NeedMoreBytes>(&first)) resume = more->search_from;
        // The second call gets the whole buffer, not just the new bytes; the offset only moves the
        // start of the search, so body_offset still counts from the first byte.
        auto second = Detail::parse_request_head(raw, {}, resume);
        ASSERT_TRUE(std::holds_alternative<ParsedHead>(second)) << split;
        const ParsedHead& head = std::get<ParsedHead>(second);
        EXPECT_EQ(head.body_offset, whole.body_offset) << split;
        EXPECT_EQ(head.request.headers, whole.request.headers) << split;
    }
}

TEST(RegistryHttpWire, ResponseHeadAddsStandardHeadersInByteOrder) {
    HttpResponse response;
    response.status = 302;
    response.reason = "";
    // Content-Length and Connection set by the caller are overridden, giving 10 and close, while
    // its X-Frame-Options value is kept.
    response.headers = {{"X-Frame-Options", "SAMEORIGIN"},
                        {"Content-Length", "999"},
                        {"Connection", "keep-alive"},
                        {"content-type", "text/plain"}};
    response.set_cookies = {"a=1", "b=2; HttpOnly"};
    response.body = "0123456789";
    // An empty reason becomes OK even for status 302. Byte order puts capitals before small
    // letters, so content-type comes after X-Frame-Options. Each cookie gets its own line after
    // the sorted headers.
    const std::string head =
        "HTTP/1.1 302 OK\r\n"
        "Connection: close\r\n"
        "Content-Length: 10\r\n"
        "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "X-Frame-Options: SAMEORIGIN\r\n"
        "content-type: text/plain\r\n"
        "Set-Cookie: a=1\r\n"
        "Set-Cookie: b=2; HttpOnly\r\n"
        "\r\n";
    EXPECT_EQ(Detail::finish_response_head(response), head);
    // The head is returned without the body, which stays in the response for the caller to send.
    EXPECT_EQ(response.body, "0123456789");
}

TEST(RegistryHttpWire, ServerErrorAnswersCarryTheirCodesAndMessages) {
    struct Case {
        HttpRequestError error;
        std::uint16_t status;
        const char* reason;
        const char* body;
    };
    // Three of the 400 answers share the code bad_request and differ only in their message, so
    // clients cannot tell them apart by code. Every body is one JSON object ending in a newline.
    const Case cases[] = {
        {HttpRequestError::HeadersTooLarge, 431, "Request Header Fields Too Large",
         "{\"error\":{\"code\":\"headers_too_large\",\"message\":\"HTTP headers exceed maximum size\"}}\n"},
        {HttpRequestError::BadRequestLine, 400, "Bad Request",
         "{\"error\":{\"code\":\"bad_request\",\"message\":\"malformed HTTP request line\"}}\n"},
        {HttpRequestError::BadContentLength, 400, "Bad Request",
         "{\"error\":{\"code\":\"bad_content_length\",\"message\":\"invalid Content-Length header\"}}\n"},
        {HttpRequestError::PayloadTooLarge, 413, "Payload Too Large",
         "{\"error\":{\"code\":\"payload_too_large\",\"message\":\"request body exceeds configured limit of 1048576 "
         "bytes\"}}\n"},
        {HttpRequestError::TruncatedBody, 400, "Bad Request",
         "{\"error\":{\"code\":\"truncated_body\",\"message\":\"truncated HTTP request body\"}}\n"},
        {HttpRequestError::RequestTimeout, 408, "Request Timeout",
         "{\"error\":{\"code\":\"request_timeout\",\"message\":\"no byte of the request body arrived for too "
         "long\"}}\n"},
        {HttpRequestError::MalformedHeaderLine, 400, "Bad Request",
         "{\"error\":{\"code\":\"bad_request\",\"message\":\"malformed HTTP header line\"}}\n"},
        {HttpRequestError::ConflictingContentLength, 400, "Bad Request",
         "{\"error\":{\"code\":\"bad_request\",\"message\":\"conflicting Content-Length headers\"}}\n"},
        {HttpRequestError::TransferEncoding, 501, "Not Implemented",
         "{\"error\":{\"code\":\"not_implemented\",\"message\":\"Transfer-Encoding is not supported; send "
         "Content-Length\"}}\n"},
    };
    for (const Case& c : cases) {
        // The limit is passed for every error, but among these answers it shows up only in the
        // payload_too_large message.
        HttpResponse response = Detail::error_response(c.error, 1048576);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.reason, c.reason);
        EXPECT_EQ(response.body, c.body);
    }
}

}  // namespace
