// RegistryService lifecycle: opening the data directory, starting and stopping the HTTP server.
#include "Zarn/Build/Registry/RegistryService.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include <system_error>

#include "Registry/AuditCatchUp.hpp"
#include "Registry/Credentials.hpp"
#include "Registry/DataDirectory.hpp"
#include "Registry/DiskRoom.hpp"
#include "Registry/HeadSnapshot.hpp"
#include "Registry/LeftoverSweep.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/System/SystemError.hpp"

#include <fmt/format.h>

namespace Zarn::Build::Registry {

namespace {

constexpr std::uint64_t kMaxHeaderBytes = 65536;
// Only the registry reads the key that signs device cookies.
constexpr std::uint32_t kDeviceKeyMode = 0600;

// Two registries writing one data directory would overwrite each other's document.
Result::Result<System::OwnedFd> lock_data_directory(const std::filesystem::path& data_dir) {
    System::OwnedFd directory(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        const int error_number = errno;
        return Result::failure(System::errno_error(
            fmt::format("RegistryService::open: cannot open data directory '{}'", data_dir.native()), error_number));
    }
    if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error_number = errno;
        if (error_number == EWOULDBLOCK) {
            return Result::failure(System::make_system_error(
                System::SystemErrorCode::Busy,
                fmt::format("RegistryService::open: data directory '{}' is in use by another process, which "
                            "holds its lock (taken on the directory itself, not on a file in it)",
                            data_dir.native())));
        }
        return Result::failure(System::errno_error(
            fmt::format("RegistryService::open: cannot lock data directory '{}'", data_dir.native()), error_number));
    }
    return directory;
}

// A start retries this often when its data directory is replaced while it takes the lock.
constexpr int kLockAttempts = 3;

Result::Error replaced_while_starting(const std::filesystem::path& data_dir) {
    return System::make_system_error(
        System::SystemErrorCode::Busy,
        fmt::format("RegistryService::open: data directory '{}' was moved, removed or replaced while this start "
                    "took it (another process works on it): start again",
                    data_dir.native()));
}

// The lock of the directory that the data directory's path names once locked. Another process may
// remove or replace the directory between its making (or finding) and its lock, and a lock on a
// directory that the path no longer names would let two registries serve one path: the start begins
// again, making the directory again when it is gone, and is refused after kLockAttempts.
Result::Result<System::OwnedFd> lock_named_data_directory(const RegistryService& service,
                                                          Detail::StartFootprint& footprint) {
    const std::filesystem::path& data_dir = service.config.data_dir;
    for (int attempt = 1;; ++attempt) {
        auto lock = lock_data_directory(data_dir);
        if (lock) {
            const auto locked = Detail::identity_of(lock->get());
            if (locked && Detail::names_directory(data_dir, *locked)) return lock;
        } else if (lock.error().system_error.value() != ENOENT) {
            return Result::failure(std::move(lock).error());
        }
        if (attempt == kLockAttempts) return Result::failure(replaced_while_starting(data_dir));
        lock = System::OwnedFd();  // released before the directory is made again
        footprint.add(ZARN_TRY(Detail::make_data_directory(service)));
    }
}

// Loads the metadata document of the locked directory: true when one was there, false when its name is
// certainly free (a new registry). Anything present, a dangling link included, must load, so that
// nothing already there is ever overwritten.
Result::Result<bool> load_existing_document_locked(RegistryService& service) {
    struct stat status {};
    if (::fstatat(service.data_directory_fd(), service.metadata_path.filename().c_str(), &status,
                  AT_SYMLINK_NOFOLLOW) == 0) {
        if (auto loaded = service.load_locked(); !loaded) {
            return Result::failure(Result::Error(
                fmt::format("RegistryService::open: cannot load metadata document '{}' (it is left as it is)",
                            service.metadata_path.native()),
                std::move(loaded).error()));
        }
        return true;
    }
    if (const int error_number = errno; error_number != ENOENT) {
        return Result::failure(System::errno_error(
            fmt::format("RegistryService::open: cannot inspect '{}'", service.metadata_path.native()), error_number));
    }
    return false;
}

// A new data directory: the bootstrap administrator (when a password was given) and a first save.
Result::Result<void> initialise_locked(RegistryService& service) {
    const RegistryConfig& settings = service.config;
    if (!settings.admin_password.empty()) {
        // Made like any user, so its name must be one that the routes can name.
        if (!Detail::valid_user_name(settings.admin_username)) {
            return Result::failure(System::make_system_error(
                System::SystemErrorCode::InvalidArgument,
                fmt::format("RegistryService::open: cannot make the first administrator '{}': {}",
                            Util::safe_utf8(settings.admin_username, Detail::kMaxNameBytes), Detail::kUserNameRule)));
        }
        UserRecord admin;
        admin.username = settings.admin_username;
        admin.role = Role::Admin;
        admin.salt = Detail::random_hex(16);
        admin.password_hash = ZARN_TRY(Detail::derive_password_hash(admin.salt, settings.admin_password));
        service.users.insert_or_assign(settings.admin_username, std::move(admin));
    }
    return service.save_locked();
}

// What this registry finds in its data directory it answers as stored: a release whose document a
// crash caught before its flush, a cache object whose flush failed. A flush of the file system before
// the start makes anything makes that true (of the nearest directory that exists, when the data
// directory does not yet), and one before serving covers what the start itself made (through the
// locked directory). When it fails, what the disk holds is unknown, and serving would promise more
// than it can keep.
Result::Result<void> require_flushed(const std::filesystem::path& data_dir, Result::Result<void> synced) {
    if (!synced) {
        return Result::failure(Result::Error(
            fmt::format("RegistryService::open: cannot flush data directory '{}' to disk; what it holds might not "
                        "survive a crash, so the registry does not serve it",
                        data_dir.native()),
            std::move(synced).error()));
    }
    return {};
}

// The key that signs device cookies, kept in the data directory so that a device stays proven for
// its account across restarts. One missing, or not of a key's form (a start cut short while writing
// it), is made anew: the start's flush that follows covers it. Where it can be neither read nor
// made, this run signs with a key of its own: the key only orders logins, and a start is never
// refused for it. It is never logged or shown.
std::string device_key_locked(const RegistryService& service) {
    const int locked = service.data_directory_fd();
    const std::filesystem::path& path = service.device_key_path;
    const FileSystem::ReadFileOptions bounded{.max_bytes = LoginTrustLimits::kKeyHexDigits + 1};
    if (auto kept = FileSystem::read_file_bounded_at(locked, path, bounded)) {
        std::string_view text = *kept;
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (LoginTrust::is_key(text)) return std::string(text);
    }
    std::string key = LoginTrust::random_key();
    if (auto kept = Platform::atomic_write_file_at(locked, path, key + "\n", false, kDeviceKeyMode); !kept) {
        Log::log(Log::Level::Warning, "Registry",
                 "RegistryService::open: cannot keep the key of device cookies in '{}', so the cookies this run "
                 "sets prove nothing after a restart: {}",
                 path.native(), Result::format_chain(kept.error()));
    }
    return key;
}

}  // namespace

RegistryService::RegistryService(RegistryConfig configuration)
    : config(std::move(configuration)),
      cas_blobs_dir(config.data_dir / "cas" / "blobs"),
      action_blobs_dir(config.data_dir / "action-cache" / "blobs"),
      action_records_dir(config.data_dir / "action-cache" / "actions"),
      metadata_path(config.data_dir / "metadata.v1.json"),
      lock_path(config.data_dir / "registry.lock"),
      device_key_path(config.data_dir / "device-cookie.key"),
      audit_trail(config.data_dir / "audit.jsonl"),
      head_snapshot_(std::make_unique<Detail::PublishedSnapshot>()) {}

RegistryService::~RegistryService() = default;

Result::Result<std::unique_ptr<RegistryService>> RegistryService::open(RegistryConfig config) {
    return open_with(std::move(config), std::nullopt);
}

Result::Result<std::unique_ptr<RegistryService>> RegistryService::open(RegistryConfig config, HttpListener listener) {
    return open_with(std::move(config), std::move(listener));
}

Result::Result<std::unique_ptr<RegistryService>> RegistryService::open_with(
    RegistryConfig config, std::optional<HttpListener> listener, std::unique_ptr<Detail::StartFootprint>* made,
    FirstDocument first) {
    auto service = std::make_unique<RegistryService>(std::move(config));
    std::lock_guard hold(service->mutex);
    // Every condition of a start is met before anything is made, so that a refused start leaves the
    // data directory as it found it: its checks, the flush of what it holds, the lock, and the document
    // when there is one. A start refused after that removes what it made, and only that.
    ZARN_TRY(Detail::check_data_directory(*service));
    const std::filesystem::path& data_dir = service->config.data_dir;
    ZARN_TRY(require_flushed(data_dir, Platform::sync_file_system(Detail::nearest_existing_directory(data_dir))));
    // Declared after the service, so that a refused start removes what it made while the lock is held.
    auto footprint =
        std::make_unique<Detail::StartFootprint>(*service, ZARN_TRY(Detail::make_data_directory(*service)));
    service->data_dir_lock_ = ZARN_TRY(lock_named_data_directory(*service, *footprint));
    footprint->hold(service->data_dir_lock_);
    // From here on everything is read and made through the locked directory, never by its path: a
    // directory that another process puts at the path meanwhile gets nothing, and the check below
    // refuses the start.
    const int locked = service->data_directory_fd();
    service->audit_trail.use_directory(locked);
    const bool loaded = ZARN_TRY(load_existing_document_locked(*service));
    if (service->kept_damaged_document_made) footprint->add_entry(service->kept_damaged_document);
    ZARN_TRY(Detail::create_data_directories(*service, locked));
    // Where a serving start's server keeps request bodies.
    if (listener) {
        if (auto spool = Detail::make_body_spool_directory(data_dir, locked); !spool) {
            return Result::failure(
                Result::Error("RegistryService::open: cannot create data directories", std::move(spool).error()));
        }
        service->login_trust.use_key(device_key_locked(*service));
    }
    if (!loaded && first == FirstDocument::Write) ZARN_TRY(initialise_locked(*service));
    // A crash between a save and its trail line leaves saved entries that the trail lacks; and a new
    // document beside a kept trail numbers its entries after the trail's. Reading changes nothing; a
    // trail whose last number cannot be read refuses the start rather than number an entry twice.
    const Detail::TrailCatchUp catch_up = ZARN_TRY(service->plan_audit_catch_up_locked());
    // Covers what the start itself made (the new directory's entry in its parent, say).
    ZARN_TRY(require_flushed(data_dir, Platform::sync_file_system(locked, data_dir)));
    // What was made went into the locked directory: one moved away meanwhile is not the one served. The
    // stores and upload staging are used by path while serving, so the path must name it from here on.
    if (!footprint->path_names_held()) return Result::failure(replaced_while_starting(data_dir));
    service->publish_head_snapshot_locked();  // before any request can ask the head check
    // The last step that can fail: requests wait for the service's mutex until the start is done.
    if (listener) {
        if (auto started = service->start_http(std::move(*listener)); !started) {
            return Result::failure(
                Result::Error("RegistryService::open: cannot start the HTTP server", std::move(started).error()));
        }
    }
    if (made != nullptr) {
        *made = std::move(footprint);
    } else {
        footprint->keep();
    }
    service->created_new_directory = !loaded;
    // Nothing refuses the start from here on, so only now does it change what it found. Only a running
    // registry has temporary files and staging directories, and this one holds the lock. The removals
    // need no flush: a crash that brings one back leaves it to the next start's sweep.
    service->removed_leftovers = Detail::sweep_leftovers(*service);
    for (const std::filesystem::path& removed : service->removed_leftovers) {
        Log::log(Log::Level::Info, "Registry", "RegistryService::open: removed '{}' left by an interrupted run",
                 removed.native());
    }
    // The trail flushes its own lines; one it cannot write waits for the next request, as while serving.
    service->catch_up_audit_trail_locked(catch_up);
    return service;
}

Result::Result<void> RegistryService::start_http() {
    http_server.stop();  // a running server's own address must be free for the new listener
    return start_http(ZARN_TRY(bind_http_listener(config.bind_address, config.port)));
}

Result::Result<void> RegistryService::start_http(HttpListener listener) {
    HttpServerOptions options;
    options.bind_address = config.bind_address;
    options.port = config.port;
    options.max_header_bytes = kMaxHeaderBytes;
    options.max_body_bytes = config.max_body_bytes;
    // The program raises its descriptor limit at start; the connection table follows what it got.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        options.max_connections = connection_slots_for(files.rlim_cur);
    }
    // Only a caller the head check knows, on a route that takes a body, gets body storage.
    options.head_check = [this](const HttpRequest& head) { return head_verdict(head); };
    // A password check is per account: logins for one account from many addresses share its turns,
    // and those from a device or address that logged in to it lately have a lane of their own.
    options.costly_account = [this](const HttpRequest& login) {
        const std::string address =
            config.trusted_proxies.client_address(login.peer_address, login.header("x-forwarded-for"));
        return Detail::login_claim(login, address, login_trust, now_epoch_seconds());
    };
    // Bodies wait for the handler on disk, beside the upload staging, not in memory.
    options.body_spool_directory_fd = ZARN_TRY(Detail::make_body_spool_directory(config.data_dir, data_directory_fd()));
    options.body_spool_directory = Detail::body_spool_directory(config.data_dir);
    disk_room =
        ZARN_TRY(Detail::DiskRoom::of(options.body_spool_directory_fd.get(), options.body_storage_reserve_bytes));
    options.disk_room = disk_room;
    return http_server.start(std::move(listener), std::move(options),
                             [this](const HttpRequest& request) { return handle_request(request); });
}

void RegistryService::stop_http() { http_server.stop(); }

std::vector<std::string> RegistryService::permission_warnings() const {
    struct Checked {
        const std::filesystem::path* path;
        std::string_view what;
        std::string_view exposed;  // what other local users may read
    };
    constexpr std::string_view kDigests = "password and token digests";
    const Checked checked[] = {
        {.path = &config.data_dir, .what = "data directory", .exposed = kDigests},
        {.path = &metadata_path, .what = "metadata document", .exposed = kDigests},
        // Whoever reads the key can make the cookie that lets a device's logins to an account go first.
        {.path = &device_key_path, .what = "device cookie key", .exposed = "the key that signs device cookies"},
    };
    std::vector<std::string> warnings;
    for (const Checked& file : checked) {
        struct stat status {};
        if (::stat(file.path->c_str(), &status) != 0 || (status.st_mode & 077) == 0) continue;
        warnings.push_back(
            fmt::format("{} '{}' has mode {:04o}: other local users may read {}; restrict it to its "
                        "owner (chmod go-rwx)",
                        file.what, file.path->native(), status.st_mode & 07777, file.exposed));
    }
    return warnings;
}

std::filesystem::path RegistryService::blob_path(std::string_view digest) const {
    if (digest.size() < 2) return cas_blobs_dir / digest;
    return cas_blobs_dir / digest.substr(0, 2) / digest;
}

}  // namespace Zarn::Build::Registry
