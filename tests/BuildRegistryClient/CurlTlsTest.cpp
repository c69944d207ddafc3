// The https:// transport with the real curl against a local TLS server on a throwaway certificate.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Package/RegistryClient.hpp"
#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace {

using namespace Zarn::Build::Package;
using Zarn::System::SystemErrorCode;

// Serves the files of a directory over TLS on a kernel-chosen port; prints "<port> <pid>".
constexpr std::string_view kServer = R"(import http.server, os, ssl, sys
root, cert, key = sys.argv[1:4]
class Quiet(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=root, **k)
    def log_message(self, *a): pass
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], os.getpid(), flush=True)
httpd.serve_forever()
)";

// Each test gets its own certificate, server process and directory. The members are initialised
// before SetUp runs, and TearDown runs even after a skip or a failed assertion, so the zero and
// null defaults below tell it what was really started.
class BuildRegistryClientTls : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Zarn::Build::Platform::resolve_executable("python3") ||
            !Zarn::Build::Platform::resolve_executable("openssl") ||
            !Zarn::Build::Platform::resolve_executable("curl")) {
            GTEST_SKIP() << "python3, openssl and curl are needed";
        }
        // The certificate is self-signed, so the same file can serve as curl's CA bundle. The IP
        // entry in subjectAltName is needed because the tests connect by address, and -nodes
        // leaves the key unencrypted so the server can load it without asking for a passphrase.
        const std::string make_cert = fmt::format(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' 2>/dev/null",
            (scratch_ / "key.pem").string(), cert().string());
        ASSERT_EQ(std::system(make_cert.c_str()), 0);
        std::filesystem::create_directories(scratch_ / "www");
        ZarnTest::write_text(scratch_ / "server.py", kServer);
        const std::string command =
            fmt::format("python3 '{}' '{}' '{}' '{}'", (scratch_ / "server.py").string(), (scratch_ / "www").string(),
                        cert().string(), (scratch_ / "key.pem").string());
        server_ = ::popen(command.c_str(), "r");
        ASSERT_NE(server_, nullptr);
        // This blocks until the script prints its line, which it does only once its socket is
        // listening and wrapped for TLS, so no test can connect too early. If Python dies first,
        // the read hits end of file, returns fewer than 2 fields and SetUp fails here.
        ASSERT_EQ(std::fscanf(server_, "%hu %d", &port_, &pid_), 2);
    }

    void TearDown() override {
        // The signal has to come before pclose, which waits for the child, and the server loop
        // does not end by itself. The guard matters too: kill with pid 0 would signal the whole
        // process group of the test.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (server_ != nullptr) ::pclose(server_);
    }

    [[nodiscard]] std::filesystem::path cert() const { return scratch_ / "cert.pem"; }

    ZarnTest::ScratchDir scratch_{"zarn_tls_"};
    // Declared after scratch_ because its initialiser reads that member. The variable names the
    // certificate before SetUp creates it, which works because curl opens the bundle only when it
    // runs.
    ZarnTest::ScopedEnv ca_{"CURL_CA_BUNDLE", (scratch_ / "cert.pem").string()};
    FILE* server_ = nullptr;
    std::uint16_t port_ = 0;
    int pid_ = 0;
};

TEST_F(BuildRegistryClientTls, LargeReplyAndMissingPath) {
    const std::string artifact(20 * 1024 * 1024, 'a');
    ZarnTest::write_text(scratch_ / "www" / "x", artifact);
    auto url = Detail::parse_registry_url(fmt::format("https://u:p@127.0.0.1:{}", port_));
    ASSERT_TRUE(url.has_value());
    auto reply = Detail::send_http_request(*url, "GET", "/x", {{"Authorization", "Bearer t"}}, "");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), artifact.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 20 MiB strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(reply->body == artifact);

    // The served directory holds only "x", so the API path gets a genuine 404 from the server. The
    // error must name the method and path without the user and password of the URL.
    auto missing = fetch_release_detail(fmt::format("https://u:p@127.0.0.1:{}", port_), "missing", "1.0.0", {"t"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, static_cast<int>(SystemErrorCode::NotFound));
    EXPECT_TRUE(missing.error().message.starts_with("registry GET /api/v1/packages/missing/1.0.0 failed with HTTP 404"))
        << missing.error().message;
    EXPECT_EQ(missing.error().message.find("u:p"), std::string::npos);
}

}  // namespace
