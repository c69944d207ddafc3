// Package catalogue routes: the package list and detail, the package update, owners and release yanking.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "Registry/ApiError.hpp"
#include "Registry/Credentials.hpp"
#include "Registry/JsonBody.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Build/Util/SafeText.hpp"
#include "Zarn/Json/Strict.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;
using Json::Strict::Value;

constexpr std::uint64_t kDefaultPackageLimit = 100;
constexpr std::uint64_t kMaxPackageLimit = 500;
constexpr std::uint64_t kMaxPackageOffset = 1000000;
constexpr std::size_t kMaxDescriptionBytes = 4096;

std::string owners_json(const PackageMeta& package) { return Util::json_array(package.owners); }

// Adds the owners as the owner routes answer them. Owners lost to a damaged document are said to be
// unknown: an empty list alone reads as a package that every publisher may manage.
Util::JsonObject& add_owners(Util::JsonObject& answer, const PackageMeta& package) {
    answer.add_raw("owners", owners_json(package));
    if (package.owners_unknown) answer.add("owners_unknown", true);
    return answer;
}

bool matches_query(const PackageMeta& package, std::string_view q) {
    return q.empty() || package.name.find(q) != std::string::npos || package.description.find(q) != std::string::npos;
}

// The checked members of a PATCH body; absent members stay empty.
struct PackageUpdate {
    std::optional<std::string> description;
    std::optional<bool> is_private;
};

// Checks the whole body before anything is stored, so that a refused update changes nothing.
std::variant<PackageUpdate, HttpResponse> read_package_update(std::string_view body) {
    const auto object = Detail::parse_json_object(body);
    if (!object) return Detail::api_error(ApiError::InvalidRequest, "PATCH body must be a JSON object");
    const Value* description = object->find("description");
    const Value* is_private = object->find("private");
    if (description == nullptr && is_private == nullptr) {
        return Detail::api_error(ApiError::InvalidRequest, "no updatable fields (description, private)");
    }
    PackageUpdate update;
    if (description != nullptr) {
        const std::string* text = description->if_string();
        if (text == nullptr || text->size() > kMaxDescriptionBytes) {
            return Detail::api_error(ApiError::InvalidDescription,
                                     "description must be a string of at most 4096 bytes");
        }
        update.description = Util::safe_utf8(*text, kMaxDescriptionBytes);
    }
    if (is_private != nullptr) {
        const bool* flag = is_private->if_bool();
        if (flag == nullptr) return Detail::api_error(ApiError::InvalidPrivate, "private must be a boolean");
        update.is_private = *flag;
    }
    return update;
}

}  // namespace

HttpResponse RegistryService::route_package_list_locked(const ApiRequest& api) {
    const std::string q = Detail::query_param(api.http, "q");
    std::uint64_t limit = kDefaultPackageLimit;
    std::uint64_t offset = 0;
    if (!Detail::present_paging_number(api.http, "limit", kMaxPackageLimit, limit)) {
        return Detail::api_error(ApiError::InvalidLimit, "limit must be an integer in [0, 500]");
    }
    if (!Detail::present_paging_number(api.http, "offset", kMaxPackageOffset, offset)) {
        return Detail::api_error(ApiError::InvalidOffset, "offset must be a non-negative integer");
    }
    std::vector<const PackageMeta*> page;
    std::uint64_t total = 0;
    const auto consider = [&](const PackageMeta& package) {
        if (!Detail::can_read_package(api.caller, package) || !matches_query(package, q)) return;
        if (total >= offset && page.size() < limit) page.push_back(&package);
        ++total;
    };
    // The index narrows the search to packages holding every piece of the query; each is still
    // checked here, so the answer is the scan's.
    if (const auto candidates = packages.candidates_containing(q)) {
        for (const PackageMeta* package : *candidates) consider(*package);
    } else {
        for (const auto& entry : packages) consider(entry.second);
    }
    Util::JsonWriter body;
    body.begin_object().key("packages").array(page, [](Util::JsonWriter& out, const PackageMeta* package) {
        Detail::write_package_json(out, *package, Detail::PackageView::Summary);
    });
    body.member("total", total).member("limit", limit).member("offset", offset).end_object();
    return Detail::json_answer(200, std::move(body));
}

HttpResponse RegistryService::route_package_get_locked(const ApiRequest& api) {
    const auto found = std::as_const(packages).find(api.segments[3]);
    if (found == packages.end()) return Detail::api_error(ApiError::NotFound, "package not found");
    const PackageMeta& package = found->second;
    if (!Detail::can_read_package(api.caller, package)) return Detail::private_package_refusal(api.caller);
    Util::JsonWriter body;
    Detail::write_package_json(body, package, Detail::PackageView::Detail);
    return Detail::json_answer(200, std::move(body));
}

HttpResponse RegistryService::route_package_update_locked(const ApiRequest& api) {
    if (!api.caller) return Detail::authentication_required();
    const auto found = packages.find(api.segments[3]);
    if (found == packages.end()) return Detail::api_error(ApiError::NotFound, "package not found");
    PackageMeta& package = found->second;
    if (auto refused = Detail::publish_refusal(api.caller, &package, "insufficient publish authority or ownership")) {
        return std::move(*refused);
    }
    auto update = read_package_update(api.http.body);
    if (auto* refused = std::get_if<HttpResponse>(&update)) return std::move(*refused);
    auto& [description, is_private] = std::get<PackageUpdate>(update);

    std::string previous_description = package.description;
    const bool previous_private = package.is_private;
    if (description) package.description = std::move(*description);
    if (is_private) package.is_private = *is_private;
    append_audit_locked(api.caller->username, "package.update", package.name, "ok", "");
    // Making a package private withdraws it from anonymous callers, which must not wait for the disk:
    // such an update stays in force even when it cannot be written; every other one is undone.
    const bool takes_access_away = package.is_private && !previous_private;
    const CommittedSave saved = commit_save_locked();
    if (saved.outcome == SaveOutcome::NotSaved && !takes_access_away) {
        // The update did not happen: the package and the log as they were.
        package.description = std::move(previous_description);
        package.is_private = previous_private;
        withdraw_last_audit_locked();
        return Detail::commit_failed(*saved.error);
    }
    Util::JsonWriter body;
    Detail::write_package_json(body, package, Detail::PackageView::Update);
    return answer_kept_change_locked(saved, Detail::json_answer(200, std::move(body)));
}

namespace {

// The user an owner change names: the sixth path segment as it is, or, on ".../owners" itself, the
// "username" member of a JSON body, which can name any user, also one whose name a path cannot
// carry (a name with a space or a slash, an empty one) that an older document may hold.
std::expected<std::string, HttpResponse> owner_change_user(const RegistryService::ApiRequest& api) {
    if (api.segments.size() >= 6) return std::string(api.segments[5]);
    const auto body = Detail::parse_json_object(api.http.body);
    const Json::Strict::Value* named = body ? body->find("username") : nullptr;
    if (named == nullptr || named->if_string() == nullptr) {
        return std::unexpected(
            Detail::api_error(ApiError::InvalidRequest,
                              "owner mutations require a user name, in the path or as the body {\"username\": ...}"));
    }
    return *named->if_string();
}

}  // namespace

HttpResponse RegistryService::route_owner_list_locked(const ApiRequest& api) {
    const auto found = std::as_const(packages).find(api.segments[3]);
    if (found == packages.end()) return Detail::api_error(ApiError::NotFound, "package not found");
    if (!Detail::can_read_package(api.caller, found->second)) return Detail::private_package_refusal(api.caller);
    Util::JsonObject answer;
    answer.add("name", api.segments[3]);
    return Detail::json_answer(add_owners(answer, found->second));
}

HttpResponse RegistryService::route_owner_change_locked(const ApiRequest& api) {
    const auto found = packages.find(api.segments[3]);
    // The head check gives the same answer when its snapshot lacks the package.
    if (found == packages.end()) return Detail::package_not_found();
    if (!api.caller) return Detail::authentication_required();
    PackageMeta& package = found->second;
    if (auto refused = Detail::publish_refusal(api.caller, &package, "insufficient ownership authority")) {
        return std::move(*refused);
    }
    auto named = owner_change_user(api);
    if (!named) return std::move(named).error();
    const std::string username = std::move(*named);
    if (!users.contains(username)) {
        return Detail::api_error(ApiError::NotFound,
                                 fmt::format("user '{}' not found", Util::safe_utf8(username, Detail::kMaxNameBytes)));
    }

    const std::string_view method = api.http.method;
    std::string action;
    if (method == "PUT" || method == "POST") {
        action = "package.owner_add";
    } else if (method == "DELETE") {
        if (package.owners.size() < 2 && package.owners.contains(username)) {
            return Detail::api_error(ApiError::LastOwner, "cannot remove the last owner");
        }
        action = "package.owner_remove";
    } else {
        return Detail::api_error(ApiError::MethodNotAllowed, "owners supports GET/PUT/POST/DELETE");
    }

    SortedSet previous_owners = package.owners;
    const bool owners_were_unknown = package.owners_unknown;
    if (action == "package.owner_add") {
        // An owner named makes a package whose owners were unknown an owned one again.
        package.owners.insert(username);
        package.owners_unknown = false;
    } else {
        package.owners.erase(username);
    }
    append_audit_locked(api.caller->username, action, package.name + ":" + username, "ok", "");
    const CommittedSave saved = commit_save_locked();
    // Ownership decides who may publish: an owner added without being written does not stay in force,
    // while one removed stays removed, like a revoked token, until a restart before the next save.
    if (saved.outcome == SaveOutcome::NotSaved && action == "package.owner_add") {
        package.owners = std::move(previous_owners);
        package.owners_unknown = owners_were_unknown;
        withdraw_last_audit_locked();
        return Detail::commit_failed(*saved.error);
    }
    Util::JsonObject answer;
    return answer_kept_change_locked(saved, Detail::json_answer(add_owners(answer, package)));
}

HttpResponse RegistryService::route_release_yank_locked(const ApiRequest& api) {
    if (!api.caller) return Detail::authentication_required();
    const auto package = packages.find(api.segments[3]);
    ReleaseMeta* release = nullptr;
    if (package != packages.end()) {
        const auto found = package->second.releases.find(api.segments[4]);
        if (found != package->second.releases.end()) release = &found->second;
    }
    if (release == nullptr) return Detail::api_error(ApiError::NotFound, "release not found");
    if (auto refused = Detail::publish_refusal(api.caller, &package->second, "insufficient yank authority")) {
        return std::move(*refused);
    }
    const bool yanked = Detail::requested_yank(api.http.body);
    const bool previous = std::exchange(release->yanked, yanked);
    append_audit_locked(api.caller->username, yanked ? "package.yank" : "package.unyank",
                        package->second.name + "@" + release->version, "ok", "");
    return commit_yank_locked(release->yanked, previous, Detail::json_answer(Util::JsonObject().add("yanked", yanked)));
}

}  // namespace Zarn::Build::Registry
