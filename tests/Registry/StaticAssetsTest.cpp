// Static web assets: the file chosen for a path, its content type, and that nothing outside the web
// root is ever served.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/RegistryFixture.hpp"
#include "support/ResponseBody.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

using namespace Zarn::Build::Registry;
using namespace ZarnTest;
namespace fs = std::filesystem;

namespace {

// Lays out a web root with a directory and files beside it that links inside the root point to.
// The tests ask a fresh service for one path at a time and compare the whole answer.
class RegistryStaticAssets : public ::testing::Test {
  protected:
    RegistryStaticAssets() {
        fs::create_directories(root);
        write_text(root / "index.html", "<html>index</html>");
        write_text(root / "app.js", "app");
        write_text(root / "App.JS", "upper");
        write_text(root / "style.css", "css");
        write_text(root / "data.json", "{}");
        write_text(root / "icon.svg", "<svg/>");
        write_text(root / "README", "plain");
        write_text(root / ".hidden", "dot");
        fs::create_directories(root / "sub");
        write_text(root / "sub" / "page.html", "sub page");
        // Lies beside the root, not in it. Its text and that of outdir/file.js both contain
        // "outside", the word the refusal test looks for in the answers.
        write_text(scratch / "secret", "outside");
        fs::create_directories(scratch / "outdir");
        write_text(scratch / "outdir" / "file.js", "outside dir");
        // The links out come in three forms: an absolute target, a relative one, and a directory
        // through which a file is reached. Each must be refused after it is resolved, since the
        // requested path itself looks harmless.
        fs::create_symlink(scratch / "secret", root / "out");
        fs::create_symlink("../secret", root / "out_relative");
        fs::create_symlink(scratch / "outdir", root / "outdir");
        // The name ends in .js but the target is HTML, so the expected type shows whether the type
        // is taken from the link or from the file it names.
        fs::create_symlink("index.html", root / "home.js");
        // Names itself and so can never be resolved. The expected answer is the 403 of an escape,
        // not a 404.
        fs::create_symlink("loop", root / "loop");
        ::mkfifo((root / "pipe.js").c_str(), 0600);
        // Sparse: over the 16 MiB bound without using the space.
        write_text(root / "big.js", "");
        // 16 MiB is 16 * 1048576 = 16777216 bytes. This file is one byte over and is answered 404,
        // while limit.js has exactly that size and is served.
        fs::resize_file(root / "big.js", 16777217);
        write_text(root / "limit.js", "");
        fs::resize_file(root / "limit.js", 16777216);
    }

    // Builds a new service for each request with nothing but the web root set. The service is a
    // temporary that lives until the whole return expression is done, so the body is brought into
    // memory while it still exists.
    HttpResponse get(std::string_view path) {
        RegistryConfig config;
        config.web_root = root;
        return with_body_in_memory(RegistryService(config).serve_static_web_asset(path));
    }

    // Must stay declared before `root`, whose initializer uses it: members are initialized in the
    // order of their declaration.
    ScratchDir scratch{"registry_static_"};
    fs::path root = scratch / "web";
};

}  // namespace

TEST_F(RegistryStaticAssets, ServesFilesWithTheTypeOfTheirExtension) {
    // An empty path and "/" both lead to index.html. The extension is compared with its case, so
    // App.JS gets the general binary type, and a doubled slash or a "." segment changes nothing
    // about the file found.
    const struct {
        std::string_view path;
        std::string_view type;
        std::string_view body;
    } cases[] = {
        {"/", "text/html; charset=utf-8", "<html>index</html>"},
        {"", "text/html; charset=utf-8", "<html>index</html>"},
        {"/index.html", "text/html; charset=utf-8", "<html>index</html>"},
        {"/app.js", "application/javascript; charset=utf-8", "app"},
        {"/App.JS", "application/octet-stream", "upper"},
        {"/style.css", "text/css; charset=utf-8", "css"},
        {"/data.json", "application/json; charset=utf-8", "{}"},
        {"/icon.svg", "image/svg+xml", "<svg/>"},
        {"/README", "application/octet-stream", "plain"},
        {"/.hidden", "application/octet-stream", "dot"},
        {"/sub/page.html", "text/html; charset=utf-8", "sub page"},
        {"/sub//page.html", "text/html; charset=utf-8", "sub page"},
        {"/./app.js", "application/javascript; charset=utf-8", "app"},
        // A link inside the root is served with the type of the file it names.
        {"/home.js", "text/html; charset=utf-8", "<html>index</html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponse answer = get(c.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.reason, "OK");
        // The whole map is compared, so an additional header would fail here as well as a wrong
        // type.
        EXPECT_EQ(answer.headers, (HttpFieldMap{{"Content-Type", std::string(c.type)}}));
        EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(get("/limit.js").body.size(), 16777216u);
}

TEST_F(RegistryStaticAssets, RefusesEveryWayOut) {
    // The scratch path is absolute, so the request starts with two slashes. Joining an absolute
    // path to a root with std::filesystem drops the root, which is why this and "//etc/passwd"
    // have to be refused.
    const std::string outside_absolute = "/" + (scratch / "secret").string();
    // Three outcomes in order: paths refused for their text, paths refused for where they resolve,
    // and names that lead to no servable file. Two dots are refused even inside a name, as in
    // "/a..b". The length 15 keeps the zero byte in the string: 11 + 1 + 3 characters. "%2e" is
    // not decoded here, so it is looked up as a plain name.
    const struct {
        std::string path;
        int status;
        std::string_view code;
        std::string_view message;
    } cases[] = {
        {"/../secret", 403, "forbidden", "invalid static asset path"},
        {"/a..b", 403, "forbidden", "invalid static asset path"},
        {"/sub/..", 403, "forbidden", "invalid static asset path"},
        {"/sub\\..\\..\\secret", 403, "forbidden", "invalid static asset path"},
        {std::string("/index.html\0.js", 15), 403, "forbidden", "invalid static asset path"},
        {"/app.js\r\n", 403, "forbidden", "invalid static asset path"},
        {"/out", 403, "forbidden", "path escape rejected"},
        {"/out_relative", 403, "forbidden", "path escape rejected"},
        {"/outdir/file.js", 403, "forbidden", "path escape rejected"},
        {"/loop", 403, "forbidden", "path escape rejected"},
        {outside_absolute, 403, "forbidden", "path escape rejected"},
        {"//etc/passwd", 403, "forbidden", "path escape rejected"},
        // A name the file system refuses cannot be resolved, which counts as a refused confinement.
        {"/" + std::string(300, 'x'), 403, "forbidden", "path escape rejected"},
        {"/%2e%2e/secret", 404, "not_found", "asset not found"},
        {"/sub/", 404, "not_found", "asset not found"},
        {"/sub", 404, "not_found", "asset not found"},
        {"/api", 404, "not_found", "asset not found"},
        {"/missing", 404, "not_found", "asset not found"},
        {"/app.js/x", 404, "not_found", "asset not found"},
        {"/pipe.js", 404, "not_found", "asset not found"},
        {"/big.js", 404, "not_found", "asset not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponse answer = get(c.path);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(error_code(answer), c.code);
        // Both kinds of 403 share the code "forbidden"; the message alone tells a path refused for
        // its text from one refused after resolving.
        EXPECT_EQ(error_message(answer), c.message);
        EXPECT_EQ(answer.body.find("outside"), std::string::npos);
    }
}

TEST_F(RegistryStaticAssets, WithoutWebRootNothingIsServed) {
    // The fixture's root exists on disk, but this configuration does not name it. The answer is a
    // 404 with a message of its own, so it cannot be mistaken for a missing file.
    const HttpResponse answer = RegistryService(RegistryConfig{}).serve_static_web_asset("/index.html");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(error_code(answer), "not_found");
    EXPECT_EQ(error_message(answer), "web UI root not configured");
}

TEST_F(RegistryStaticAssets, ARootReachedThroughALinkStillConfines) {
    // Files below the link resolve to paths under the real directory. A check against the
    // configured path as written would therefore refuse even /app.js, so the root has to be
    // resolved as well.
    fs::create_symlink(root, scratch / "web_link");
    RegistryConfig config;
    config.web_root = scratch / "web_link";
    const RegistryService service(config);
    EXPECT_EQ(body_bytes(service.serve_static_web_asset("/app.js")), "app");
    EXPECT_EQ(error_message(service.serve_static_web_asset("/out")), "path escape rejected");
}
