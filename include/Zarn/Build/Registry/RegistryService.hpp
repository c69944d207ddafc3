// RegistryService: the package registry behind the JSON API, its data directory and its HTTP server.
//
//   auto service = ZARN_TRY(RegistryService::open(std::move(config)));
//   ZARN_TRY(service->start_http());
//   ... wait for a stop signal ...
//   service->stop_http();
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Build/Registry/HttpServer.hpp"
#include "Zarn/Build/Registry/RegistryRecords.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry {

struct RegistryConfig {
    std::filesystem::path data_dir;
    std::filesystem::path web_root;
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;
    std::uint64_t max_body_bytes = 33554432;          // 32 MiB
    std::uint64_t storage_quota_bytes = 2147483648;   // 2 GiB
    std::string admin_username = "admin";
    std::string admin_password;                       // only used to initialise a new data directory
};

// All tables are guarded by `mutex`; members whose names end in "_locked" require the caller to hold it.
class RegistryService {
public:
    // The authenticated caller of one request; never stored.
    struct Principal {
        std::string username;
        Role role = Role::Reader;
        SortedSet scopes;
        bool via_session = false;
        std::string csrf_token;
    };

    explicit RegistryService(RegistryConfig config);
    RegistryService(const RegistryService&) = delete;
    RegistryService& operator=(const RegistryService&) = delete;

    // Creates the data directories, then loads the metadata document or initialises a new one.
    [[nodiscard]] static Result::Result<std::unique_ptr<RegistryService>> open(RegistryConfig config);

    [[nodiscard]] Result::Result<void> start_http();
    void stop_http();
    [[nodiscard]] std::uint16_t bound_port() const noexcept { return http_server.bound_port(); }

    // cas/blobs/<first two characters>/<digest>; computes the path only.
    [[nodiscard]] std::filesystem::path blob_path(std::string_view digest) const;

    // The single request handler that the HTTP server calls.
    [[nodiscard]] HttpResponse handle_request(const HttpRequest& request);

    // Renders the persisted tables and replaces "metadata.v1.json" atomically under "registry.lock".
    [[nodiscard]] Result::Result<void> save_locked();
    // Replaces users, tokens, packages and audits from "metadata.v1.json".
    [[nodiscard]] Result::Result<void> load_locked();
    // The document that save_locked writes; throws std::invalid_argument on text that is not UTF-8.
    [[nodiscard]] std::string render_metadata_locked() const;
    // The one writer of the audit log: stamps, redacts the detail and keeps at most 2000 entries.
    void append_audit_locked(std::string actor, std::string action, std::string target, std::string outcome,
                             std::string detail);

    RegistryConfig config;
    std::filesystem::path cas_blobs_dir;
    std::filesystem::path action_blobs_dir;
    std::filesystem::path action_records_dir;
    std::filesystem::path metadata_path;
    std::filesystem::path lock_path;
    std::mutex mutex;
    // Largest metadata document read or written; lowered only by tests.
    std::uint64_t metadata_limit_bytes = 67108864;

    MapBy<UserRecord> users;
    MapBy<ApiTokenRecord> tokens;
    MapBy<SessionRecord> sessions;
    MapBy<PackageMeta> packages;
    MapBy<WorkerRecord> workers;
    MapBy<ActionLeaseRecord> leases;
    std::deque<std::string> pending_actions;
    std::uint64_t worker_sequence = 0;
    std::deque<AuditEntry> audits;

private:
    // Held for the service's life: one process per data directory.
    System::OwnedFd data_dir_lock_;
    // Declared last so that it stops, and joins its thread, before any table is destroyed.
    HttpServer http_server;
};

// Whole seconds since the Unix epoch from the system clock, as every registry record keeps time.
[[nodiscard]] std::int64_t now_epoch_seconds();

}  // namespace Zarn::Build::Registry
