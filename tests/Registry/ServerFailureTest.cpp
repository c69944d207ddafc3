// Answers 500 for the server's own failures: the cause chain reaches the log, never the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/CapturedLog.hpp"
#include "support/RegistryFixture.hpp"
#include "support/RegistrySeed.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;

namespace {

class RegistryServerFailures : public RegistryFixture {
  protected:
    RegistryServerFailures() {
        seed_package(*service, "demo", {"admin"}, false, "demo package");
        // The two scopes cover both requests below, the write to the action cache and the change
        // to the package.
        token = mint("admin", {"admin", "publish"});
    }
    std::string token;
};

TEST_F(RegistryServerFailures, TheChainIsLoggedAndNoServerPathIsAnswered) {
    const std::string key(64, 'a');
    struct Case {
        std::string_view name;
        // Run after the log capture starts and just before the request.
        std::function<void()> break_it;
        Req request;
        std::string_view code;
        std::string_view cause;  // a text of the logged chain below the answer's message
    };
    const Case cases[] = {
        {"CAS write",
         [&] {
             std::filesystem::create_directories(service->action_records_dir);
             // A plain file takes the name "aa", the first two characters of the key, where the
             // store needs a directory for the record, so the write fails with that path in its
             // cause.
             std::ofstream(service->action_records_dir / key.substr(0, 2)) << "in the way";
         },
         Req("PUT", "/api/v1/cas/actions/" + key).bearer(token).body("{}"), "storage_error",
         service->action_records_dir.native()},
        {"committed save", [&] { break_saves(); },
         Req("PATCH", "/api/v1/packages/demo").bearer(token).body(R"({"description":"x"})"), "metadata_commit_failed",
         service->lock_path.native()},
    };
    // The server's paths lie below this directory, so one search of the body covers them.
    const std::string data_dir = service->config.data_dir.native();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log(Zarn::Log::Level::Warning);
        c.break_it();
        const HttpResponse answer = call(c.request);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(error_code(answer), c.code);
        EXPECT_EQ(answer.body.find(data_dir), std::string::npos) << answer.body;
        const auto logged = log.messages("Registry", Zarn::Log::Level::Error);
        // One failure gives one error entry, and the index below needs it to exist.
        ASSERT_EQ(logged.size(), 1u);
        // The entry opens with the very message the client got, so the two can be matched; the
        // path follows only in the log.
        EXPECT_TRUE(logged[0].starts_with(error_message(answer))) << logged[0];
        EXPECT_NE(logged[0].find(c.cause), std::string::npos) << logged[0];
    }
}

}  // namespace
