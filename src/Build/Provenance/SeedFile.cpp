// Signing-seed files: creating one by replacement and reading one back without keeping the secret.
#include "Build/Provenance/SeedFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "Build/Provenance/ProvenanceError.hpp"
#include "Build/Provenance/SecretWipeGuard.hpp"
#include "Build/Provenance/SeedText.hpp"
#include "Build/Provenance/SigningBackend.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Provenance/SigningSeed.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "Zarn/System/FileSystemDetail.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Provenance {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 512;
constexpr mode_t kSeedMode = 0600;

// "<what> '<path>' (errno=N: text)" with the code mapped from the errno.
Result::Error system_failure(std::string_view what, const fs::path& path, int error_number) {
    return System::errno_error(fmt::format("{} '{}'", what, path.native()), error_number);
}

// Nothing but a regular file (or nothing at all) may be replaced: a link is never followed or
// replaced, a directory never removed. Gives 0 or the errno to report.
int refusal_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return 0;
}

// Puts `text` at `path` through a new 0600 sibling that is synced, renamed over the path and
// followed by a sync of the directory.
Result::Result<void> replace_seed_file(const fs::path& path, std::string_view text) {
    if (const int refused = refusal_at(path); refused != 0) {
        return Result::failure(system_failure("cannot create signing seed", path, refused));
    }
    const std::string file_name = path.filename().native();
    if (file_name.empty()) return Result::failure(system_failure("cannot create signing seed", path, ENOENT));
    const fs::path parent = FileSystem::detail::parent_or_dot(path);
    System::OwnedFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Result::failure(system_failure("cannot create signing seed", path, errno));

    System::OwnedFd fd;
    auto temp_name =
        FileSystem::detail::create_under_unique_name(file_name, "zarn_seed_", [&](const std::string& name) {
            const int created =
                ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSeedMode);
            if (created < 0) return errno;
            fd = System::OwnedFd(created);
            return 0;
        });
    if (!temp_name) return Result::failure(system_failure("cannot create signing seed", path, temp_name.error()));
    FileSystem::detail::TemporaryEntry temp(dir.get(), std::move(*temp_name));

    // The creation mode was narrowed by the umask; the seed must end readable by its owner.
    if (::fchmod(fd.get(), kSeedMode) != 0) {
        return Result::failure(system_failure("cannot restrict signing seed", path, errno));
    }
    const std::span<const std::byte> bytes = std::as_bytes(std::span(text));
    if (const int error_number = FileSystem::detail::write_all_eintr(fd.get(), bytes); error_number != 0) {
        return Result::failure(system_failure("cannot write signing seed", path, error_number));
    }
    if (const int error_number = FileSystem::detail::fsync_eintr(fd.get()); error_number != 0) {
        return Result::failure(system_failure("cannot write signing seed", path, error_number));
    }
    ZARN_TRY(fd.close());
    if (::renameat(dir.get(), temp.name().c_str(), dir.get(), file_name.c_str()) != 0) {
        return Result::failure(system_failure("cannot write signing seed", path, errno));
    }
    temp.mark_renamed();
    if (auto synced = Platform::fsync_directory(parent); !synced) {
        return Result::failure(system_failure("cannot write signing seed", path, synced.error().system_error.value()));
    }
    return {};
}

}  // namespace

Result::Result<void> generate_signing_seed(const fs::path& path) {
    ZARN_TRY(Detail::require_signing_backend());
    const auto key = ZARN_TRY(Crypto::Ed25519PrivateKey::generate());
    const auto seed = ZARN_TRY(key.export_raw_seed());

    // Reserved up front so that appending never leaves an unwiped copy in a released buffer.
    std::string text;
    text.reserve(Detail::kSeedHexChars + 1);
    const Detail::SecretWipeGuard text_guard(text);
    {
        std::string hex = Encoding::Hex::encode(seed.bytes());
        const Detail::SecretWipeGuard hex_guard(hex);
        text.append(hex);
    }
    text.push_back('\n');
    return replace_seed_file(path, text);
}

namespace Detail {

Result::Result<Crypto::Ed25519Seed> read_seed(const fs::path& path) {
    // Non-blocking, so that a FIFO at the path cannot stall the open before the regular-file check.
    System::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Result::failure(system_failure("cannot open signing seed", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Result::failure(system_failure("cannot stat signing seed", path, errno));
    if (!S_ISREG(st.st_mode)) {
        return Result::failure(make_error(Result::ErrorKind::InvalidArgument,
                                          fmt::format("signing seed '{}' is not a regular file", path.native())));
    }

    // Read straight into reserved room: the text never moves, so the guard wipes the only copy.
    std::string text;
    text.reserve(kSeedFileLimit + kReadChunk);
    const SecretWipeGuard text_guard(text);
    while (true) {
        const std::size_t used = text.size();
        text.resize(used + kReadChunk);
        const ssize_t got = ::read(fd.get(), text.data() + used, kReadChunk);
        if (got < 0) {
            const int error_number = errno;
            text.resize(used);
            if (error_number == EINTR) continue;
            return Result::failure(system_failure("cannot read signing seed", path, error_number));
        }
        text.resize(used + static_cast<std::size_t>(got));
        if (got == 0) break;
        if (text.size() > kSeedFileLimit) {
            return Result::failure(
                make_error(Result::ErrorKind::InvalidArgument,
                           fmt::format("signing seed '{}' exceeds {} bytes", path.native(), kSeedFileLimit)));
        }
    }
    return seed_from_text(text);
}

}  // namespace Detail

}  // namespace Zarn::Build::Provenance
