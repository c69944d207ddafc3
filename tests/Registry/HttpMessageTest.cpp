// The request and response records and their JSON factories.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Zarn/Build/Registry/HttpMessage.hpp"

namespace {

using Zarn::Build::Registry::HttpFieldMap;
using Zarn::Build::Registry::HttpRequest;
using Zarn::Build::Registry::HttpResponse;

TEST(RegistryHttpMessage, ErrorJsonBuildsTheFixedBodyReasonAndSingleHeader) {
    HttpResponse response = HttpResponse::error_json(404, "not_found", "asset not found");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.reason, "Not Found");
    // The factory keeps the name as spelled here and adds no Content-Length. That one and the
    // other standard headers join only when the server writes the response.
    EXPECT_EQ(response.headers, (HttpFieldMap{{"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_TRUE(response.set_cookies.empty());
    EXPECT_EQ(response.body, "{\"error\":{\"code\":\"not_found\",\"message\":\"asset not found\"}}\n");
}

TEST(RegistryHttpMessage, ErrorJsonEscapesLikeJsonQuote) {
    HttpResponse response = HttpResponse::error_json(500, "internal_error", "say \"hi\"\\\t\x01");
    EXPECT_EQ(response.reason, "Internal Server Error");
    EXPECT_EQ(response.body,
              "{\"error\":{\"code\":\"internal_error\",\"message\":\"say \\\"hi\\\"\\\\\\t\\u0001\"}}\n");
}

TEST(RegistryHttpMessage, ErrorJsonRejectsInvalidUtf8) {
    // The byte 0xff occurs nowhere in valid UTF-8, so the factory throws instead of building a
    // broken body. FAIL() returns from the test and throws nothing, so the handler below does not
    // catch it; an exception of another type would leave the block and fail the test.
    try {
        (void)HttpResponse::error_json(400, "bad", "\xff");
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "JSON string contains invalid UTF-8");
    }
}

TEST(RegistryHttpMessage, JsonTakesTheDefaultReasonAndAddsNoNewline) {
    struct Case {
        std::uint16_t status;
        const char* reason;
    };
    // 299 and 599 stand for codes without a phrase of their own: they fall back to "OK", even in
    // the error range.
    const Case cases[] = {{200, "OK"},
                          {201, "Created"},
                          {204, "No Content"},
                          {206, "Partial Content"},
                          {299, "OK"},
                          {304, "Not Modified"},
                          {400, "Bad Request"},
                          {401, "Unauthorized"},
                          {403, "Forbidden"},
                          {405, "Method Not Allowed"},
                          {409, "Conflict"},
                          {413, "Payload Too Large"},
                          {416, "Range Not Satisfiable"},
                          {422, "Unprocessable Entity"},
                          {429, "Too Many Requests"},
                          {431, "Request Header Fields Too Large"},
                          {500, "Internal Server Error"},
                          {501, "Not Implemented"},
                          {599, "OK"}};
    for (const Case& c : cases) {
        HttpResponse response = HttpResponse::json(c.status, "{}");
        EXPECT_EQ(response.reason, c.reason) << c.status;
        EXPECT_EQ(response.body, "{}");
    }
}

TEST(RegistryHttpMessage, DefaultResponseKeepsReasonOkWhenOnlyStatusChanges) {
    HttpResponse response;
    // Status and reason are separate fields, and assigning one leaves the other alone. Code that
    // sets 404 by hand must set the reason too, or go through a factory.
    response.status = 404;
    EXPECT_EQ(response.reason, "OK");
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
}

TEST(RegistryHttpMessage, HeaderAndCookieLookUpExactKeys) {
    HttpRequest request;
    // An absent name gives nullopt and a present but empty one gives "", so callers can tell them
    // apart. Nothing is folded at look-up: header names must be asked for in the lower case the
    // server stores, cookie names in the case the client sent.
    request.headers = {{"content-length", "5"}, {"x-empty", ""}};
    request.cookies = {{"Session", "abc"}};
    EXPECT_EQ(request.header("content-length"), "5");
    EXPECT_EQ(request.header("Content-Length"), std::nullopt);
    EXPECT_EQ(request.header("x-empty"), "");
    EXPECT_EQ(request.cookie("Session"), "abc");
    EXPECT_EQ(request.cookie("session"), std::nullopt);
}

}  // namespace
