// "metadata.v1.json": rendering the persisted tables and loading them back.
#include <exception>
#include <string>

#include <fmt/format.h>

#include "Registry/JsonBody.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/JsonFailure.hpp"
#include "Zarn/System/ReadFile.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/SystemError.hpp"

namespace Zarn::Build::Registry {

namespace {

using Util::JsonObject;
using Json::Strict::Value;
using Util::json_array;
using Util::json_quote;

// The document holds password and token digests: for the registry's own user only.
constexpr std::uint32_t kMetadataMode = 0600;

std::string render_user(const UserRecord& user) {
    return JsonObject()
        .add("username", user.username)
        .add("role", role_name(user.role))
        .add("salt", user.salt)
        .add("password_hash", user.password_hash)
        .add("active", user.active)
        .str();
}

std::string render_token(const ApiTokenRecord& token) {
    return JsonObject()
        .add("token_id", token.token_id)
        .add("username", token.username)
        .add("label", token.label)
        .add("token_sha256", token.token_sha256)
        .add_raw("scopes", json_array(token.scopes))
        .add("expires_epoch", token.expires_epoch)
        .add("revoked", token.revoked)
        .str();
}

std::string render_binary(const BinaryReleaseMeta& binary) {
    return JsonObject()
        .add("variant_id", binary.variant_id)
        .add("sha256", binary.sha256)
        .add("size_bytes", binary.size_bytes)
        .add("yanked", binary.yanked)
        .add("signature", binary.signature)
        .add("public_key", binary.public_key)
        .add("publisher", binary.publisher)
        .add("published_epoch", binary.published_epoch)
        .str();
}

std::string render_release(const ReleaseMeta& release) {
    JsonObject object;
    object.add("version", release.version)
        .add("sha256", release.sha256)
        .add("size_bytes", release.size_bytes)
        .add("yanked", release.yanked)
        .add("publisher", release.publisher)
        .add("published_epoch", release.published_epoch);
    if (!release.signature.empty()) object.add("signature", release.signature);
    if (!release.public_key.empty()) object.add("public_key", release.public_key);
    object.add_raw("binaries", json_array(release.binaries, [](const auto& entry) { return render_binary(entry.second); }));
    return object.str();
}

std::string render_package(const PackageMeta& package) {
    return JsonObject()
        .add("name", package.name)
        .add("description", package.description)
        .add("is_private", package.is_private)
        .add_raw("owners", json_array(package.owners))
        .add_raw("releases", json_array(package.releases, [](const auto& entry) { return render_release(entry.second); }))
        .str();
}

std::string render_audit(const AuditEntry& entry) {
    return JsonObject()
        .add("timestamp", entry.timestamp)
        .add("actor", entry.actor)
        .add("action", entry.action)
        .add("target", entry.target)
        .add("outcome", entry.outcome)
        .add("detail", entry.detail)
        .str();
}

template <typename Table, typename Render>
std::string render_table(const Table& table, Render render) {
    return json_array(table, [&](const auto& entry) { return render(entry.second); });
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

std::string RegistryService::render_metadata_locked() const {
    std::string document = JsonObject()
                               .add("schema_version", 1)
                               .add_raw("users", render_table(users, render_user))
                               .add_raw("tokens", render_table(tokens, render_token))
                               .add_raw("packages", render_table(packages, render_package))
                               .add_raw("audits", json_array(audits, render_audit))
                               .str();
    document += '\n';
    return document;
}

Result::Result<void> RegistryService::save_locked() {
    auto lock = ZARN_TRY(Platform::FileLock::acquire(lock_path, Platform::LockMode::Exclusive, false));
    std::string document;
    try {
        document = render_metadata_locked();
    } catch (const std::exception& error) {
        // Text that cannot be written as JSON fails this save only; the previous document stays.
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::InvalidArgument, fmt::format("RegistryService::save_locked: {}", error.what())));
    }
    if (document.size() > metadata_limit_bytes) {
        // The loader would refuse such a document, so writing it would lock the registry out of its own data.
        return Result::failure(System::make_system_error(
            System::SystemErrorCode::LimitExceeded,
            fmt::format("RegistryService::save_locked: metadata document ({} bytes) exceeds limit ({})",
                        document.size(), metadata_limit_bytes)));
    }
    return Platform::atomic_write_file(metadata_path, document, true, kMetadataMode);
}

Result::Result<void> RegistryService::load_locked() {
    const std::string text = ZARN_TRY(
        FileSystem::read_file_bounded(metadata_path, FileSystem::ReadFileOptions{.max_bytes = metadata_limit_bytes}));
    auto parsed = Json::Strict::parse(text, Detail::kBodyJson);
    if (!parsed) {
        return Result::failure(
            Result::with_cause(System::make_system_error(System::SystemErrorCode::IoError, "corrupt registry metadata JSON"),
                               Util::json_failure(parsed.error())));
    }
    const Value& root = *parsed;
    if (!root.is_object()) {
        return Result::failure(System::make_system_error(System::SystemErrorCode::IoError, "invalid registry metadata"));
    }

    users.clear();
    tokens.clear();
    packages.clear();
    audits.clear();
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
    for_each_object(root, "audits", [&](const Value& object) {
        audits.push_back(AuditEntry{
            .timestamp = get_int(object, "timestamp"),
            .actor = Detail::json_member_text(object, "actor"),
            .action = Detail::json_member_text(object, "action"),
            .target = Detail::json_member_text(object, "target"),
            .outcome = Detail::json_member_text(object, "outcome"),
            .detail = Detail::json_member_text(object, "detail"),
        });
    });
    return {};
}

}  // namespace Zarn::Build::Registry
