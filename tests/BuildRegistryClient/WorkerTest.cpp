// Worker registration, leases, renewals and results against a fake peer: request bodies, status
// tables and the checks on successful replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BuildRegistryClient/FakeServer.hpp"
#include "Zarn/Build/Package/RegistryWorkers.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/System/SystemError.hpp"

namespace {

using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;

// Sixty-four characters, the length of a SHA-256 hex digest. None of them needs URL escaping, so
// the key appears unchanged in the request path checked for the result upload.
const std::string kKey(64, 'a');

// One operation reduced to its outcome, for the tables below.
using Operation = std::function<Zarn::Result::Result<void>(const std::string& url)>;

// The five factories below fix the arguments and leave only the URL open, so one loop can run
// operations whose own return types differ. The value of a successful call is dropped here, since
// the tables look only at errors.
Operation registration() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(register_worker(url, "linux", {"t"}));
        return {};
    };
}
Operation named_lease() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(lease_action(url, kKey, "w", 60, {"t"}));
        return {};
    };
}
Operation queue_lease() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(lease_queued_action(url, "w", 60, {"t"}));
        return {};
    };
}
Operation renewal() {
    return [](const std::string& url) -> Zarn::Result::Result<void> {
        ZARN_TRY(renew_action_lease(url, kKey, "lt", 60, {"t"}));
        return {};
    };
}
// The call's own result already fits Operation, so it is returned directly, without the unwrapping
// the other four need.
Operation result_upload() {
    return [](const std::string& url) { return submit_action_result(url, kKey, "lt", "{}", {"t"}); };
}

// Adds nothing of its own: the fake server and error_of are inherited, and the subclass only gives
// these tests a suite name.
class BuildRegistryClientWorkers : public ZarnTest::FakeServerTest {};

// Pins one table per operation because the same status maps differently. 409 is Busy for a named
// lease, a renewal and a result, but IoError for a registration or a queue lease; 401 is
// PermissionDenied for the first three operations and IoError for the last two.
TEST_F(BuildRegistryClientWorkers, FailedStatusesMapPerOperation) {
    using enum SystemErrorCode;
    struct Case {
        std::string name;
        Operation operation;
        std::string message_start;  // followed by the status and, with a body, ": <body>"
        // False only for registration, whose message ends at the status and leaves out what the
        // peer sent.
        bool body_in_message;
        std::vector<std::pair<int, SystemErrorCode>> statuses;
    };
    // Some rows use a 2xx status on purpose. Registration succeeds with 201 and fails with 200,
    // while a named lease or a result upload fails with 201, so success is one exact status and
    // not the whole 2xx range.
    const Case cases[] = {
        {"registration",
         registration(),
         "worker registration failed with HTTP ",
         false,
         {{200, IoError},
          {400, IoError},
          {401, PermissionDenied},
          {403, PermissionDenied},
          {404, IoError},
          {409, IoError},
          {500, IoError}}},
        {"named lease",
         named_lease(),
         "action lease failed with HTTP ",
         true,
         {{201, IoError},
          {400, IoError},
          {401, PermissionDenied},
          {403, PermissionDenied},
          {404, NotFound},
          {409, Busy},
          {500, IoError}}},
        {"queue lease",
         queue_lease(),
         "queue lease failed with HTTP ",
         true,
         {{400, IoError},
          {401, PermissionDenied},
          {403, PermissionDenied},
          {404, NotFound},
          {409, IoError},
          {500, IoError}}},
        {"renewal",
         renewal(),
         "lease renewal failed with HTTP ",
         true,
         {{400, InvalidArgument},
          {401, IoError},
          {402, IoError},
          {403, PermissionDenied},
          {404, IoError},
          {409, Busy},
          {500, IoError}}},
        {"result",
         result_upload(),
         "action result upload failed with HTTP ",
         true,
         {{400, InvalidArgument},
          {401, IoError},
          {403, PermissionDenied},
          {404, IoError},
          {409, Busy},
          {201, IoError}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [status, code] : c.statuses) {
            // Each status is a separate exchange with the same body, so a difference in the error
            // can come only from the status or the operation.
            const auto error = error_of(c.operation, status, "oops");
            EXPECT_EQ(error.code, static_cast<int>(code)) << status;
            // For status 404 a named lease gives "action lease failed with HTTP 404: oops" and a
            // registration "worker registration failed with HTTP 404". The parentheses are needed
            // because + binds tighter than the conditional operator.
            EXPECT_EQ(error.message, c.message_start + std::to_string(status) + (c.body_in_message ? ": oops" : ""));
        }
    }
}

// A success status is not enough: the reply must parse, have the expected root and hold the
// members the caller can't do without. Every breach is an IoError, so only the message tells them
// apart.
TEST_F(BuildRegistryClientWorkers, SuccessfulRepliesAreChecked) {
    using enum SystemErrorCode;
    struct Case {
        std::string name;
        Operation operation;
        int status;
        std::string body;
        std::string message;
    };
    // Each row uses the operation's own success status, 201 for registration and 200 for the rest;
    // with another one the status check would fail first and the body would never be judged. An
    // empty body and a wrong root type both count as an invalid response, while a missing member
    // gets its own text.
    const Case cases[] = {
        {"registration without worker_id", registration(), 201, R"({"registered_epoch":5})",
         "worker registration response has no worker_id"},
        {"registration not JSON", registration(), 201, "nope", "invalid worker registration response"},
        {"registration root an array", registration(), 201, "[]", "invalid worker registration response"},
        {"lease without lease_token", named_lease(), 200, R"({"action_key":"k","record":{}})",
         "action lease response has no lease_token"},
        {"lease not JSON", named_lease(), 200, "", "invalid action lease response"},
        {"queue lease without action_key", queue_lease(), 200, R"({"lease_token":"lt"})",
         "queue lease response is incomplete"},
        {"queue lease without lease_token", queue_lease(), 200, R"({"action_key":"k"})",
         "queue lease response is incomplete"},
        {"queue lease root a string", queue_lease(), 200, R"("x")", "invalid queue lease response"},
        {"renewal not JSON", renewal(), 200, "{", "invalid lease renewal response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = error_of(c.operation, c.status, c.body);
        EXPECT_EQ(error.code, static_cast<int>(IoError));
        EXPECT_EQ(error.message, c.message);
    }
}

// The counterpart of the strict checks above: optional members that are missing or of the wrong
// type fall back to an empty string or 0 instead of failing the call.
TEST_F(BuildRegistryClientWorkers, RepliesAreReadTolerantly) {
    // The epoch is a string where a number belongs, so it is read as 0 while the worker id is
    // still accepted.
    server.reply_status(201, R"({"worker_id":"wrk_1_abc","registered_epoch":"soon"})");
    auto worker = register_worker(server.url(), "linux", {});
    ASSERT_TRUE(worker.has_value()) << worker.error().message;
    EXPECT_EQ(*worker, (WorkerRegistration{"wrk_1_abc", 0}));

    // The reply names neither action key nor worker, which leaves both empty. The record comes
    // back as text with its keys sorted at every depth, "a" before "z" and the inner "a" before
    // "b", while the array keeps its order.
    server.reply_status(200, R"({"lease_token":"lt","expires_epoch":9,"record":{"z":[1,{"b":2,"a":1}],"a":null}})");
    auto lease = lease_action(server.url(), kKey, "w", 60, {});
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    EXPECT_EQ(*lease, (LeasedAction{"", "", "lt", 9, R"({"a":null,"z":[1,{"a":1,"b":2}]})"}));

    // Without a record the text is empty, which differs from the text of a record that is present
    // but empty.
    server.reply_status(200, R"({"action_key":"k","lease_token":"lt"})");
    lease = lease_action(server.url(), kKey, "w", 60, {});
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->record, "");

    // A queue lease does not hand on a record even when the peer sends one, and a missing expiry
    // becomes 0.
    server.reply_status(200, R"({"action_key":"k","worker_id":"w","lease_token":"lt","record":{"x":1}})");
    auto queued = lease_queued_action(server.url(), "w", 60, {});
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued, (LeasedAction{"k", "w", "lt", 0, ""}));

    // The expiry is not range-checked: a negative number reaches the caller unchanged.
    server.reply_status(200, R"({"expires_epoch":-3})");
    auto renewed = renew_action_lease(server.url(), kKey, "lt", 60, {});
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(*renewed, -3);

    // For a result upload the status alone decides, so a body that does not parse does no harm.
    server.reply_status(200, "not even JSON");
    EXPECT_TRUE(submit_action_result(server.url(), kKey, "lt", "{}", {}).has_value());
}

TEST_F(BuildRegistryClientWorkers, RequestsCarryTheirBodiesAsGiven) {
    // One reply is queued for each of the five calls. The status makes them all fail, which
    // doesn't matter here: their results are discarded and only the recorded requests are
    // examined.
    for (int i = 0; i < 5; ++i) server.reply_status(418, "");
    (void)register_worker(server.url(), "linux", {"t"});
    (void)lease_action(server.url(), kKey, "w", 0, {});
    (void)lease_queued_action(server.url(), "w", 3601, {});
    (void)renew_action_lease(server.url(), "a/b c", "lt", -1, {});
    (void)submit_action_result(server.url(), kKey, "lt", "not json", {});
    // Taken after the last call, because this also stops the server. The requests are indexed in
    // the order of the calls above.
    const auto requests = server.stop_and_take_requests();
    ASSERT_EQ(requests.size(), 5u);

    EXPECT_TRUE(requests[0].starts_with("POST /api/v1/workers HTTP/1.1\r\n"));
    // The match runs to the blank line that ends the headers, so it fixes the order of these two
    // and shows that nothing follows them.
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\n\r\n"),
              std::string::npos)
        << requests[0];
    EXPECT_EQ(ZarnTest::request_body(requests[0]), R"({"platform":"linux"})");
    EXPECT_TRUE(requests[1].starts_with("POST /api/v1/actions/lease HTTP/1.1\r\n"));
    // With no token given the header is left out altogether, not sent empty.
    EXPECT_EQ(requests[1].find("Authorization"), std::string::npos);
    // A lease time of 0 goes out as it is, as do 3601 and -1 below: the client neither clamps nor
    // refuses them and leaves the decision to the peer.
    EXPECT_EQ(ZarnTest::request_body(requests[1]),
              R"({"action_key":")" + kKey + R"(","worker_id":"w","lease_seconds":0})");
    EXPECT_TRUE(requests[2].starts_with("POST /api/v1/queue/lease HTTP/1.1\r\n"));
    EXPECT_EQ(ZarnTest::request_body(requests[2]), R"({"worker_id":"w","lease_seconds":3601})");
    // The slash and the space are percent-encoded, so the key "a/b c" stays a single path segment.
    EXPECT_TRUE(requests[3].starts_with("POST /api/v1/actions/a%2Fb%20c/renew HTTP/1.1\r\n")) << requests[3];
    EXPECT_EQ(ZarnTest::request_body(requests[3]), R"({"lease_token":"lt","lease_seconds":-1})");
    EXPECT_TRUE(requests[4].starts_with("POST /api/v1/actions/" + kKey + "/result HTTP/1.1\r\n"));
    // The record is placed in the body as raw text, not quoted or parsed, so a caller must pass
    // text that is already JSON to get a JSON body.
    EXPECT_EQ(ZarnTest::request_body(requests[4]), R"({"lease_token":"lt","record":not json})");
}

// Texts with quotes, backslashes and control bytes come back from the body exactly; text that is not
// UTF-8 is refused before anything is sent.
TEST_F(BuildRegistryClientWorkers, BodyTextsRoundTripThroughTheStrictParser) {
    // Joins a quote, a backslash, whitespace controls, the bytes 0x01 and 0x1f and one two-byte
    // UTF-8 character. The letter z ends the first hex escape, as it is not a hex digit.
    const std::string awkward = std::string("q\"b\\t\tc\rn\n1\x01z\x1f") + "\xc3\xa9";
    // Only the three calls with valid text get a reply; the refused calls further down should
    // never need one.
    for (int i = 0; i < 3; ++i) server.reply_status(500, "");
    (void)register_worker(server.url(), awkward, {});
    (void)lease_action(server.url(), awkward, awkward + "w", 1, {});
    (void)renew_action_lease(server.url(), kKey, awkward, 1, {});
    // The first text is a byte that never occurs in UTF-8, the second ends after a lead byte whose
    // continuation is missing.
    for (const std::string& bad : {std::string("\xff"), std::string("a\xc3")}) {
        auto refused = register_worker(server.url(), bad, {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, static_cast<int>(SystemErrorCode::InvalidArgument));
        EXPECT_EQ(refused.error().message, "registry request body: platform is not valid UTF-8");
        EXPECT_FALSE(lease_queued_action(server.url(), bad, 1, {}).has_value());
        EXPECT_FALSE(submit_action_result(server.url(), kKey, bad, "{}", {}).has_value());
    }
    const auto requests = server.stop_and_take_requests();
    // Three requests for nine calls: the two bad texts, tried with three operations each, sent
    // nothing.
    ASSERT_EQ(requests.size(), 3u);
    // Gives a marker text when the member is missing or not a string, so the comparison fails with
    // a readable value instead of reading through a null pointer. The failed parse is guarded too,
    // since EXPECT_TRUE doesn't stop the lambda.
    const auto member = [](const std::string& request, std::string_view key) {
        auto parsed = Zarn::Json::Strict::parse(ZarnTest::request_body(request));
        EXPECT_TRUE(parsed.has_value()) << ZarnTest::request_body(request);
        const Zarn::Json::Strict::Value* value = parsed ? parsed->find(key) : nullptr;
        return value && value->if_string() ? *value->if_string() : std::string("<absent>");
    };
    EXPECT_EQ(member(requests[0], "platform"), awkward);
    EXPECT_EQ(member(requests[1], "action_key"), awkward);
    // The extra "w" makes this value differ from the action key, so swapped members would be
    // noticed.
    EXPECT_EQ(member(requests[1], "worker_id"), awkward + "w");
    EXPECT_EQ(member(requests[2], "lease_token"), awkward);
}

}  // namespace
