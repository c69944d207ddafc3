// Tokens, owners and yanking against a fake peer: requests, status tables and reply shapes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BuildRegistryClient/FakeServer.hpp"
#include "Zarn/Build/Package/RegistryManagement.hpp"
#include "Zarn/System/SystemError.hpp"

namespace {

using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;

using Operation = std::function<Zarn::Result::Result<void>(const std::string& url)>;

// Drops the fetched list and keeps only success or failure, so calls with different result types
// fit one table. ZARN_TRY passes the client's error on unchanged, and that error is what the
// tables compare.
Operation token_list() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(fetch_tokens(url, {"t"}));
        return {};
    };
}
// Needs no unwrapping, because revoke_token has no value to drop. The id tok_1 shows up again in
// the DELETE path that the status table expects.
Operation revocation() {
    return [](const std::string& url) { return revoke_token(url, "tok_1", {"t"}); };
}
Operation owners() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(fetch_package_owners(url, "demo", {"t"}));
        return {};
    };
}
// Asks for a yank, but the boolean that comes back is discarded; the tables look only at how a bad
// reply is reported.
Operation yank() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(set_release_yanked(url, "demo", "1.0.0", true, {"t"}));
        return {};
    };
}

class BuildRegistryClientManagement : public ZarnTest::FakeServerTest {};

// Runs each operation against the same six statuses. Only the code for 404 and the presence of the
// reply body in the message differ between operations.
TEST_F(BuildRegistryClientManagement, FailedStatusesMapPerOperation) {
    using enum SystemErrorCode;
    struct Case {
        Operation operation;
        std::string message_start;
        // Both token operations leave the peer's text out of the message, while owners and yank
        // append it after a colon.
        bool body_in_message;
        // A missing token list is an IoError, whereas revocation, owners and yank name a thing
        // that can be absent and report NotFound.
        SystemErrorCode on_404;
    };
    const Case cases[] = {
        {token_list(), "registry GET /api/v1/tokens failed with HTTP ", false, IoError},
        {revocation(), "registry DELETE /api/v1/tokens/tok_1 failed with HTTP ", false, NotFound},
        {owners(), "registry GET /api/v1/packages/demo/owners failed with HTTP ", true, NotFound},
        {yank(), "registry POST /api/v1/packages/demo/1.0.0/yank failed with HTTP ", true, NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message_start);
        // 201 stands among the failures on purpose: these operations accept 200, and another 2xx
        // status is still an error. The list is built inside the loop because its 404 entry
        // depends on the current case.
        for (const auto& [status, code] : std::vector<std::pair<int, SystemErrorCode>>{{404, c.on_404},
                                                                                       {401, PermissionDenied},
                                                                                       {403, PermissionDenied},
                                                                                       {409, IoError},
                                                                                       {500, IoError},
                                                                                       {201, IoError}}) {
            // For the yank row and 404 this expects NotFound and "registry POST
            // /api/v1/packages/demo/1.0.0/yank failed with HTTP 404: oops".
            const auto error = error_of(c.operation, status, "oops");
            EXPECT_EQ(error.code, static_cast<int>(code)) << status;
            EXPECT_EQ(error.message, c.message_start + std::to_string(status) + (c.body_in_message ? ": oops" : ""));
        }
    }
}

// The status is 200 throughout, so only the body can cause the error. Each endpoint is tried with
// text that does not parse, with a valid root that is no object, and with a field of the wrong
// type.
TEST_F(BuildRegistryClientManagement, MalformedRepliesAreIoErrors) {
    struct Case {
        Operation operation;
        std::string body;
        std::string message;
    };
    // The yank reply is read strictly: the string "true" is not taken for a boolean, and an empty
    // object is an error because there is no state to return. For the two lists an empty object is
    // a valid, empty answer, as the next test shows.
    const Case cases[] = {
        {token_list(), R"({"tokens":{}})", "registry tokens field must be a JSON array"},
        {token_list(), "[]", "registry response root must be a JSON object"},
        {token_list(), "{", "invalid JSON returned by registry tokens endpoint"},
        {owners(), R"({"owners":"admin"})", "registry owners field must be a JSON array"},
        {owners(), "7", "registry response root must be a JSON object"},
        {owners(), "", "invalid JSON returned by registry owners endpoint"},
        {yank(), R"({"yanked":"true"})", "registry yank 'yanked' must be a boolean"},
        {yank(), "{}", "registry yank response is missing 'yanked'"},
        {yank(), "[true]", "registry yank response must be a JSON object"},
        {yank(), "yes", "invalid JSON returned by registry yank endpoint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto error = error_of(c.operation, 200, c.body);
        EXPECT_EQ(error.code, static_cast<int>(SystemErrorCode::IoError));
        EXPECT_EQ(error.message, c.message);
    }
}

TEST_F(BuildRegistryClientManagement, ListsKeepWhatIsWellFormed) {
    // The entries "x" and 7 are no objects and are dropped. In the first object the scope 1 is
    // dropped but the empty scope stays, giving {"a", ""}. The second object has a string for its
    // scopes, so it survives as a TokenInfo with nothing set.
    server.reply_status(200, R"({"tokens":["x",7,{"token_id":"tok_1","username":"admin","label":"ci",)"
                             R"("scopes":["a",1,""],"revoked":true},{"scopes":"read"}]})");
    auto tokens = fetch_tokens(server.url(), {"t"});
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message;
    EXPECT_EQ(*tokens, (std::vector<TokenInfo>{{"tok_1", "admin", "ci", {"a", ""}, true}, {}}));

    // An empty array and an absent field both mean no tokens; only a field that is present with
    // the wrong type is refused.
    for (const std::string_view body : {R"({"tokens":[]})", "{}"}) {
        server.reply_status(200, body);
        tokens = fetch_tokens(server.url(), {});
        ASSERT_TRUE(tokens.has_value());
        EXPECT_TRUE(tokens->empty());
    }

    // Unlike scopes, empty owner names are dropped along with non-strings, so four entries become
    // two, in the order sent.
    server.reply_status(200, R"({"name":"demo","owners":["alice","",7,"bob"]})");
    auto names = fetch_package_owners(server.url(), "demo", {});
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"alice", "bob"}));
    server.reply_status(200, "{}");
    names = fetch_package_owners(server.url(), "demo", {});
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(names->empty());
    // Owners the registry lost are no list: an empty one would read as a package anyone may manage.
    server.reply_status(200, R"({"name":"demo","owners":[],"owners_unknown":true})");
    // The flag outweighs the owners array, even though that array is well formed and would
    // otherwise give an empty list.
    names = fetch_package_owners(server.url(), "demo", {});
    ASSERT_FALSE(names.has_value());
    EXPECT_NE(names.error().message.find("owners are unknown"), std::string::npos) << names.error().message;
    // A flag that is present but false must not trigger the refusal.
    server.reply_status(200, R"({"name":"demo","owners":["bob"],"owners_unknown":false})");
    names = fetch_package_owners(server.url(), "demo", {});
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"bob"});
}

TEST_F(BuildRegistryClientManagement, RequestsAreExact) {
    // Replies are queued up front and used in order, so these four lines must match the four calls
    // below: revoke, unyank, yank, owners.
    server.reply_status(200, "{}");
    server.reply_status(200, R"({"yanked":false,"other":1})");
    server.reply_status(200, R"({"yanked":true})");
    server.reply_status(200, "{}");
    ASSERT_TRUE(revoke_token(server.url(), "tok/1", {}).has_value());
    // The result comes from the reply's "yanked" field, and the extra field "other" is ignored.
    auto unyanked = set_release_yanked(server.url(), "demo", "1.0.0+b1", false, {"t"});
    ASSERT_TRUE(unyanked.has_value());
    EXPECT_FALSE(*unyanked);
    auto yanked = set_release_yanked(server.url(), "demo", "1.0.0", true, {});
    ASSERT_TRUE(yanked.has_value());
    EXPECT_TRUE(*yanked);
    ASSERT_TRUE(fetch_package_owners(server.url(), "a/b", {"t"}).has_value());
    // Taken after the last call, since it stops the server.
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 4u);
    // A slash inside a token id is escaped to %2F, so the id stays one path segment.
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "DELETE /api/v1/tokens/tok%2F1 HTTP/1.1");
    // An empty token means no Authorization header at all, not one with an empty value.
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
    EXPECT_TRUE(requests[1].starts_with("POST /api/v1/packages/demo/1.0.0+b1/yank HTTP/1.1\r\n")) << requests[1];
    // Matching the tail fixes header order, the blank line and the body together. {"yanked":false}
    // is 16 bytes and {"yanked":true} is 15, which the two Content-Length values must follow.
    EXPECT_TRUE(
        requests[1].ends_with("Content-Length: 16\r\nAuthorization: Bearer t\r\n"
                              "Content-Type: application/json\r\n\r\n{\"yanked\":false}"))
        << requests[1];
    EXPECT_TRUE(requests[2].ends_with("Content-Length: 15\r\nContent-Type: application/json\r\n\r\n{\"yanked\":true}"))
        << requests[2];
    EXPECT_TRUE(requests[3].starts_with("GET /api/v1/packages/a%2Fb/owners HTTP/1.1\r\n"));
    // A GET still sends a zero Content-Length, but no Content-Type because it has no body.
    EXPECT_TRUE(requests[3].ends_with("Content-Length: 0\r\nAuthorization: Bearer t\r\n\r\n")) << requests[3];
}

}  // namespace
