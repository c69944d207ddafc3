// Conditional answers, byte ranges and attachment names shared by the registry's routes and downloads.
#include <gtest/gtest.h>

#include <memory>

#include "Registry/ConditionalResponses.hpp"
#include "Zarn/Build/Util/Sha256.hpp"

using namespace Zarn::Build::Registry;
using namespace Zarn::Build::Registry::Detail;

namespace {

// Stores the header even when the value is empty, so the "" cases below test a header that is
// present but blank. A plain HttpRequest{} stands for a request without the header.
HttpRequest with_if_none_match(std::string_view value) {
    HttpRequest request;
    request.method = "GET";
    request.headers.emplace("if-none-match", std::string(value));
    return request;
}

// Each digit equals its own offset, so an expected slice can be read straight off its range: bytes
// 7-9 are "789". The extra Content-Disposition joins the Content-Type set by json(), giving a
// partial answer two headers to keep beside its two range headers, hence the count of four in the
// range test.
HttpResponse ten_byte_body() {
    HttpResponse response = HttpResponse::json(200, "0123456789");
    response.headers.emplace("Content-Disposition", "attachment; filename=\"x\"");
    return response;
}

}  // namespace

TEST(RegistryConditional, EtagTagsOkAnswersAndMatchesIfNoneMatch) {
    // The tag is the first 32 hex digits of the SHA-256 of the body, within quotes, which makes
    // the 34 characters checked below.
    const std::string tag = "\"" + Zarn::Build::Util::sha256_hex(std::string_view("{}")).substr(0, 32) + "\"";
    const HttpResponse plain = with_etag(HttpResponse::json(200, "{}"), HttpRequest{});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers.at("ETag"), tag);
    EXPECT_EQ(plain.headers.at("ETag").size(), 34u);
    EXPECT_EQ(plain.headers.at("Cache-Control"), "no-cache");
    EXPECT_EQ(plain.headers.at("Content-Type"), "application/json; charset=utf-8");

    // The header is read as a comma-separated list in which one matching element is enough. Spaces
    // and tabs around an element are ignored, and so is a leading W/. A lone * matches whatever
    // the tag is, while empty elements match nothing.
    const struct {
        std::string header;
        bool matches;
    } cases[] = {
        {tag, true},
        {"W/" + tag, true},
        {"\"other\", " + tag, true},
        {"\"other\",\t W/" + tag + " ", true},
        {"*", true},
        {" * ", true},
        {"", false},
        {",", false},
        {"\"other\"", false},
        {tag.substr(1, 32), false},  // unquoted
        {"w/" + tag, false},         // the weak prefix is case-sensitive
        {"W/", false},
        {"\"other\" " + tag, false},  // no comma: one element
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const HttpResponse answer = with_etag(HttpResponse::json(200, "{}"), with_if_none_match(c.header));
        if (c.matches) {
            EXPECT_EQ(answer.status, 304);
            EXPECT_EQ(answer.reason, "Not Modified");
            // Comparing the whole map also proves that Content-Type is dropped along with the
            // body.
            EXPECT_EQ(answer.headers, (HttpFieldMap{{"Cache-Control", "no-cache"}, {"ETag", tag}}));
            EXPECT_EQ(answer.body, "");
        } else {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "{}");
        }
    }
}

TEST(RegistryConditional, EtagLeavesOtherStatusesUntouched) {
    HttpResponse failed = HttpResponse::error_json(404, "not_found", "release not found");
    // The * would match any tag, so an unchanged 404 shows that the status decides before the
    // request header is looked at. Turning an error into a 304 would tell the client that its
    // cached copy is still good.
    const HttpResponse answer = with_etag(failed, with_if_none_match("*"));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.headers, failed.headers);
    EXPECT_EQ(answer.body, failed.body);
}

// Unlike with_etag, this check works from a digest known beforehand and needs no body. An empty
// result means that the caller has to send the full answer. The header must be the complete
// digest, bare or quoted: lists, * and weak tags do not match, nor do the first 32 digits that
// with_etag would use.
TEST(RegistryConditional, NotModifiedForMatchesOnlyTheWholeDigest) {
    const std::string digest = Zarn::Build::Util::sha256_hex(std::string_view("payload"));
    const std::string quoted = "\"" + digest + "\"";
    EXPECT_FALSE(not_modified_for(HttpRequest{}, digest));
    const struct {
        std::string header;
        bool matches;
    } cases[] = {
        {digest, true}, {quoted, true},         {quoted + ", \"x\"", false},   {"\"x\", " + quoted, false},
        {"*", false},   {"W/" + quoted, false}, {digest.substr(0, 32), false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto answer = not_modified_for(with_if_none_match(c.header), digest);
        // A fatal assertion, because the checks after it dereference the optional.
        ASSERT_EQ(answer.has_value(), c.matches);
        if (!answer) continue;
        EXPECT_EQ(answer->status, 304);
        EXPECT_EQ(answer->reason, "Not Modified");
        // The tag comes back quoted even when the request sent the bare digest, and there is no
        // Cache-Control here, unlike in the 304 from with_etag.
        EXPECT_EQ(answer->headers, (HttpFieldMap{{"ETag", quoted}}));
        EXPECT_EQ(answer->body, "");
    }
}

TEST(RegistryConditional, ApplyRangeOverTenBytes) {
    // Both ends of a range are inclusive, and an end past the body is cut to the last byte, so
    // 3-100 gives 3-9. A suffix counts from the end: -3 of ten bytes starts at 10 - 3 = 7, and -20
    // is cut to the whole body. The largest 64-bit number is still accepted as an end, but one
    // more overflows and is refused. Malformed, multiple and non-"bytes" ranges get 416 too, not
    // the whole body.
    const struct {
        std::string_view range;
        int status;
        std::string_view content_range;
        std::string_view body;
    } cases[] = {
        {"bytes=0-0", 206, "bytes 0-0/10", "0"},
        {"bytes=5-", 206, "bytes 5-9/10", "56789"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},
        {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=3-100", 206, "bytes 3-9/10", "3456789"},
        {"bytes=9-9", 206, "bytes 9-9/10", "9"},
        {"bytes=0-18446744073709551615", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=5-2", 416, "bytes */10", ""},
        {"bytes=-0", 416, "bytes */10", ""},
        {"bytes=-", 416, "bytes */10", ""},
        {"bytes=0-1,3-4", 416, "bytes */10", ""},
        {"bytes= 0-1", 416, "bytes */10", ""},
        {"bytes=+1-2", 416, "bytes */10", ""},
        {"bytes=0-18446744073709551616", 416, "bytes */10", ""},
        {"bytes=", 416, "bytes */10", ""},
        {"bytes=5", 416, "bytes */10", ""},
        {"Bytes=0-1", 416, "bytes */10", ""},
        {"items=0-1", 416, "bytes */10", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const HttpResponse answer = apply_range(ten_byte_body(), c.range);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.status == 206 ? "Partial Content" : "Range Not Satisfiable");
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.headers.at("Content-Range"), c.content_range);
        EXPECT_EQ(answer.headers.at("Accept-Ranges"), "bytes");
        // A partial answer keeps its other headers; a refusal carries only the two range headers.
        EXPECT_EQ(answer.headers.size(), c.status == 206 ? 4u : 2u);
    }
}

TEST(RegistryConditional, ApplyRangeWithoutHeaderOrOnEmptyBody) {
    // An empty range string stands for a request without the header: the whole body goes out with
    // 200, yet still announces that ranges are accepted.
    const HttpResponse whole = apply_range(ten_byte_body(), "");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    EXPECT_EQ(whole.headers.at("Accept-Ranges"), "bytes");
    EXPECT_FALSE(whole.headers.contains("Content-Range"));

    // An empty body has no byte to serve, so even the suffix forms, which are cut to fit a longer
    // body, are refused here.
    for (std::string_view range : {"bytes=0-0", "bytes=0-", "bytes=-1", "bytes=-5"}) {
        SCOPED_TRACE(range);
        const HttpResponse answer = apply_range(HttpResponse::json(200, ""), range);
        EXPECT_EQ(answer.status, 416);
        EXPECT_EQ(answer.headers.at("Content-Range"), "bytes */0");
    }
}

TEST(RegistryConditional, ApplyRangeNarrowsAFileBodyWithoutReadingIt) {
    HttpResponse file_backed;
    // The null file makes the point of the test: narrowing is arithmetic on offset and length
    // alone. For 3-5 the offset becomes 100 + 3 = 103 and the length 5 - 3 + 1 = 3, while
    // Content-Range counts from the start of the body, not of the file.
    file_backed.file_body = HttpFileBody{.file = nullptr, .offset = 100, .length = 10};
    const HttpResponse part = apply_range(file_backed, "bytes=3-5");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.at("Content-Range"), "bytes 3-5/10");
    ASSERT_TRUE(part.file_body);
    EXPECT_EQ(part.file_body->offset, 103u);
    EXPECT_EQ(part.file_body->length, 3u);
    EXPECT_EQ(part.body_size(), 3u);

    const HttpResponse refused = apply_range(file_backed, "bytes=10-");
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.headers.at("Content-Range"), "bytes */10");
    // The refusal must let go of the file body, or the 416 would still carry the bytes.
    EXPECT_FALSE(refused.file_body);
}

TEST(RegistryConditional, ASharedBodyIsTaggedAndCutAsItsText) {
    const auto text = std::make_shared<const std::string>("0123456789");
    const HttpResponse tagged = with_etag(HttpResponse::json(200, text), HttpRequest{});
    // The tag depends on the text and not on how the response holds it, so a client's cached tag
    // stays valid if a route switches between an owned and a shared body.
    EXPECT_EQ(tagged.headers.at("ETag"), with_etag(HttpResponse::json(200, *text), HttpRequest{}).headers.at("ETag"));
    EXPECT_EQ(with_etag(HttpResponse::json(200, text), with_if_none_match(tagged.headers.at("ETag"))).status, 304);

    // A part is a text of its own; the shared one stays whole for the other answers that send it.
    const HttpResponse part = apply_range(HttpResponse::json(200, text), "bytes=3-5");
    EXPECT_EQ(part.status, 206);
    EXPECT_FALSE(part.shared_body);
    EXPECT_EQ(part.memory_body(), "345");
    EXPECT_EQ(part.body_size(), 3u);
    EXPECT_EQ(*text, "0123456789");
}

TEST(RegistryConditional, AttachmentDisposition) {
    // ASCII letters, digits, dots, hyphens and underscores stay, and each other byte becomes one
    // underscore. A quote would otherwise end the filename early, and CR LF would end the header
    // line. Replacement goes by byte, not by character: the two-byte é and the slash after it give
    // three underscores.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"my.lib-1.0.0+build.tar", "attachment; filename=\"my.lib-1.0.0_build.tar\""},
        {"", "attachment; filename=\"\""},
        {"a\"b\r\n;c", "attachment; filename=\"a_b___c\""},
        {"caf\xc3\xa9/../x", "attachment; filename=\"caf___.._x\""},
        {"A-Z_0.9", "attachment; filename=\"A-Z_0.9\""},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(attachment_disposition(name), expected);
    }
}
