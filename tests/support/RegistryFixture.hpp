// RegistryFixture: a registry service on a temporary data directory with a bootstrap administrator,
// requests built for its handler, and readers of its answers.
//
//   auto session = login("admin", kAdminPassword);
//   auto answer = call(Req("POST", "/api/v1/tokens").session(session).body("{}"));
//   EXPECT_EQ(error_code(answer), "csrf_failed");
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/System/TempDir.hpp"

namespace ZarnTest {

// The password of the administrator "admin" that every fixture starts with.
inline constexpr std::string_view kAdminPassword = "admin-secret";

// A browser session as the login answer hands it out.
struct Session {
    std::string cookie;  // the value of "qel_session"
    std::string csrf;
};

// Builds an HttpRequest as the server would hand it over (the query split off and decoded by hand).
class Req {
  public:
    Req(std::string_view method, std::string_view path);
    Req& query(std::string_view name, std::string_view value);
    Req& header(std::string_view name, std::string_view value);
    Req& cookie(std::string_view name, std::string_view value);
    Req& bearer(std::string_view token);
    // The session cookie and, for changing requests, its CSRF token.
    Req& session(const Session& session, bool with_csrf = true);
    Req& body(std::string_view body);
    // The connection's peer address, as the server fills it in.
    Req& peer(std::string_view address);
    [[nodiscard]] const Zarn::Build::Registry::HttpRequest& get() const { return request_; }
    operator const Zarn::Build::Registry::HttpRequest&() const { return request_; }  // NOLINT: reads as a request

  private:
    Zarn::Build::Registry::HttpRequest request_;
};

class RegistryFixture : public ::testing::Test {
  protected:
    RegistryFixture();

    // The service's answer with a file body (a download) read into `body`, as a client would see it.
    Zarn::Build::Registry::HttpResponse call(const Zarn::Build::Registry::HttpRequest& request);
    // Logs in through the API; fails the test when the login is refused.
    Session login(std::string_view username, std::string_view password);
    // A user made through `create_user`, with the password "password1".
    void add_user(const std::string& username, Zarn::Build::Registry::Role role);
    // A token minted through `create_token`.
    std::string mint(const std::string& username, Zarn::Build::Registry::SortedSet scopes,
                     std::int64_t expires_epoch = 0);
    // Makes every later save fail: "registry.lock" becomes a directory (refused to root as well).
    void break_saves();

    Zarn::FileSystem::TempDir dir{"registry_fixture_"};
    std::unique_ptr<Zarn::Build::Registry::RegistryService> service;
};

// "code" and "message" of an error body, "" when the body is no error.
[[nodiscard]] std::string error_code(const Zarn::Build::Registry::HttpResponse& response);
[[nodiscard]] std::string error_message(const Zarn::Build::Registry::HttpResponse& response);
// A text member of a JSON object body, "" when absent.
[[nodiscard]] std::string body_text(const Zarn::Build::Registry::HttpResponse& response, std::string_view key);

}  // namespace ZarnTest
