// RegistryService: the package registry behind the JSON API, its data directory and its HTTP server.
//
//   auto listener = ZARN_TRY(bind_http_listener(config.bind_address, config.port));
//   auto service = ZARN_TRY(RegistryService::open(std::move(config), std::move(listener)));
//   ... wait for a stop signal ...
//   service->stop_http();
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Registry/ActionQueue.hpp"
#include "Zarn/Build/Registry/AuditTrail.hpp"
#include "Zarn/Build/Registry/HttpMessage.hpp"
#include "Zarn/Build/Registry/HttpServer.hpp"
#include "Zarn/Build/Registry/LoginThrottle.hpp"
#include "Zarn/Build/Registry/LoginTrust.hpp"
#include "Zarn/Build/Registry/PackageTable.hpp"
#include "Zarn/Build/Registry/QueueListings.hpp"
#include "Zarn/Build/Registry/RegistryRecords.hpp"
#include "Zarn/Build/Registry/SessionTable.hpp"
#include "Zarn/Build/Registry/TokenTable.hpp"
#include "Zarn/Build/Registry/TrackedMap.hpp"
#include "Zarn/Build/Registry/TrustedProxies.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/System/OwnedFd.hpp"

namespace Zarn::Build::Registry {

namespace Detail {
class PublishedSnapshot;
struct HeadSnapshot;
struct TokenStanding;
struct SessionStanding;
class StartFootprint;
struct TrailCatchUp;
}  // namespace Detail

struct RegistryConfig {
    std::filesystem::path data_dir;
    std::filesystem::path web_root;
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;
    std::uint64_t max_body_bytes = 33554432;         // 32 MiB
    std::uint64_t storage_quota_bytes = 2147483648;  // 2 GiB
    std::string admin_username = "admin";
    std::string admin_password;  // only used to initialise a new data directory
    // Proxies whose "X-Forwarded-For" names the client that the login throttle counts.
    TrustedProxies trusted_proxies;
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

    // One API request as the routes see it: the request, its path segments (the non-empty pieces
    // between slashes, views into `http.path`) and the authenticated caller, empty when anonymous.
    struct ApiRequest {
        const HttpRequest& http;
        std::vector<std::string_view> segments;
        std::optional<Principal> caller;
    };
    // Every route has this shape; the route table of the request frame names one per method and path.
    using Route = HttpResponse (RegistryService::*)(const ApiRequest&);

    explicit RegistryService(RegistryConfig config);
    ~RegistryService();
    RegistryService(const RegistryService&) = delete;
    RegistryService& operator=(const RegistryService&) = delete;

    // Checks the data directory, takes its lock (on the directory that its path names once locked: a
    // directory removed or replaced meanwhile is made or locked again, at most three times) and loads the
    // metadata document when there is one, all before it makes anything; then creates the data
    // directories, initialises a new document when there was none, and flushes the data
    // directory's file system, everything from the lock on through the directory locked (see
    // data_directory_fd). Only then, when nothing can refuse the start any more, does it change what
    // it found: it removes what an interrupted process left there (removed_leftovers) and appends to the
    // audit trail what such a process left unwritten (caught_up_audit_entries). A refused start removes
    // what it made, and only that.
    [[nodiscard]] static Result::Result<std::unique_ptr<RegistryService>> open(RegistryConfig config);
    // The same, and serving `listener` (bound before, so that a start that cannot listen changes
    // nothing): "tmp/bodies" is made with the data directories, the server's threads start as the last
    // step that can refuse the start, and requests wait until the start is done.
    [[nodiscard]] static Result::Result<std::unique_ptr<RegistryService>> open(RegistryConfig config,
                                                                               HttpListener listener);

    // Binds the configured address and port, then serves them.
    [[nodiscard]] Result::Result<void> start_http();
    // Serves a listener that the program bound before opening the service (so that a start that
    // cannot listen changes nothing in the data directory). Request bodies over 64 KiB wait for the
    // handler in "tmp/bodies" of the data directory, made here when missing.
    [[nodiscard]] Result::Result<void> start_http(HttpListener listener);
    void stop_http();
    // One line for each of the data directory, the metadata document and the device cookie key whose
    // mode lets anyone but the owner in (a directory made before it was created private, a file copied
    // in from elsewhere, say); empty when all three are private.
    [[nodiscard]] std::vector<std::string> permission_warnings() const;
    [[nodiscard]] std::uint16_t bound_port() const noexcept { return http_server.bound_port(); }

    // cas/blobs/<first two characters>/<digest>; computes the path only.
    [[nodiscard]] std::filesystem::path blob_path(std::string_view digest) const;

    // The request handler that the HTTP server calls: on its handler thread, and for the requests that
    // head_verdict calls costly (logins) also on its worker threads, at the same time.
    [[nodiscard]] HttpResponse handle_request(const HttpRequest& request);
    // What the head of a request decides before its body is read, for the server's head check. Reads
    // only the published snapshot, never the tables, so the I/O thread may ask it. A request whose answer
    // does not depend on its body is answered here, exactly as handle_request would answer it, and its
    // body is never stored: every non-GET request for a static file, OPTIONS, health, a login from
    // another origin, and every API request that authentication or the request frame refuses before a
    // route reads the body (a failing credential, a caller missing where one is needed, a malformed key
    // or package name, an owner change of a missing package, an unknown path). A login reads its body
    // within kSmallBodyBytes and is costly (a password derivation). Only a caller whose credential the
    // snapshot knows, on a route that takes a body, gets body storage (within kJsonBodyBytes unless
    // the route takes an upload: a release, a binary variant, a CAS entry or a batch of actions to
    // queue); every other request is read
    // within kSmallBodyBytes, since its answer never looks at the body. A snapshot older than the
    // tables may let a request through that the handler then refuses; it never refuses one that the
    // handler would take.
    [[nodiscard]] HeadVerdict head_verdict(const HttpRequest& head) const;
    // Authenticates the API request and runs the route that the request frame finds for it.
    [[nodiscard]] HttpResponse dispatch_locked(ApiRequest& api);
    static constexpr std::uint64_t kSmallBodyBytes = 4096;
    // The longest body of a route that reads JSON (a token, a user, a lease, a result record):
    // such a caller is granted no more, whatever the body limit lets an upload have.
    static constexpr std::uint64_t kJsonBodyBytes = 1048576;
    // Publishes what head_verdict knows from the tables. Every locked section that may change them
    // publishes as it ends (Detail::LockedChange); a test that changes the tables directly calls it.
    // Only the entries that the tables noted as changed are brought up to date, the rest is shared
    // with the snapshot before; when nothing changed, nothing is published.
    void publish_head_snapshot_locked();
    // The snapshot published last; an empty one before the first.
    [[nodiscard]] std::shared_ptr<const Detail::HeadSnapshot> head_snapshot() const;
    // The same for the end of a locked section: a snapshot that cannot be built (no memory) is logged,
    // and the previous one stays.
    void republish_head_snapshot_locked() noexcept;

    // Resolves the caller from the bearer token or else the session cookie. A refused credential sets
    // `error` (the 401 message) and returns no principal; no credential at all leaves `error` empty.
    // A session's read that names another CSRF token is refused too (Detail::replaced_session_refusal).
    // A failing hash is an error result (answered 500), never a match.
    [[nodiscard]] Result::Result<std::optional<Principal>> authenticate_locked(const HttpRequest& request,
                                                                               std::string& error);
    // How a stored token or session stands for authentication: its flags and its user's.
    [[nodiscard]] Detail::TokenStanding token_standing_locked(const ApiTokenRecord& token) const;
    [[nodiscard]] Detail::SessionStanding session_standing_locked(const SessionRecord& session) const;
    // Creates a user outside any request and saves; takes the mutex itself. A save that leaves the previous
    // document removes the user and fails; one whose document is in place but unflushed keeps it (see
    // keep_unconfirmed_locked).
    [[nodiscard]] Result::Result<void> create_user(std::string username, std::string password, Role role);
    // Mints a token outside any request and saves; takes the mutex itself. Returns the token text,
    // which exists nowhere else. A save that leaves the previous document removes the token and fails;
    // one whose document is in place but unflushed keeps it and returns its text.
    [[nodiscard]] Result::Result<std::string> create_token(std::string username, std::string label, SortedSet scopes,
                                                           std::int64_t expires_epoch);

    // What a committed save left on disk.
    enum class SaveOutcome : std::uint8_t {
        Saved,     // the new document is in place and flushed
        NotSaved,  // the previous document stays: the change lives in memory only
        // The new document is in place, so a restart loads it, but its directory could not be flushed:
        // a crash of the machine may still bring back the previous one.
        Unconfirmed,
    };
    struct CommittedSave {
        SaveOutcome outcome = SaveOutcome::Saved;
        std::optional<Result::Error> error;  // set unless saved
    };
    // Committed save of a change whose audit entry was appended last. A route undoes its change when
    // the outcome is NotSaved (and then withdraws the entry), unless the change only takes access away
    // (a yank, a revocation, an owner removed, a user replaced with no higher role, a package made
    // private), which must not wait for the disk; every other outcome leaves the change in force, since
    // the disk may hold it. A change left in force is answered by answer_kept_change_locked.
    [[nodiscard]] CommittedSave commit_save_locked();
    // The answer to a change that stays in force after a committed save: `success` when it was saved.
    // Otherwise the change's audit entry (the last one) is restated with the outcome "in_force_unsaved"
    // or "in_force_unconfirmed" (saved again, best effort, so that the document in place holds the
    // restated entry), and the answer is 500 "metadata_commit_failed" or "metadata_commit_unknown",
    // followed by the members of `success`. An unconfirmed save is never answered as a success: a
    // second flush that succeeds proves nothing of the first one's data. The restated entry keeps its
    // number; when the save restating it leaves the previous document, the entry keeps the outcome
    // of the document in place, so that the window, the trail and a restart agree.
    [[nodiscard]] HttpResponse answer_kept_change_locked(const CommittedSave& save, HttpResponse success);
    // For a change made outside the API (`what`: "user", "token"): an Unconfirmed save counts as done,
    // since the change is in force and in the document, and the next save or start flushes it; its
    // entry is restated "in_force_unconfirmed" and a warning logged. Other outcomes change nothing.
    void keep_unconfirmed_locked(const CommittedSave& save, std::string_view what);
    // Committed save of a yank flag just set (its audit entry appended last): a yank stays in force
    // whatever the save did, an unyank that was not saved is undone (the flag back to `previous`, the
    // entry withdrawn, 500 "metadata_commit_failed").
    [[nodiscard]] HttpResponse commit_yank_locked(bool& yanked, bool previous, HttpResponse success);
    // Best-effort save: a failure is logged and otherwise ignored; the next save writes the change.
    void best_effort_save_locked();

    // Non-API GET and HEAD requests; takes no lock.
    [[nodiscard]] HttpResponse serve_static_web_asset(std::string_view path) const;

    // The routes, one per method and path shape, dispatched by the route table of the request frame
    // after the group checks (and, for every method but GET, the CSRF check of session callers).
    // Session and account routes.
    // Takes the mutex itself, and releases it while the password is derived: logins run on the server's
    // worker threads beside the handler, and a derivation must not hold up other requests.
    [[nodiscard]] HttpResponse route_login(const HttpRequest& request);
    [[nodiscard]] HttpResponse route_logout_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_me_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_token_list_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_token_create_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_token_revoke_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_user_list_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_user_upsert_locked(const ApiRequest& api);
    // Content-addressed store (the key, the caller and the method are checked by the frame).
    [[nodiscard]] HttpResponse route_cas_get_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_cas_put_locked(const ApiRequest& api);
    // Workers, queue and actions (the caller is checked by the frame).
    [[nodiscard]] HttpResponse route_worker_register_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_worker_list_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_worker_heartbeat_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_queue_list_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_queue_enqueue_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_queue_lease_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_action_lease_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_action_renew_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_action_result_locked(const ApiRequest& api);
    // Package catalogue (the package name is checked by the frame).
    [[nodiscard]] HttpResponse route_package_list_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_package_get_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_package_update_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_owner_list_locked(const ApiRequest& api);
    // Every method but GET on .../owners, and every method on .../owners/{user}.
    [[nodiscard]] HttpResponse route_owner_change_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_release_yank_locked(const ApiRequest& api);
    // Source releases, binary variants and downloads.
    [[nodiscard]] HttpResponse route_release_get_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_release_publish_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_release_download_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_binary_list_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_variant_get_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_variant_publish_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_variant_download_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_variant_yank_locked(const ApiRequest& api);
    // Administration (caller and admin privilege are checked by the frame).
    [[nodiscard]] HttpResponse route_audit_list_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_stats_locked(const ApiRequest& api);
    [[nodiscard]] HttpResponse route_storage_locked(const ApiRequest& api);

    // Administration: storage measure and quota.
    // Bytes held by the blob store: each distinct digest of a source release or a binary variant
    // once, its recorded size added (saturating at the 64-bit maximum).
    [[nodiscard]] std::uint64_t total_storage_bytes_locked() const;
    // 413 "quota_exceeded" when storing `upload_bytes` more would take the store past
    // `config.storage_quota_bytes`; nothing when the upload fits.
    [[nodiscard]] std::optional<HttpResponse> quota_refusal_locked(std::uint64_t upload_bytes) const;

    // Renders the persisted tables and replaces "metadata.v1.json" atomically under "registry.lock",
    // both in the data directory as locked (see data_directory_fd); an unopened service cannot save.
    [[nodiscard]] Result::Result<void> save_locked();
    // Replaces users, tokens, packages and audits from "metadata.v1.json" of the data directory as
    // locked; a service never opened (a restore's staging) reads it by its path. What the document
    // lacks or holds in the wrong type is skipped or defaulted (a flag to its safer value) and said
    // in warnings, what and how many; a release or variant whose digest is no SHA-256 is said too.
    // When anything was skipped or defaulted, the document as read is first kept beside it
    // (kept_damaged_document), durably, in the locked data directory, so that no save loses it. Refused,
    // changing nothing, when the document cannot be read, parsed or kept, when a flag's safer value
    // would leave no active administrator where the document had one, when a package, release or
    // variant could not be taken (its name would be freed), or when two records share one name.
    [[nodiscard]] Result::Result<void> load_locked();
    // The document that save_locked writes; throws std::invalid_argument on text that is not UTF-8.
    [[nodiscard]] std::string render_metadata_locked() const;
    // The one writer of the audit log: stamps and numbers the entry, redacts the detail, keeps at most 2000
    // entries in the window and stages the entry's line for the audit trail.
    void append_audit_locked(std::string actor, std::string action, std::string target, std::string outcome,
                             std::string detail);
    // Gives the entry appended last another outcome, keeping its number, in the window and in its staged
    // trail line: what its change's answer says when the save did not (surely) reach the disk.
    void restate_last_audit_locked(std::string outcome);
    // Takes back the entry appended last, from the window and from the trail's staged lines, when the
    // change it recorded is undone before the answer (a save that failed).
    void withdraw_last_audit_locked();
    // At start, after loading or creating the document: reads the trail's last lines, finds the window's
    // entries numbered after the trail's last line, which a run stopped between a save and its trail
    // write left unwritten, and numbers the next entry after the larger of the two (see
    // plan_trail_catch_up for entries saved before they were numbered). Changes nothing on disk. Fails,
    // naming the file and the line, when the trail's last entries cannot be read or one carries a
    // number that cannot be read (see read_audit_json): the start is refused rather than number an
    // entry twice. Torn lines are read past.
    [[nodiscard]] Result::Result<Detail::TrailCatchUp> plan_audit_catch_up_locked();
    // Appends the entries that `plan` found unwritten to the trail and counts them in
    // caught_up_audit_entries; a write that fails is logged, and the lines wait for the next flush.
    void catch_up_audit_trail_locked(const Detail::TrailCatchUp& plan);
    // Writes the staged trail lines; a failure is logged and the lines wait for the next
    // call. Runs before every API answer (and on the way out of a throwing route).
    void flush_audit_trail_locked() noexcept;

    // Build cache and backup: the action-cache stores, the worker queue's clock and the maintenance copies.
    // Copies the saved metadata document, the audit trail files and every release and binary-variant blob
    // into `destination` (blobs already there are kept); takes the mutex itself. Each blob is hashed as
    // it is copied: one that does not match its name stays out of the backup, said as a missing one is.
    // The backup holds `destination` through an exclusive lock on its "backup.lock" for its whole run:
    // while another backup or a restore holds it, it is refused at once (Busy). The backup is as private
    // as the data directory: `destination` and its store end with mode 0700 whatever the umask (narrowed
    // when an earlier backup left them open), the fan-out directories it makes are 0700, and the copies
    // are no more open than their originals. `destination` is kept apart from the data directory: the data
    // directory itself, a directory inside it or one that holds it (by the real directories, whatever the
    // path spells) is refused (InvalidArgument) before anything is made. Nothing at a name it reads or
    // writes is followed if a link or waited on if a FIFO: a data directory's blob that is no regular file
    // is left out as damaged, a kept copy that is none (a link, a directory, a FIFO) is replaced, and a
    // "backup.lock" that is none, or a directory at a name it writes at its top, refuses the backup.
    [[nodiscard]] Result::Result<void> backup_to(const std::filesystem::path& destination);
    // Loads a backup's document into fresh tables, imports its blobs whose names are their SHA-256
    // (checked as they are copied; a live blob that does not match its name, or anything else at its name
    // (a link, a directory, a FIFO), is replaced by the backup's good copy, one that does is left
    // untouched; a backup's entry that is no regular file is skipped, said), then swaps the tables in,
    // appends a "registry.restore" entry and saves. Every release or variant whose blob is then not good
    // in the data directory is named in a warning. A `source` that is the data directory, lies inside it
    // or holds it is refused, and so is one whose "backup.lock" or document is no regular file; nothing
    // there is followed if a link or waited on if a FIFO. A backup that a backup is writing (it holds the source's "backup.lock") is refused
    // at once (Busy); the restore holds that lock shared meanwhile. A failure leaves the live document,
    // tables and store as they were, but for damaged blobs replaced by good copies, which stay (the good
    // copy is all that their names can rightly hold). A save whose document is renamed into place but
    // whose directory could not be flushed leaves the restore in force (the next start loads it): the
    // outcome is then Unconfirmed with the cause, and the entry is restated "in_force_unconfirmed" (see
    // keep_unconfirmed_locked); otherwise Saved. The live audit trail keeps its lines and gains only that
    // entry: the backup's window comes in unnumbered, so no later start takes the backup's history into
    // this registry's trail. A backup whose document has no active administrator is refused (a
    // registry restored from it could never be administered again). Takes the mutex.
    [[nodiscard]] Result::Result<CommittedSave> restore_from(const std::filesystem::path& source);
    // What restore leaves: the registry open on its data directory (what its start repaired is in
    // removed_leftovers and caught_up_audit_entries) and the outcome of the restore's save.
    struct Restored {
        std::unique_ptr<RegistryService> service;
        CommittedSave save;
    };
    // Restores `source` into the data directory of `config`, a stopped registry's: reads and checks the
    // backup as restore_from does before the data directory is opened, then opens it and restores. A
    // new data directory gets no document before the restore's own, so a restore killed midway leaves
    // none (a start then makes a new registry, with the bootstrap administrator). A refused or failed
    // restore leaves the data directory as it was: a backup refused touches nothing, and what the start
    // made for the restore (a new data directory's stores and lock file) is removed again, as a refused
    // start removes it; a restore in force (saved or unconfirmed) keeps it.
    //
    //   const auto restored = ZARN_TRY(RegistryService::restore(std::move(config), backup_dir));
    //   if (restored.save.outcome == RegistryService::SaveOutcome::Unconfirmed) ... say so ...
    [[nodiscard]] static Result::Result<Restored> restore(RegistryConfig config, const std::filesystem::path& source);
    // action-cache/blobs/<first two>/<key> and action-cache/actions/<first two>/<key>.json.
    [[nodiscard]] std::filesystem::path action_blob_path(std::string_view key) const;
    [[nodiscard]] std::filesystem::path action_record_path(std::string_view key) const;
    // Drops every lease whose expiry has come (expires_epoch <= now).
    void purge_expired_leases_locked();
    // The current second for workers and leases: `cache_clock` when set (tests), else the system clock.
    [[nodiscard]] std::int64_t cache_now_locked() const;
    std::function<std::int64_t()> cache_clock;
    // The password derivation of a login when set (tests), else Detail::derive_password_hash; called
    // without the mutex.
    std::function<Result::Result<std::string>(std::string_view salt, std::string_view password)> login_derivation;

  private:
    // What a start does with a data directory that has no metadata document.
    enum class FirstDocument : std::uint8_t {
        Write,          // initialises a new registry and saves its document
        LeftToRestore,  // writes none: the restore that opened it saves the first
    };
    // open(), with the server of `listener` when given. When `made` is given, what the start made is
    // handed to it rather than kept: a caller whose operation may still fail after the start (a
    // restore) keeps it, or removes it by letting it go before the service.
    [[nodiscard]] static Result::Result<std::unique_ptr<RegistryService>> open_with(
        RegistryConfig config, std::optional<HttpListener> listener,
        std::unique_ptr<Detail::StartFootprint>* made = nullptr, FirstDocument first = FirstDocument::Write);
    // Held for the service's life: one process per data directory. Declared before the audit trail so
    // that it is released only after the trail has written its last lines at shutdown.
    System::OwnedFd data_dir_lock_;

  public:
    // The data directory as open() locked it (a descriptor of the directory itself; -1 before): the
    // document, "registry.lock", the audit trail, "tmp/bodies" and the start's sweep are reached through
    // it, so that a start whose path is meanwhile given to another directory writes only into the one
    // it holds, and is refused. The stores and upload staging are used by path while serving, once the
    // start has found that the path still names this directory.
    [[nodiscard]] int data_directory_fd() const noexcept { return data_dir_lock_.get(); }

    RegistryConfig config;
    std::filesystem::path cas_blobs_dir;
    std::filesystem::path action_blobs_dir;
    std::filesystem::path action_records_dir;
    std::filesystem::path metadata_path;
    std::filesystem::path lock_path;
    // The key that signs device cookies (mode 0600), made at the first start that serves.
    std::filesystem::path device_key_path;
    // Set by open() when it wrote a new metadata document rather than loading one.
    bool created_new_directory = false;
    // Where the last load of the live document kept it as read, because it skipped or defaulted part
    // of it ("metadata.v1.json.damaged-<UTC time>" beside it); empty when nothing was kept.
    std::filesystem::path kept_damaged_document;
    // Whether that load wrote the copy, rather than finding the one an earlier load kept of the same
    // document: a start refused after it removes only a copy it made.
    bool kept_damaged_document_made = false;
    // What open() removed of an interrupted process's temporary files and staging directories.
    std::vector<std::filesystem::path> removed_leftovers;
    // How many entries of the saved window open() appended to the audit trail (see catch_up_audit_trail_locked).
    std::size_t caught_up_audit_entries = 0;
    std::mutex mutex;
    // Largest metadata document read or written; lowered only by tests.
    static constexpr std::uint64_t kMetadataLimitBytes = 67108864;
    std::uint64_t metadata_limit_bytes = kMetadataLimitBytes;

    TrackedMap<UserRecord> users;
    TokenTable tokens;
    // Browser sessions, memory only, bounded per account and in all (see SessionTable).
    SessionTable sessions;
    PackageTable packages;
    // Registered workers live in memory, at most kMaxWorkers of them and kMaxWorkersPerUser of one user:
    // a user at its bound replaces its own worker seen longest ago; a full table makes room only by
    // forgetting workers silent for kWorkerOverdueSeconds, and otherwise refuses the registration.
    static constexpr std::size_t kMaxWorkers = 1024;
    static constexpr std::size_t kMaxWorkersPerUser = 64;
    static constexpr std::int64_t kWorkerOverdueSeconds = 600;
    MapBy<WorkerRecord> workers;
    // The action queue and the leases, at most ActionQueue::kMaxQueuedKeys queued keys.
    ActionQueue action_queue;
    // The texts of the queue listings that answers still send: one per queue generation, and together
    // within a budget of two full listings; tests may set a smaller one.
    QueueListings queue_listings;
    std::uint64_t worker_sequence = 0;
    // The recent window of the audit log: what the document carries and the API and the page show.
    std::deque<AuditEntry> audits;
    // The number of the last audit entry made; set at start from the trail and the window.
    std::uint64_t audit_sequence = 0;
    // The numbers that the requests running at once (the handler and the login workers) and an
    // operation outside the API append at most: a change is refused while fewer are left below
    // kLargestAuditSequence, so that no entry is ever numbered past what a start reads.
    static constexpr std::uint64_t kAuditNumbersReserved = 16;
    // Whether a change may still be recorded (see kAuditNumbersReserved).
    [[nodiscard]] bool audit_numbers_left_locked() const noexcept {
        return audit_sequence <= kLargestAuditSequence - kAuditNumbersReserved;
    }
    // The refusal of an operation outside the API (`operation` names it) when no change may be recorded.
    [[nodiscard]] Result::Result<void> require_audit_numbers_locked(std::string_view operation) const;
    // Every audit entry, kept in "audit.jsonl" and its rotated files after it leaves the window.
    AuditTrail audit_trail;
    // Failed logins per name and per peer address; memory only.
    LoginThrottle login_throttle;
    // Who proved itself for an account at its last login, which puts its next login in the costly
    // queue's proven lane: device cookies signed with the key of "device-cookie.key", and addresses
    // (memory only).
    LoginTrust login_trust;
    // The data disk's room while serving: a tree unpacked for a check claims its own from it, beside
    // the request bodies the server stores there.
    std::shared_ptr<Detail::DiskRoom> disk_room;

  private:
    // The last document save_locked rendered. The next save renders over it, so that once the registry
    // has saved at about its size a save neither grows a buffer nor touches fresh memory.
    std::string metadata_text_;
    // What the head check reads on the I/O thread, replaced whole under the mutex, read without it.
    std::unique_ptr<Detail::PublishedSnapshot> head_snapshot_;
    // Declared last so that it stops, and joins its thread, before any table is destroyed.
    HttpServer http_server;
};

// Whole seconds since the Unix epoch from the system clock, as every registry record keeps time.
[[nodiscard]] std::int64_t now_epoch_seconds();

}  // namespace Zarn::Build::Registry
