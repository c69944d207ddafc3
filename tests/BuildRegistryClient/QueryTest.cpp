// The four release and binary queries against canned replies: status mapping, body checks, tolerant reading.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "BuildRegistryClient/FakeServer.hpp"
#include "Zarn/Build/Package/RegistryClient.hpp"
#include "Zarn/System/SystemError.hpp"

namespace {

using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;

// One query reduced to its error, for the tables below.
using Query = std::function<Zarn::Result::Result<void>(const std::string& url)>;

// This factory and the three after it throw away the fetched value and keep the error. The
// package, version and variant given here are the ones spelled out in the expected targets of the
// status table.
Query releases_query() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(fetch_package_releases(url, "demo", {}));
        return {};
    };
}
Query detail_query() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(fetch_release_detail(url, "demo", "1.0.0", {}));
        return {};
    };
}
// Asks for yanked variants too, though the tables reach only failures, where that filter plays no
// part.
Query variants_query() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(fetch_binary_variants(url, "demo", "1.0.0", {}, true));
        return {};
    };
}
Query binary_query() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(fetch_binary_detail(url, "demo", "1.0.0", "v1", {}));
        return {};
    };
}

class BuildRegistryClientQuery : public ZarnTest::FakeServerTest {};

// The four queries agree on 404 but not on the other failures, so each row lists its codes in
// full.
TEST_F(BuildRegistryClientQuery, FailedStatusesMapPerQuery) {
    using enum SystemErrorCode;
    struct Case {
        Query query;
        std::string target;
        bool body_in_message;
        // The last field is for a reply whose status cannot be read, which the client reports as
        // HTTP 0.
        SystemErrorCode on_404, on_401, on_403, on_500, on_0;
    };
    // The release list maps even 500 and an unreadable status to PermissionDenied. The variant
    // list goes the other way and reports 401 and 403 as IoError. Only the first two queries put
    // the reply body in the message.
    const Case cases[] = {
        {releases_query(), "/api/v1/packages/demo", true, NotFound, PermissionDenied, PermissionDenied,
         PermissionDenied, PermissionDenied},
        {detail_query(), "/api/v1/packages/demo/1.0.0", true, NotFound, PermissionDenied, PermissionDenied, IoError,
         IoError},
        {variants_query(), "/api/v1/packages/demo/1.0.0/binaries", false, NotFound, IoError, IoError, IoError, IoError},
        {binary_query(), "/api/v1/packages/demo/1.0.0/binaries/v1", false, NotFound, PermissionDenied, PermissionDenied,
         IoError, IoError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::pair<int, SystemErrorCode> statuses[] = {
            {404, c.on_404}, {401, c.on_401}, {403, c.on_403}, {500, c.on_500}};
        for (const auto& [status, code] : statuses) {
            const auto error = error_of(c.query, status, "oops");
            EXPECT_EQ(error.code, static_cast<int>(code)) << status;
            EXPECT_EQ(error.message, "registry GET " + c.target + " failed with HTTP " + std::to_string(status) +
                                         (c.body_in_message ? ": oops" : ""));
        }
        // The blank line lets the client split head from body, but "garbage" holds no status, so
        // the result is status 0 with "rest" as its body. That is unlike an empty reply, which
        // PublishTest expects to be called malformed.
        server.reply("garbage\r\n\r\nrest");
        // The extra base path is part of the request only; the expected message still starts its
        // target at /api/v1.
        auto unreadable = c.query(server.url() + "/base");
        ASSERT_FALSE(unreadable.has_value());
        EXPECT_EQ(unreadable.error().code, static_cast<int>(c.on_0));
        EXPECT_EQ(unreadable.error().message,
                  "registry GET " + c.target + " failed with HTTP 0" + (c.body_in_message ? ": rest" : ""));
    }
}

// Separates text that does not parse from JSON with the wrong root. Both are IoError, but only the
// first carries the parser's own failure as its cause.
TEST_F(BuildRegistryClientQuery, UnreadableBodiesAreIoErrors) {
    struct Case {
        Query query;
        std::string invalid_json;
        std::string not_object;
    };
    const Case cases[] = {
        {releases_query(), "invalid JSON returned by registry package endpoint",
         "registry response root must be a JSON object"},
        {detail_query(), "invalid JSON returned by registry release endpoint",
         "registry response root must be a JSON object"},
        {variants_query(), "invalid JSON returned by registry binaries endpoint",
         "registry response root must be a JSON object"},
        {binary_query(), "invalid JSON returned by registry binary endpoint",
         "registry binary response must be a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.invalid_json);
        // Besides empty and truncated text, an object that repeats a key is rejected as invalid
        // JSON instead of letting one of the values win.
        for (const std::string_view body : {"", R"({"a":1,"a":2})", "{"}) {
            const auto error = error_of(c.query, 200, body);
            EXPECT_EQ(error.message, c.invalid_json);
            EXPECT_EQ(error.code, static_cast<int>(SystemErrorCode::IoError));
            // Has to be fatal, because the next line dereferences the cause.
            ASSERT_NE(error.cause, nullptr) << "the parser's failure stays below";
            EXPECT_TRUE(error.cause->message.starts_with("JSON: ")) << error.cause->message;
        }
        // An empty array parses, so it gets past the JSON check and fails on the root type.
        const auto error = error_of(c.query, 200, "[]");
        EXPECT_EQ(error.message, c.not_object);
        EXPECT_EQ(error.code, static_cast<int>(SystemErrorCode::IoError));
    }
    // A binary without its variant_id is refused, while a release detail with nearly every field
    // missing is accepted further down.
    const auto missing = error_of(binary_query(), 200, "{}");
    EXPECT_EQ(missing.message, "registry binary response is missing variant_id");
    EXPECT_EQ(missing.code, static_cast<int>(SystemErrorCode::IoError));
}

TEST_F(BuildRegistryClientQuery, ReleaseListIsReadTolerantly) {
    // Two of the six entries survive. "v1.2.3" and "1.2" are not strict versions, one object has
    // no version, and 7 is no object; they are skipped without failing the whole list.
    server.reply_status(200, R"({"releases":[
        {"version":"v1.2.3","sha256":"a"}, {"version":"1.2"}, {"sha256":"none"}, 7,
        {"version":"1.0.0+build.5","yanked":"true","sha256":"s1","signature":"","public_key":5},
        {"version":"2.0.0-rc.1","yanked":true,"sha256":"s2","signature":"ab","public_key":"cd"}]})");
    // The trailing slash is kept in registry_url, yet the download URL expected below has no
    // double slash.
    const std::string base = server.url() + "/";
    auto releases = fetch_package_releases(base, "demo", {});
    ASSERT_TRUE(releases.has_value()) << releases.error().message;
    ASSERT_EQ(releases->size(), 2u);
    const ReleaseRecord& first = (*releases)[0];
    EXPECT_EQ(first.registry_url, base);
    EXPECT_EQ(first.name, "demo");
    EXPECT_EQ(first.version.build, "build.5");
    // The string "true" does not count as yanked here; it reads as false, where the reply to a
    // yank request would be refused for it.
    EXPECT_FALSE(first.yanked);
    EXPECT_EQ(first.sha256, "s1");
    EXPECT_EQ(first.download_url, server.url() + "/api/v1/packages/demo/1.0.0+build.5/download");
    // An empty signature and a numeric key both read as absent, so a caller never sees an empty
    // string as a signature.
    EXPECT_FALSE(first.signature.has_value());
    EXPECT_FALSE(first.public_key.has_value());
    const ReleaseRecord& second = (*releases)[1];
    EXPECT_TRUE(second.yanked);
    EXPECT_EQ(second.signature, "ab");
    EXPECT_EQ(second.public_key, "cd");

    // A releases field of the wrong type also gives an empty list, unlike the tokens and owners
    // fields, which fail in that case.
    for (const std::string_view body : {"{}", R"({"releases":{}})", R"({"releases":[]})"}) {
        server.reply_status(200, body);
        auto none = fetch_package_releases(server.url(), "demo", {});
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
    }
}

TEST_F(BuildRegistryClientQuery, DetailAndVariantsReadTolerantly) {
    // The version "v9" is passed through unchecked. 1e3 is not written as an integer, so the size
    // falls back to 0, and the number 1 is not a boolean, so yanked stays false. The three
    // binaries are only counted, whatever their type.
    server.reply_status(200, R"({"name":"demo","version":"v9","sha256":"s","size_bytes":1e3,"yanked":1,
                                 "signature":"","binaries":[1,2,3]})");
    auto detail = fetch_release_detail(server.url(), "demo", "1.0.0", {});
    ASSERT_TRUE(detail.has_value()) << detail.error().message;
    EXPECT_EQ(*detail, (ReleaseDetail{.name = "demo",
                                      .version = "v9",
                                      .sha256 = "s",
                                      .size_bytes = 0,
                                      .yanked = false,
                                      .signature = std::nullopt,
                                      .public_key = std::nullopt,
                                      .binary_count = 3}));
    // The largest signed 64-bit value must come through exactly; read through a double it would be
    // rounded up by one and no longer fit.
    server.reply_status(200, R"({"size_bytes":9223372036854775807})");
    detail = fetch_release_detail(server.url(), "demo", "1.0.0", {});
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->size_bytes, 9223372036854775807);
    EXPECT_EQ(detail->binary_count, 0u);

    // 12.0 has a fraction part, so its size reads as 0 even though the value is whole. The object
    // without an id and the string "x" are dropped, which leaves a and the yanked b.
    const std::string variants = R"({"binaries":[{"variant_id":"a","size_bytes":12.0},
        {"variant_id":"b","yanked":true,"signature":"s","public_key":"k"}, {"sha256":"no id"}, "x"]})";
    for (const bool include_yanked : {false, true}) {
        server.reply_status(200, variants);
        auto listed = fetch_binary_variants(server.url(), "demo", "1.0.0", {}, include_yanked);
        ASSERT_TRUE(listed.has_value()) << listed.error().message;
        // Yanked variants are left out unless asked for: one entry without the flag, two with it.
        // The check is fatal because the lines below index the list.
        ASSERT_EQ(listed->size(), include_yanked ? 2u : 1u);
        EXPECT_EQ((*listed)[0].variant_id, "a");
        EXPECT_EQ((*listed)[0].size_bytes, 0);
        if (include_yanked) {
            EXPECT_EQ((*listed)[1].signature, "s");
            EXPECT_EQ((*listed)[1].public_key, "k");
        }
    }
}

TEST_F(BuildRegistryClientQuery, SegmentsAreEncodedAndTheTokenSent) {
    // A 404 is enough here, since the results are discarded and only the recorded requests matter.
    server.reply_status(404, "");
    (void)fetch_binary_detail(server.url() + "/r", "a b", "1.0.0+b1", "x/y", {"t0k"});
    server.reply_status(404, "");
    (void)fetch_release_detail(server.url(), "..", "1", {});
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 2u);
    // The base path /r stays in front of the API path. The space becomes %20 and the slash in the
    // variant id %2F, while the plus sign in the version is left alone.
    EXPECT_TRUE(requests[0].starts_with("GET /r/api/v1/packages/a%20b/1.0.0+b1/binaries/x%2Fy HTTP/1.1\r\n"))
        << requests[0];
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer t0k\r\n"), std::string::npos);
    EXPECT_TRUE(requests[1].starts_with("GET /api/v1/packages/../1 HTTP/1.1\r\n")) << requests[1];
    // With no token given, the header is left out altogether.
    EXPECT_EQ(requests[1].find("Authorization"), std::string::npos);
}

TEST_F(BuildRegistryClientQuery, UrlErrorsComeBackUnchangedAndNothingIsSent) {
    // The scheme is checked before any connection is made, so the error names the URL and the
    // server records nothing.
    auto refused = fetch_package_releases("ftp://h", "demo", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "unsupported registry URL scheme (expected http/https)");
    EXPECT_TRUE(server.stop_and_take_requests().empty());
}

}  // namespace
