// The static files of the web interface, served from the configured web root and never from outside it.
#include <array>
#include <filesystem>
#include <string_view>

#include "Registry/ApiError.hpp"
#include "Registry/FileBody.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;

constexpr std::uint64_t kMaxAssetBytes = 16777216;

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array kContentTypes{
    ContentType{".html", "text/html; charset=utf-8"},
    ContentType{".css", "text/css; charset=utf-8"},
    ContentType{".js", "application/javascript; charset=utf-8"},
    ContentType{".json", "application/json; charset=utf-8"},
    ContentType{".svg", "image/svg+xml"},
};

std::string_view content_type_for(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    for (const ContentType& entry : kContentTypes) {
        if (entry.extension == extension) return entry.type;
    }
    return "application/octet-stream";
}

// Names that could step out of the root, or that the file system would read differently from the
// text checked here: "..", backslashes, and control bytes (a NUL would cut the name short).
bool unsafe_asset_name(std::string_view name) {
    if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos) return true;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

HttpResponse RegistryService::serve_static_web_asset(std::string_view path) const {
    if (config.web_root.empty()) return Detail::api_error(ApiError::NotFound, "web UI root not configured");
    std::string_view name = path;
    if (name.empty() || name == "/")
        name = "index.html";
    else if (name.front() == '/')
        name.remove_prefix(1);
    if (unsafe_asset_name(name)) return Detail::api_error(ApiError::Forbidden, "invalid static asset path");

    // A name that is still absolute ("//x") stays absolute and is refused unless it lies in the root.
    const auto resolved = Platform::resolve_confined_path(config.web_root, std::filesystem::path(name));
    if (!resolved) return Detail::api_error(ApiError::Forbidden, "path escape rejected");

    // Only regular files are served (a FIFO or a device would hold the handler), straight from the file.
    auto file = Detail::open_file_body(*resolved, kMaxAssetBytes);
    if (!file) return Detail::api_error(ApiError::NotFound, "asset not found");

    HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.headers.emplace("Content-Type", std::string(content_type_for(*resolved)));
    response.file_body = std::move(*file);
    return response;
}

}  // namespace Zarn::Build::Registry
