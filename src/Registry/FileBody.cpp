// Response bodies served straight from files.
#include "Registry/FileBody.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace Zarn::Build::Registry::Detail {

std::optional<HttpFileBody> open_file_body(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = std::make_shared<System::OwnedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat metadata {};
    if (!*file || ::fstat(file->get(), &metadata) != 0 || !S_ISREG(metadata.st_mode) || metadata.st_size < 0 ||
        static_cast<std::uint64_t>(metadata.st_size) > max_bytes) {
        return std::nullopt;
    }
    return HttpFileBody{.file = std::move(file), .offset = 0, .length = static_cast<std::uint64_t>(metadata.st_size)};
}

}  // namespace Zarn::Build::Registry::Detail
