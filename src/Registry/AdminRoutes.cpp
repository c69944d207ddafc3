// Administration routes (audit log, statistics, storage figures) and the storage measure and quota
// that the publishing routes apply.
#include <limits>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Registry/ApiError.hpp"
#include "Registry/ConditionalResponses.hpp"
#include "Registry/JsonAnswer.hpp"
#include "Registry/RecordViews.hpp"
#include "Registry/RequestHelpers.hpp"
#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build::Registry {

namespace {

using Detail::ApiError;

constexpr std::uint64_t kDefaultAuditLimit = 100;
// The refusal text in `route_audit_list_locked` repeats this bound, so the two change together.
constexpr std::uint64_t kMaxAuditLimit = 2000;
constexpr std::uint64_t kMaxAuditOffset = 100000;

// The room left above `a` is compared first, so nothing wraps: with `a` 5 below the maximum and
// `b` 10, the result is the maximum. A wrapped total would look small and let uploads past the
// quota.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An empty field matches every entry, and the fields that are set must all match. Actor and
// outcome are compared whole and with case.
struct AuditFilter {
    std::string actor;
    std::string action;  // a substring of the entry's action
    std::string outcome;

    [[nodiscard]] bool keeps(const AuditEntry& entry) const {
        return (actor.empty() || entry.actor == actor) &&
               (action.empty() || entry.action.find(action) != std::string::npos) &&
               (outcome.empty() || entry.outcome == outcome);
    }
};

// An empty or absent value takes the default; anything else must be digits within `max`.
bool paging_number(const HttpRequest& request, std::string_view name, std::uint64_t max, std::uint64_t& out) {
    const std::string text = Detail::query_param(request, name);
    // Empty text leaves `out` untouched, so the caller must have put the default there.
    return text.empty() || Detail::parse_bounded_u64(text, max, out);
}
}  // namespace

// Recomputed from all records on each call, so the cost grows with the registry. The set holds
// views into those records, which must not change during the walk. Yanked releases count too.
std::uint64_t RegistryService::total_storage_bytes_locked() const {
    // Releases and variants share one blob store named by digest, so a digest is stored once
    // however many records name it.
    std::unordered_set<std::string_view> counted;
    std::uint64_t total = 0;
    const auto count = [&](std::string_view digest, std::uint64_t size) {
        // The first record naming a digest supplies its size. A release of 100 bytes with two
        // variants sharing one 40-byte digest adds up to 140, not 180.
        if (counted.insert(digest).second) total = saturating_add(total, size);
    };
    for (const auto& [name, package] : packages) {
        for (const auto& [version, release] : package.releases) {
            count(release.sha256, release.size_bytes);
            for (const auto& [variant_id, variant] : release.binaries) count(variant.sha256, variant.size_bytes);
        }
    }
    return total;
}

// No value means the upload fits. It is charged in full, even if its content is already stored
// under the same digest.
std::optional<HttpResponse> RegistryService::quota_refusal_locked(std::uint64_t upload_bytes) const {
    const std::uint64_t used = total_storage_bytes_locked();
    // With a quota of 100 and 90 used, 10 bytes pass and 11 are refused. Usage is compared first
    // because the difference would wrap if it already exceeded the quota. A quota of 0 refuses any
    // upload that has bytes.
    const std::uint64_t quota = config.storage_quota_bytes;
    // Written as a difference so that no sum can wrap past the quota.
    if (used <= quota && upload_bytes <= quota - used) return std::nullopt;
    return Detail::api_error(ApiError::QuotaExceeded, "registry storage quota exceeded");
}

HttpResponse RegistryService::route_audit_list_locked(const ApiRequest& api) {
    std::uint64_t limit = kDefaultAuditLimit;
    std::uint64_t offset = 0;
    // A limit of 0 is accepted and gives an empty page with the full total.
    if (!paging_number(api.http, "limit", kMaxAuditLimit, limit)) {
        return Detail::api_error(ApiError::InvalidLimit, "limit must be an integer in [0, 2000]");
    }
    if (!paging_number(api.http, "offset", kMaxAuditOffset, offset)) {
        return Detail::api_error(ApiError::InvalidOffset, "offset must be a non-negative integer");
    }
    const AuditFilter filter{.actor = Detail::query_param(api.http, "actor"),
                             .action = Detail::query_param(api.http, "action"),
                             .outcome = Detail::query_param(api.http, "outcome")};
    // These point into `audits`, which must stay unchanged until the body is written.
    std::vector<const AuditEntry*> page;
    std::uint64_t total = 0;
    for (const AuditEntry& entry : audits) {
        if (!filter.keeps(entry)) continue;
        // The offset counts matching entries, not all entries. With offset 2, limit 2 and five
        // matches, the third and fourth are taken; the loop still runs on so that the total comes
        // to 5.
        if (total >= offset && page.size() < limit) page.push_back(&entry);
        ++total;
    }
    Util::JsonWriter body;
    body.begin_object().key("audits").array(
        page, [](Util::JsonWriter& out, const AuditEntry* entry) { Detail::write_audit_json(out, *entry); });
    // The limit and offset in effect are returned, defaults included.
    body.member("total", total).member("limit", limit).member("offset", offset).end_object();
    return Detail::json_answer(200, std::move(body));
}

HttpResponse RegistryService::route_stats_locked(const ApiRequest& api) {
    std::uint64_t releases = 0;
    std::uint64_t yanked = 0;
    std::uint64_t variants = 0;
    for (const auto& [name, package] : packages) {
        for (const auto& [version, release] : package.releases) {
            ++releases;
            // A yanked release is counted among the releases as well, and its variants stay in the
            // variant count.
            if (release.yanked) ++yanked;
            variants += release.binaries.size();
        }
    }
    const auto body = Util::JsonObject()
                          .add("packages", packages.size())
                          .add("releases", releases)
                          .add("yanked_releases", yanked)
                          .add("binary_variants", variants)
                          .add("users", users.size())
                          .add("audit_entries", audits.size());
    return Detail::with_etag(Detail::json_answer(body), api.http);
}

// Usage comes from the same measure as the quota check, so these figures agree with its refusals.
// Nothing caps it at the quota, so it can be the larger of the two.
HttpResponse RegistryService::route_storage_locked(const ApiRequest&) {
    return Detail::json_answer(Util::JsonObject()
                                   .add("used_bytes", total_storage_bytes_locked())
                                   .add("quota_bytes", config.storage_quota_bytes)
                                   .add("package_count", packages.size()));
}

}  // namespace Zarn::Build::Registry
