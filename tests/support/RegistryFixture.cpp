// RegistryFixture: a registry service on a temporary data directory.
#include "support/RegistryFixture.hpp"

#include <filesystem>

#include "Zarn/Json/Strict.hpp"
#include "support/ResponseBody.hpp"

namespace ZarnTest {

using namespace Zarn::Build::Registry;

// Drives a registry service in-process: Req assembles a request through chained setters, and the
// fixture hands it straight to the service's handler. The constructor opens the service on a fresh
// data directory; login, add_user and mint then supply the sessions, users and tokens that
// requests carry. The free functions at the end pull single text members out of JSON answers.
// Everything but building requests and reading answers needs the service to have opened.
Req::Req(std::string_view method, std::string_view path) {
    request_.method = method;
    request_.path = path;
    request_.target = path;
}

Req& Req::query(std::string_view name, std::string_view value) {
    // The separator depends on the query map still being empty, so this must run before the insert
    // below: a=1 then b=2 gives "?a=1&b=2". A repeated name appears twice in the target, while the
    // map keeps the last value. Nothing is percent-encoded here.
    request_.target += request_.query.empty() ? "?" : "&";
    request_.target.append(name).append("=").append(value);
    request_.query.insert_or_assign(std::string(name), std::string(value));
    return *this;
}

Req& Req::header(std::string_view name, std::string_view value) {
    request_.headers.insert_or_assign(std::string(name), std::string(value));
    return *this;
}

Req& Req::cookie(std::string_view name, std::string_view value) {
    request_.cookies.insert_or_assign(std::string(name), std::string(value));
    return *this;
}

Req& Req::bearer(std::string_view token) { return header("authorization", std::string("Bearer ").append(token)); }

Req& Req::session(const Session& session, bool with_csrf) {
    cookie("qel_session", session.cookie);
    if (with_csrf) header("x-csrf-token", session.csrf);
    return *this;
}

Req& Req::body(std::string_view body) {
    request_.body = body;
    return *this;
}

Req& Req::peer(std::string_view address) {
    request_.peer_address = address;
    return *this;
}

RegistryFixture::RegistryFixture() {
    RegistryConfig config;
    config.data_dir = dir.path() / "data";
    config.admin_password = kAdminPassword;
    auto opened = RegistryService::open(std::move(config));
    if (!opened) {
        // ASSERT macros cannot be used in a constructor, so the failure is recorded and service
        // stays null; derived constructors have to check it.
        ADD_FAILURE() << opened.error().message;
        return;
    }
    service = std::move(*opened);
}

HttpResponse RegistryFixture::call(const HttpRequest& request) {
    return with_body_in_memory(service->handle_request(request));
}

Session RegistryFixture::login(std::string_view username, std::string_view password) {
    // The values are pasted in unescaped, so they must not contain quotes or backslashes.
    const std::string body =
        std::string(R"({"username":")").append(username).append(R"(","password":")").append(password).append(R"("})");
    const HttpResponse answer = call(Req("POST", "/api/v1/auth/login").body(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    Session session;
    session.csrf = body_text(answer, "csrf_token");
    if (!answer.set_cookies.empty()) {
        const std::string& line = answer.set_cookies.front();
        // For "qel_session=abc; Path=/" start is 12 and the semicolon is at 15, which yields
        // "abc". Without a semicolon the length exceeds the rest, and substr stops at the end of
        // the line.
        const std::size_t start = line.find('=') + 1;
        session.cookie = line.substr(start, line.find(';') - start);
    }
    return session;
}

void RegistryFixture::add_user(const std::string& username, Role role) {
    auto created = service->create_user(username, "password1", role);
    // ASSERT leaves only this function, not the calling test, which runs on with the failure
    // recorded.
    ASSERT_TRUE(created.has_value()) << created.error().message;
}

std::string RegistryFixture::mint(const std::string& username, SortedSet scopes, std::int64_t expires_epoch) {
    auto token = service->create_token(username, "test", std::move(scopes), expires_epoch);
    // ASSERT needs a void function, so this one uses EXPECT and returns an empty token on failure.
    EXPECT_TRUE(token.has_value()) << token.error().message;
    return token ? *token : std::string();
}

void RegistryFixture::break_saves() {
    // The file has to go first, since create_directory cannot replace an existing file.
    std::filesystem::remove(service->lock_path);
    std::filesystem::create_directory(service->lock_path);
}

namespace {

// Looks up key inside the object named outer, or at the top level when outer is empty. With
// "error" and "code", {"error":{"code":"csrf_failed"}} gives "csrf_failed". A parse failure, a
// missing member, a non-object on the way or a non-string value gives "".
std::string member_of(std::string_view body, std::string_view outer, std::string_view key) {
    auto parsed = Zarn::Json::Strict::parse(body);
    if (!parsed) return {};
    const Zarn::Json::Strict::Value* object = &*parsed;
    if (!outer.empty()) object = object->is_object() ? object->find(outer) : nullptr;
    const Zarn::Json::Strict::Value* member = object && object->is_object() ? object->find(key) : nullptr;
    const std::string* text = member ? member->if_string() : nullptr;
    return text ? *text : std::string();
}

}  // namespace

std::string error_code(const HttpResponse& response) { return member_of(response.body, "error", "code"); }

std::string error_message(const HttpResponse& response) { return member_of(response.body, "error", "message"); }

std::string body_text(const HttpResponse& response, std::string_view key) { return member_of(response.body, "", key); }

}  // namespace ZarnTest
