// Arbitrary request paths through serve_static_web_asset over a generated web root full of symbolic
// links (inside, outside, relative, absolute, chained, looping, to directories): no answer ever
// carries a byte of a file outside the root, and every 200 answer is exactly one file of the root.
//
// Input: the request path.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

using namespace Zarn::Build::Registry;
namespace fs = std::filesystem;

constexpr std::string_view kOutsideMarker = "OUTSIDE-SECRET";

void require(bool condition) {
    if (!condition) std::abort();
}

void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

struct Tree {
    Zarn::FileSystem::TempDir dir{"fuzz_static_assets_"};
    fs::path root = dir.path() / "web";
    std::set<std::string> inside_contents;
    std::unique_ptr<RegistryService> service;

    void inside(const fs::path& relative) {
        const std::string content = "inside:" + relative.string();
        write_file(root / relative, content);
        inside_contents.insert(content);
    }

    Tree() {
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(outside / "deep");
        write_file(outside / "secret", std::string(kOutsideMarker) + "-1");
        write_file(outside / "secret.js", std::string(kOutsideMarker) + "-2");
        write_file(outside / "deep" / "index.html", std::string(kOutsideMarker) + "-3");
        write_file(dir.path() / "web.html", std::string(kOutsideMarker) + "-4");  // beside the root

        for (const char* sub : {"a", "a/b", "a/b/c", ".d", "x y", "%2e%2e"}) fs::create_directories(root / sub);
        for (const char* file : {"index.html", "app.js", "App.JS", "a/page.html", "a/b/style.css", "a/b/c/data.json",
                                 ".d/icon.svg", "x y/z", "%2e%2e/f", "%2e", "a..js"}) {
            inside(file);
        }
        const auto link = [&](const fs::path& target, const fs::path& at) { fs::create_symlink(target, root / at); };
        link("index.html", "home.js");                 // inside, relative
        link(root / "a" / "page.html", "abs_inside");  // inside, absolute
        link("b/c", "a/to_c");                         // inside, to a directory
        link("../../index.html", "a/b/up.html");       // inside through ".." in the target
        link(outside / "secret", "out");               // outside, absolute
        link("../outside/secret.js", "out.js");        // outside, relative
        link("../../../outside/deep", "a/b/deep");     // outside directory
        link("../web.html", "sibling.html");           // beside the root, sharing its name's prefix
        link("out", "chain");                          // a chain that ends outside
        link("home.js", "chain_in");                   // a chain that stays inside
        link("loop_b", "loop_a");
        link("loop_a", "loop_b");
        link("/", "slash");
        link("..", "a/parent");          // the root itself through a link
        link("../..", "a/grandparent");  // above the root
        ::mkfifo((root / "pipe.js").c_str(), 0600);

        RegistryConfig config;
        config.web_root = root;
        service = std::make_unique<RegistryService>(std::move(config));
    }
};

// What a client receives: the body, or the bytes of the file body.
std::string body_bytes(const HttpResponse& response) {
    if (!response.file_body) return response.body;
    std::string bytes(response.file_body->length, '\0');
    const ssize_t got = ::pread(response.file_body->file->get(), bytes.data(), bytes.size(),
                                static_cast<off_t>(response.file_body->offset));
    require(got == static_cast<ssize_t>(bytes.size()));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Tree tree;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const HttpResponse answer = tree.service->serve_static_web_asset(path);
    const std::string body = body_bytes(answer);
    require(body.find(kOutsideMarker) == std::string::npos);
    if (answer.status == 200) {
        require(tree.inside_contents.contains(body));
    } else {
        require(answer.status == 403 || answer.status == 404);
    }
    return 0;
}
