// "metadata.v1.json": rendering the persisted tables and loading them back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Registry/JsonBody.hpp"
#include "Registry/LoadDamage.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/JsonFailure.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Log/Log.hpp"
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::LoadDamage;
using Detail::Records;
using Json::Strict::Value;

// The document holds password and token digests: for the registry's own user only.
constexpr std::uint32_t kMetadataMode = 0600;

// Like the document beside it, for the registry's own user.
constexpr mode_t kLockFileMode = 0600;

// The document on disk (`path` in `directory`), from the previous save or the previous run, is about as
// long as the next one: a first save reserves that much and an eighth more instead of regrowing its
// buffer as it writes.
std::size_t expected_document_bytes(int directory, const std::filesystem::path& path, std::uint64_t limit) {
    struct stat status {};
    if (::fstatat(directory, path.filename().c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) return 0;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    return static_cast<std::size_t>(std::min<std::uint64_t>(size + size / 8, limit));
}

// Holds "registry.lock" (`path`) in `directory` exclusively until the descriptor closes: the lock
// under which the document is replaced. Made when missing, never through a link.
Result::Result<System::OwnedFd> lock_document(int directory, const std::filesystem::path& path) {
    System::OwnedFd lock(
        ::openat(directory, path.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
    if (!lock) {
        return Result::failure(
            System::errno_error(fmt::format("RegistryService::save_locked: cannot open '{}'", path.native()), errno));
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return Result::failure(
            System::errno_error(fmt::format("RegistryService::save_locked: cannot lock '{}'", path.native()), errno));
    }
    return lock;
}

// The whole document, written into the storage of `buffer`.
std::string render_metadata(const RegistryService& service, std::string buffer) {
    using Util::JsonWriter;
    JsonWriter out(std::move(buffer));
    out.begin_object().member("schema_version", 1);
    out.key("users").array(service.users, [](JsonWriter& element, const auto& entry) {
        Detail::write_user_json(element, entry.second, Detail::UserView::Stored);
    });
    out.key("tokens").array(service.tokens, [](JsonWriter& element, const auto& entry) {
        Detail::write_token_json(element, entry.second, Detail::TokenView::Stored);
    });
    out.key("packages").array(service.packages, [](JsonWriter& element, const auto& entry) {
        Detail::write_package_json(element, entry.second, Detail::PackageView::Stored);
    });
    out.key("audits").array(service.audits, &Detail::write_audit_json);
    out.end_object();
    std::string document = std::move(out).take();
    document += '\n';
    return document;
}

// Only an integer literal within the signed 64-bit range counts; everything else reads as 0.
std::int64_t get_int(const Value& object, std::string_view key) {
    const Value* member = object.find(key);
    const std::int64_t* value = member ? member->if_int64() : nullptr;
    return value ? *value : 0;
}

// An audit entry's number: see read_audit_json. The parser keeps a whole number as a 64-bit integer
// when it fits; one written with a fraction or an exponent, or beyond that range, is no number here.
Result::Result<std::uint64_t> read_sequence(const Value& object) {
    const Value* member = object.find("sequence");
    if (member == nullptr) return std::uint64_t{0};
    const std::int64_t* value = member->if_int64();
    // 0 is never written (an unnumbered entry has no member), so it is no number either.
    if (value != nullptr && *value > 0 && static_cast<std::uint64_t>(*value) <= kLargestAuditSequence) {
        return static_cast<std::uint64_t>(*value);
    }
    if (const double* fraction = member->if_double()) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument,
            fmt::format("\"sequence\" {} is written with a fraction or an exponent: it is not a whole number from 1 "
                        "to {} in digits",
                        *fraction, kLargestAuditSequence)));
    }
    auto written = Json::Strict::serialize(*member);
    return Result::failure(System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("\"sequence\" {} is not a whole number from 1 to {} in digits",
                    written ? std::move(*written) : std::string("(unwritable)"), kLargestAuditSequence)));
}

// Where the parsed document's entries are, for messages: the parser keeps no positions, so the text,
// known to be valid JSON, is walked again. Each skip_ function takes the offset of a token and gives
// the offset after it.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    return at;
}

std::size_t skip_string(std::string_view text, std::size_t at) {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
    }
    return at + 1;
}

std::size_t skip_value(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '"') return skip_string(text, at);
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos) ++at;
        return at;
    }
    int depth = 0;
    do {
        if (text[at] == '"') {
            at = skip_string(text, at);
            continue;
        }
        if (text[at] == '{' || text[at] == '[') ++depth;
        if (text[at] == '}' || text[at] == ']') --depth;
        ++at;
    } while (depth > 0 && at < text.size());
    return at;
}

// Where each object of the document's "audits" begins, in order; none where the array is not found
// that way (a key written with escapes, say). Numbers are skipped as tokens, so that one the parser
// refused (a leading zero) can be placed too.
std::vector<std::size_t> audit_entry_offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    std::size_t at = skip_space(text, 0) + 1;  // past the document's '{'
    while (at < text.size() && text[at = skip_space(text, at)] == '"') {
        const std::size_t key_end = skip_string(text, at);
        const bool is_audits = text.substr(at, key_end - at) == "\"audits\"";
        at = skip_space(text, skip_space(text, key_end) + 1);  // past the ':'
        if (is_audits && at < text.size() && text[at] == '[') {
            for (++at; at < text.size() && text[at = skip_space(text, at)] != ']';) {
                if (text[at] == '{') offsets.push_back(at);
                at = skip_space(text, skip_value(text, at));
                if (at < text.size() && text[at] == ',') ++at;
            }
            return offsets;
        }
        at = skip_space(text, skip_value(text, at));
        if (at < text.size() && text[at] == ',') ++at;
    }
    return offsets;
}

// "entry N of "audits"" for the `position`-th entry (from 1) beginning at `offset`, with its line when
// the document has several (the registry writes it on one, where only the entry's index helps).
std::string audit_entry_place(std::string_view text, std::size_t position, std::optional<std::size_t> offset) {
    std::string place = fmt::format("registry metadata: entry {} of \"audits\"", position);
    const std::size_t last_feed = text.find_last_not_of('\n');
    if (offset && last_feed != std::string_view::npos &&
        text.substr(0, last_feed).find('\n') != std::string_view::npos) {
        place += fmt::format(" (line {})",
                             1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*offset), '\n'));
    }
    return place;
}

// "name@version" or "name@version variant", how the warnings name a release or variant.
std::string release_name(std::string_view package, std::string_view version, std::string_view variant = {}) {
    if (variant.empty()) return fmt::format("{}@{}", package, version);
    return fmt::format("{}@{} {}", package, version, variant);
}

// Gives each object element of `array` to `visit`, in document order, and notes the others as skipped;
// returns how many objects there were.
template <typename Visit>
std::size_t for_each_element(const Json::Strict::Array& array, Records records, LoadDamage& damage, Visit visit) {
    std::size_t objects = 0;
    for (const Value& element : array) {
        if (!element.is_object()) continue;
        ++objects;
        visit(element);
    }
    damage.skipped(records, array.size() - objects, "not objects");
    return objects;
}

// Reads the members of one record of `records`, noting in `damage` each one that the saver always
// writes but that is missing, or that is of the wrong type, with what the record takes instead. The
// warnings name the record by its key once read (`name`), after the package and the version it is in.
class RecordReader {
  public:
    RecordReader(const Value& object, Records records, LoadDamage& damage, std::string_view package = {},
                 std::string_view version = {})
        : object_(object), records_(records), damage_(damage), package_(package), version_(version) {}

    void name(std::string_view name) { name_ = name; }

    std::string text(std::string_view key) {
        const Value* member = object_.find(key);
        if (const std::string* value = member ? member->if_string() : nullptr) return *value;
        note(key, member, "a string", "\"\"");
        return {};
    }

    // A text member that the saver leaves out when empty ("signature", "public_key" of a release).
    std::string optional_text(std::string_view key) {
        const Value* member = object_.find(key);
        if (member == nullptr) return {};
        if (const std::string* value = member->if_string()) return *value;
        note(key, member, "a string", "\"\"");
        return {};
    }

    // A flag missing or of the wrong type takes the value that grants less: `safer`, named `taken`.
    // The saver always writes it, so its absence is damage as much as a text in its place.
    bool flag(std::string_view key, bool safer, std::string_view taken) {
        const Value* member = object_.find(key);
        if (const bool* value = member ? member->if_bool() : nullptr) return *value;
        note(key, member, "a boolean", taken);
        return safer;
    }

    // Only an integer literal within the signed 64-bit range counts; everything else reads as 0.
    std::int64_t integer(std::string_view key) {
        const Value* member = object_.find(key);
        if (const std::int64_t* value = member ? member->if_int64() : nullptr) return *value;
        note(key, member, "a whole number", "0");
        return 0;
    }

    // Sizes are written as unsigned numbers, so one above the signed range must read back as written;
    // anything else follows the integer rule (its 64-bit pattern is kept).
    std::uint64_t size(std::string_view key) {
        const Value* member = object_.find(key);
        if (const Json::Strict::Number* number = member ? member->if_number() : nullptr) {
            if (auto value = Str::parse_unsigned(number->text)) return *value;
            note(key, member, "a whole number", "0");
            return 0;
        }
        return static_cast<std::uint64_t>(integer(key));
    }

    // An expiry that is present but unreadable counts as already past: a token must never gain an
    // unlimited lifetime because its stored time was damaged. One missing never expires, as tokens
    // minted by the API do.
    std::int64_t expiry(std::string_view key) {
        const Value* member = object_.find(key);
        if (const std::int64_t* value = member ? member->if_int64() : nullptr) return *value;
        note(key, member, "a whole number", member ? "already past" : "never expiring");
        return member ? 1 : 0;
    }

    // The strings of the array member `key`; other elements are skipped.
    SortedSet strings(std::string_view key) {
        SortedSet set;
        const Value* member = object_.find(key);
        const Json::Strict::Array* array = member ? member->if_array() : nullptr;
        if (array == nullptr) {
            note(key, member, "an array", "empty");
            return set;
        }
        bool skipped = false;
        for (const Value& element : *array) {
            if (const std::string* text = element.if_string()) {
                set.insert(*text);
            } else {
                skipped = true;
            }
        }
        if (skipped) damage_.member(records_, shown_name(), key, "holds elements that are no strings", "without them");
        return set;
    }

    // The objects of the array member `key`, each given to `visit` in document order; returns how many.
    template <typename Visit>
    std::size_t objects(std::string_view key, Records elements, Visit visit) {
        const Value* member = object_.find(key);
        const Json::Strict::Array* array = member ? member->if_array() : nullptr;
        if (array == nullptr) {
            note(key, member, "an array", "empty");
            return 0;
        }
        return for_each_element(*array, elements, damage_, visit);
    }

  private:
    void note(std::string_view key, const Value* member, std::string_view type, std::string_view taken) {
        damage_.member(records_, shown_name(), key, member ? fmt::format("is not {}", type) : "is missing", taken);
    }

    // Made only for a warning: a whole document's load builds no names.
    std::string shown_name() const {
        if (records_ == Records::Releases) return release_name(package_, name_);
        if (records_ == Records::BinaryVariants) return release_name(package_, version_, name_);
        return std::string(name_);
    }

    const Value& object_;
    Records records_;
    LoadDamage& damage_;
    std::string_view package_;
    std::string_view version_;
    std::string_view name_;
};

// Gives each object element of the document's table `key` to `visit`; returns how many.
template <typename Visit>
std::size_t for_each_record(const Value& root, std::string_view key, Records records, LoadDamage& damage, Visit visit) {
    const Value* member = root.find(key);
    const Json::Strict::Array* array = member ? member->if_array() : nullptr;
    if (array == nullptr) {
        damage.missing_table(key);
        return 0;
    }
    return for_each_element(*array, records, damage, visit);
}

// Records that a later one of the same key replaced: each list holds one record per key.
void note_replaced(LoadDamage& damage, Records records, std::size_t read, std::size_t kept, std::string_view key) {
    if (read > kept) damage.skipped(records, read - kept, fmt::format("a later one has the same \"{}\"", key));
}

BinaryReleaseMeta load_binary(const Value& object, std::string_view package, std::string_view version,
                              LoadDamage& damage) {
    RecordReader read(object, Records::BinaryVariants, damage, package, version);
    BinaryReleaseMeta binary;
    binary.variant_id = read.text("variant_id");
    read.name(binary.variant_id);
    binary.sha256 = read.text("sha256");
    binary.size_bytes = read.size("size_bytes");
    binary.yanked = read.flag("yanked", true, "yanked");
    binary.signature = read.text("signature");
    binary.public_key = read.text("public_key");
    binary.publisher = read.text("publisher");
    binary.published_epoch = read.integer("published_epoch");
    if (!Detail::is_sha256_hex(binary.sha256)) {
        damage.invalid_digest(Records::BinaryVariants, release_name(package, version, binary.variant_id));
    }
    return binary;
}

ReleaseMeta load_release(const Value& object, std::string_view package, LoadDamage& damage) {
    RecordReader read(object, Records::Releases, damage, package);
    ReleaseMeta release;
    release.version = read.text("version");
    read.name(release.version);
    release.sha256 = read.text("sha256");
    release.size_bytes = read.size("size_bytes");
    release.yanked = read.flag("yanked", true, "yanked");
    release.publisher = read.text("publisher");
    release.published_epoch = read.integer("published_epoch");
    release.signature = read.optional_text("signature");
    release.public_key = read.optional_text("public_key");
    if (!Detail::is_sha256_hex(release.sha256)) {
        damage.invalid_digest(Records::Releases, release_name(package, release.version));
    }
    std::size_t unnamed = 0;
    const std::size_t read_count = read.objects("binaries", Records::BinaryVariants, [&](const Value& element) {
        BinaryReleaseMeta binary = load_binary(element, package, release.version, damage);
        if (binary.variant_id.empty()) {
            ++unnamed;
            return;
        }
        std::string key = binary.variant_id;
        release.binaries.insert_or_assign(std::move(key), std::move(binary));
    });
    damage.skipped(Records::BinaryVariants, unnamed, "no \"variant_id\"");
    note_replaced(damage, Records::BinaryVariants, read_count - unnamed, release.binaries.size(), "variant_id");
    return release;
}

PackageMeta load_package(const Value& object, LoadDamage& damage) {
    RecordReader read(object, Records::Packages, damage);
    PackageMeta package;
    package.name = read.text("name");
    read.name(package.name);
    package.description = read.text("description");
    package.is_private = read.flag("is_private", true, "private");
    package.owners = read.strings("owners");
    const std::size_t read_count = read.objects("releases", Records::Releases, [&](const Value& element) {
        ReleaseMeta release = load_release(element, package.name, damage);
        std::string key = release.version;
        package.releases.insert_or_assign(std::move(key), std::move(release));
    });
    note_replaced(damage, Records::Releases, read_count, package.releases.size(), "version");
    return package;
}

ApiTokenRecord load_token(const Value& object, LoadDamage& damage) {
    RecordReader read(object, Records::Tokens, damage);
    ApiTokenRecord token;
    token.token_id = read.text("token_id");
    read.name(token.token_id);
    token.username = read.text("username");
    token.label = read.text("label");
    token.token_sha256 = read.text("token_sha256");
    token.scopes = read.strings("scopes");
    token.expires_epoch = read.expiry("expires_epoch");
    token.revoked = read.flag("revoked", true, "revoked");
    return token;
}

// The users of the document, and the refusal when taking a damaged "active" as switched off left none
// of its active administrators: the start or restore is refused then, naming one switched off.
struct LoadedUsers {
    TrackedMap<UserRecord> users;
    std::optional<std::string> refusal;
};

LoadedUsers load_users(const Value& root, LoadDamage& damage) {
    LoadedUsers loaded;
    // The users whose "active" was damaged, and what was wrong with it; a later record of the same
    // name replaces the note with its own.
    std::map<std::string, std::string_view, std::less<>> switched_off;
    const std::size_t read_count = for_each_record(root, "users", Records::Users, damage, [&](const Value& object) {
        RecordReader read(object, Records::Users, damage);
        UserRecord user;
        user.username = read.text("username");
        read.name(user.username);
        const Value* role = object.find("role");
        const std::string* role_text = role ? role->if_string() : nullptr;
        user.role = parse_role(role_text ? *role_text : std::string_view());
        if (role_text == nullptr || *role_text != role_name(user.role)) {
            damage.member(
                Records::Users, user.username, "role",
                role_text ? "is not \"reader\", \"publisher\" or \"admin\"" : (role ? "is not a string" : "is missing"),
                "reader");
        }
        user.salt = read.text("salt");
        user.password_hash = read.text("password_hash");
        const Value* active = object.find("active");
        user.active = read.flag("active", false, "switched off");
        if (active == nullptr || !active->is_bool()) {
            switched_off.insert_or_assign(user.username, active == nullptr ? "is missing" : "is not a boolean");
        } else if (!switched_off.empty()) {
            switched_off.erase(user.username);
        }
        std::string key = user.username;
        loaded.users.insert_or_assign(std::move(key), std::move(user));
    });
    note_replaced(damage, Records::Users, read_count, loaded.users.size(), "username");
    if (switched_off.empty()) return loaded;
    // An administrator whose "active" was damaged counted as active before it was taken as switched off.
    const auto damaged_admin = std::ranges::find_if(loaded.users, [&](const auto& entry) {
        return entry.second.role == Role::Admin && switched_off.contains(entry.first);
    });
    if (damaged_admin != loaded.users.end() &&
        std::ranges::none_of(loaded.users, [](const auto& entry) { return Detail::is_active_admin(entry.second); })) {
        loaded.refusal = fmt::format("user \"{}\": member \"active\" {}", Util::safe_utf8(damaged_admin->first, 128),
                                     switched_off.find(damaged_admin->first)->second);
    }
    return loaded;
}

// The members of an audit entry that read_audit_json takes as they come, checked for the warnings.
void note_audit_damage(const Value& object, LoadDamage& damage) {
    RecordReader read(object, Records::AuditEntries, damage);
    (void)read.integer("timestamp");
    for (const std::string_view key : {"actor", "action", "target", "outcome", "detail"}) (void)read.text(key);
}

// "metadata.v1.json.damaged-20270102T030405Z": the document's name and the time, in UTC, of the load
// that kept it.
std::filesystem::path damaged_copy_name(const std::filesystem::path& document) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return fmt::format("{}.damaged-{:04}{:02}{:02}T{:02}{:02}{:02}Z", document.filename().native(), utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Keeps `text`, the document at `document` as read, beside it in the directory open as `directory`,
// durably and as private as the document, before anything could save over it; returns its path.
Result::Result<std::filesystem::path> keep_damaged_document(int directory, const std::filesystem::path& document,
                                                            std::string_view text) {
    const std::filesystem::path kept = document.parent_path() / damaged_copy_name(document);
    if (auto written = Platform::atomic_write_file_at(directory, kept, text, true, kMetadataMode); !written) {
        return Result::failure(Result::Error(
            fmt::format("registry metadata: cannot keep the damaged document as read in '{}', so the next save would "
                        "lose what its load skipped or defaulted",
                        kept.native()),
            std::move(written).error()));
    }
    return kept;
}

// One warning per kind of damage, and where the document as read was kept.
void warn_of_damage(const std::filesystem::path& document, const LoadDamage& damage,
                    const std::filesystem::path& kept) {
    for (const std::string& line : damage.lines()) {
        Log::log(Log::Level::Warning, "Registry", "registry metadata '{}': {}", document.native(), line);
    }
    if (!kept.empty()) {
        Log::log(Log::Level::Warning, "Registry",
                 "registry metadata '{}': the document as read is kept in '{}'; the next save writes it without what "
                 "was skipped and with the values taken",
                 document.native(), kept.native());
    }
}

}  // namespace

Result::Result<AuditEntry> Detail::read_audit_json(const Value& object) {
    const std::uint64_t sequence = ZARN_TRY(read_sequence(object));
    return AuditEntry{
        .timestamp = get_int(object, "timestamp"),
        .actor = json_member_text(object, "actor"),
        .action = json_member_text(object, "action"),
        .target = json_member_text(object, "target"),
        .outcome = json_member_text(object, "outcome"),
        .detail = json_member_text(object, "detail"),
        .sequence = sequence,
    };
}

std::optional<std::size_t> Detail::leading_zero_sequence(std::string_view text) {
    constexpr std::string_view kKey = "\"sequence\"";
    for (std::size_t key = text.find(kKey); key != std::string_view::npos; key = text.find(kKey, key + 1)) {
        std::size_t at = skip_space(text, key + kKey.size());
        if (at >= text.size() || text[at] != ':') continue;
        const std::size_t number = skip_space(text, at + 1);
        at = number < text.size() && text[number] == '-' ? number + 1 : number;
        if (at + 1 < text.size() && text[at] == '0' && text[at + 1] >= '0' && text[at + 1] <= '9') return number;
    }
    return std::nullopt;
}

Result::Error Detail::leading_zero_sequence_error(std::string_view text, std::size_t offset) {
    const std::string_view number = text.substr(offset, skip_value(text, offset) - offset);
    return System::make_system_error(
        System::SystemErrorCode::InvalidArgument,
        fmt::format("\"sequence\" {} is written with a leading zero: it is not a whole number from 1 to {} in digits",
                    number, kLargestAuditSequence));
}

std::string RegistryService::render_metadata_locked() const { return render_metadata(*this, std::string()); }

Result::Result<void> RegistryService::save_locked() {
    const System::OwnedFd lock = ZARN_TRY(lock_document(data_directory_fd(), lock_path));
    if (metadata_text_.empty())
        metadata_text_.reserve(expected_document_bytes(data_directory_fd(), metadata_path, metadata_limit_bytes));
    try {
        metadata_text_ = render_metadata(*this, std::move(metadata_text_));
    } catch (const std::exception& error) {
        // Text that cannot be written as JSON fails this save only; the previous document stays.
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument, fmt::format("RegistryService::save_locked: {}", error.what())));
    }
    if (metadata_text_.size() > metadata_limit_bytes) {
        // The loader would refuse such a document, so writing it would lock the registry out of its own data.
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::LimitExceeded,
            fmt::format("RegistryService::save_locked: metadata document ({} bytes) exceeds limit ({})",
                        metadata_text_.size(), metadata_limit_bytes)));
    }
    return Platform::atomic_write_file_at(data_directory_fd(), metadata_path, metadata_text_, true, kMetadataMode);
}

Result::Result<void> RegistryService::load_locked() {
    const FileSystem::ReadFileOptions bound{.max_bytes = metadata_limit_bytes};
    const std::string text =
        ZARN_TRY(data_dir_lock_ ? FileSystem::read_file_bounded_at(data_directory_fd(), metadata_path, bound)
                                : FileSystem::read_file_bounded(metadata_path, bound));
    auto parsed = Json::Strict::parse(text, Detail::kBodyJson);
    if (const auto zero = parsed ? std::nullopt : Detail::leading_zero_sequence(text)) {
        const std::vector<std::size_t> offsets = audit_entry_offsets(text);
        const auto after = std::upper_bound(offsets.begin(), offsets.end(), *zero);
        const auto position = static_cast<std::size_t>(after - offsets.begin());
        return Result::failure(Result::Error(
            audit_entry_place(text, position, position > 0 ? std::optional(offsets[position - 1]) : std::nullopt),
            Detail::leading_zero_sequence_error(text, *zero)));
    }
    if (!parsed) {
        return Result::failure(Result::with_cause(
            System::make_system_error(System::SystemErrorCode::IoError, "corrupt registry metadata JSON"),
            Util::json_failure(parsed.error())));
    }
    const Value& root = *parsed;
    if (!root.is_object()) {
        return Result::failure(
            System::make_system_error(System::SystemErrorCode::IoError, "invalid registry metadata"));
    }

    // Everything is read before anything changes: a number that cannot be read, a document that would
    // leave no active administrator or one that cannot be kept refuses the load with the tables as they were.
    LoadDamage damage;
    std::deque<AuditEntry> loaded_audits;
    std::optional<Result::Error> unreadable;
    std::size_t position = 0;
    for_each_record(root, "audits", Records::AuditEntries, damage, [&](const Value& object) {
        ++position;
        if (unreadable) return;
        auto entry = Detail::read_audit_json(object);
        if (!entry) {
            const std::vector<std::size_t> offsets = audit_entry_offsets(text);
            unreadable = Result::Error(
                audit_entry_place(text, position,
                                  position <= offsets.size() ? std::optional(offsets[position - 1]) : std::nullopt),
                std::move(entry).error());
            return;
        }
        note_audit_damage(object, damage);
        loaded_audits.push_back(std::move(*entry));
    });
    if (unreadable) return Result::failure(std::move(*unreadable));

    LoadedUsers loaded_users = load_users(root, damage);
    if (loaded_users.refusal) {
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument,
            fmt::format("registry metadata: {}; it would be switched off and no active administrator would be left",
                        *loaded_users.refusal)));
    }
    TokenTable loaded_tokens;
    const std::size_t tokens_read = for_each_record(root, "tokens", Records::Tokens, damage, [&](const Value& object) {
        ApiTokenRecord token = load_token(object, damage);
        std::string key = token.token_id;
        loaded_tokens.insert_or_assign(std::move(key), std::move(token));
    });
    note_replaced(damage, Records::Tokens, tokens_read, loaded_tokens.size(), "token_id");
    PackageTable loaded_packages;
    const std::size_t packages_read =
        for_each_record(root, "packages", Records::Packages, damage, [&](const Value& object) {
            PackageMeta package = load_package(object, damage);
            std::string key = package.name;
            loaded_packages.insert_or_assign(std::move(key), std::move(package));
        });
    note_replaced(damage, Records::Packages, packages_read, loaded_packages.size(), "name");

    std::filesystem::path kept;
    if (damage.lossy() && data_dir_lock_)
        kept = ZARN_TRY(keep_damaged_document(data_directory_fd(), metadata_path, text));
    users = std::move(loaded_users.users);
    tokens = std::move(loaded_tokens);
    packages = std::move(loaded_packages);
    audits = std::move(loaded_audits);
    if (!damage.empty()) warn_of_damage(metadata_path, damage, kept);
    if (!kept.empty()) kept_damaged_document = std::move(kept);
    return {};
}

}  // namespace Zarn::Build::Registry
