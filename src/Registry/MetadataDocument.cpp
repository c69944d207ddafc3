// "metadata.v1.json": rendering the persisted tables and loading them back.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Registry/JsonBody.hpp"
#include "Registry/RecordViews.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/JsonFailure.hpp"
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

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

// Loader helpers: a member of the wrong type counts as missing.
bool get_bool(const Value& object, std::string_view key, bool fallback) {
    const Value* member = object.find(key);
    const bool* value = member ? member->if_bool() : nullptr;
    return value ? *value : fallback;
}

// Only an integer literal within the signed 64-bit range counts; everything else reads as 0.
std::int64_t get_int(const Value& object, std::string_view key) {
    const Value* member = object.find(key);
    const std::int64_t* value = member ? member->if_int64() : nullptr;
    return value ? *value : 0;
}

// Sizes are written as unsigned numbers, so one above the signed range must read back as written;
// anything else follows the integer rule (its 64-bit pattern is kept).
std::uint64_t get_size(const Value& object, std::string_view key) {
    const Value* member = object.find(key);
    if (const Json::Strict::Number* number = member ? member->if_number() : nullptr) {
        return Str::parse_unsigned(number->text).value_or(0);
    }
    return static_cast<std::uint64_t>(get_int(object, key));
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

// An expiry that is present but unreadable counts as already past: a token must never gain an
// unlimited lifetime because its stored time was damaged.
std::int64_t get_expiry(const Value& object, std::string_view key) {
    const Value* member = object.find(key);
    if (member == nullptr) return 0;
    const std::int64_t* value = member->if_int64();
    return value ? *value : 1;
}

// Calls `visit` for each object element of the array member `key`, in document order.
template <typename Visit>
void for_each_object(const Value& object, std::string_view key, Visit visit) {
    const Value* member = object.find(key);
    const Json::Strict::Array* array = member ? member->if_array() : nullptr;
    if (array == nullptr) return;
    for (const Value& element : *array) {
        if (element.is_object()) visit(element);
    }
}

SortedSet get_string_set(const Value& object, std::string_view key) {
    SortedSet set;
    const Value* member = object.find(key);
    const Json::Strict::Array* array = member ? member->if_array() : nullptr;
    if (array == nullptr) return set;
    for (const Value& element : *array) {
        if (const std::string* text = element.if_string()) set.insert(*text);
    }
    return set;
}

BinaryReleaseMeta load_binary(const Value& object) {
    BinaryReleaseMeta binary;
    binary.variant_id = Detail::json_member_text(object, "variant_id");
    binary.sha256 = Detail::json_member_text(object, "sha256");
    binary.size_bytes = get_size(object, "size_bytes");
    binary.yanked = get_bool(object, "yanked", false);
    binary.signature = Detail::json_member_text(object, "signature");
    binary.public_key = Detail::json_member_text(object, "public_key");
    binary.publisher = Detail::json_member_text(object, "publisher");
    binary.published_epoch = get_int(object, "published_epoch");
    return binary;
}

ReleaseMeta load_release(const Value& object) {
    ReleaseMeta release;
    release.version = Detail::json_member_text(object, "version");
    release.sha256 = Detail::json_member_text(object, "sha256");
    release.size_bytes = get_size(object, "size_bytes");
    release.yanked = get_bool(object, "yanked", false);
    release.publisher = Detail::json_member_text(object, "publisher");
    release.published_epoch = get_int(object, "published_epoch");
    release.signature = Detail::json_member_text(object, "signature");
    release.public_key = Detail::json_member_text(object, "public_key");
    for_each_object(object, "binaries", [&](const Value& element) {
        BinaryReleaseMeta binary = load_binary(element);
        if (binary.variant_id.empty()) return;
        std::string key = binary.variant_id;
        release.binaries.insert_or_assign(std::move(key), std::move(binary));
    });
    return release;
}

PackageMeta load_package(const Value& object) {
    PackageMeta package;
    package.name = Detail::json_member_text(object, "name");
    package.description = Detail::json_member_text(object, "description");
    package.is_private = get_bool(object, "is_private", false);
    package.owners = get_string_set(object, "owners");
    for_each_object(object, "releases", [&](const Value& element) {
        ReleaseMeta release = load_release(element);
        std::string key = release.version;
        package.releases.insert_or_assign(std::move(key), std::move(release));
    });
    return package;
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

    // The entries first: a number that cannot be read refuses the document before anything changes.
    std::deque<AuditEntry> loaded_audits;
    std::optional<Result::Error> unreadable;
    std::size_t position = 0;
    for_each_object(root, "audits", [&](const Value& object) {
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
        loaded_audits.push_back(std::move(*entry));
    });
    if (unreadable) return Result::failure(std::move(*unreadable));

    users.clear();
    tokens.clear();
    packages.clear();
    for_each_object(root, "users", [&](const Value& object) {
        UserRecord user;
        user.username = Detail::json_member_text(object, "username");
        user.role = parse_role(Detail::json_member_text(object, "role"));
        user.salt = Detail::json_member_text(object, "salt");
        user.password_hash = Detail::json_member_text(object, "password_hash");
        user.active = get_bool(object, "active", true);
        std::string key = user.username;
        users.insert_or_assign(std::move(key), std::move(user));
    });
    for_each_object(root, "tokens", [&](const Value& object) {
        ApiTokenRecord token;
        token.token_id = Detail::json_member_text(object, "token_id");
        token.username = Detail::json_member_text(object, "username");
        token.label = Detail::json_member_text(object, "label");
        token.token_sha256 = Detail::json_member_text(object, "token_sha256");
        token.scopes = get_string_set(object, "scopes");
        token.expires_epoch = get_expiry(object, "expires_epoch");
        token.revoked = get_bool(object, "revoked", false);
        std::string key = token.token_id;
        tokens.insert_or_assign(std::move(key), std::move(token));
    });
    for_each_object(root, "packages", [&](const Value& object) {
        PackageMeta package = load_package(object);
        std::string key = package.name;
        packages.insert_or_assign(std::move(key), std::move(package));
    });
    audits = std::move(loaded_audits);
    return {};
}

}  // namespace Zarn::Build::Registry
