// The JSON bodies of the registry client's worker, lease and yank requests.
#include "Build/Package/RegistryRequestBodies.hpp"

#include <fmt/format.h>

#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Util/Json.hpp"

namespace Zarn::Build::Package::Detail {
namespace {

// The JSON string literal of `text`, or InvalidArgument naming `field` when it is not UTF-8.
Result::Result<std::string> quoted(std::string_view field, std::string_view text) {
    // Checked before quoting because json_quote_of returns a plain string and can't report a
    // failure.
    if (!Util::is_valid_utf8(text)) {
        return Result::failure(make_registry_error(System::SystemErrorCode::InvalidArgument,
                                                   fmt::format("registry request body: {} is not valid UTF-8", field)));
    }
    // The literal brings its own quotation marks, so the templates below put none around their
    // text placeholders.
    return json_quote_of(text);
}

}  // namespace

// Doubled braces are fmt's escape for a single one: `linux` gives {"platform":"linux"}. ZARN_TRY
// returns early with the error of `quoted`, so no partial body is built.
Result::Result<std::string> worker_registration_body(std::string_view platform) {
    return fmt::format("{{\"platform\":{}}}", ZARN_TRY(quoted("platform", platform)));
}

Result::Result<std::string> action_lease_body(std::string_view action_key, std::string_view worker_id,
                                              std::int64_t lease_seconds) {
    // Quoted in separate statements, so when both texts are invalid the error names action_key.
    const std::string key = ZARN_TRY(quoted("action_key", action_key));
    const std::string worker = ZARN_TRY(quoted("worker_id", worker_id));
    return fmt::format("{{\"action_key\":{},\"worker_id\":{},\"lease_seconds\":{}}}", key, worker, lease_seconds);
}

Result::Result<std::string> queue_lease_body(std::string_view worker_id, std::int64_t lease_seconds) {
    return fmt::format("{{\"worker_id\":{},\"lease_seconds\":{}}}", ZARN_TRY(quoted("worker_id", worker_id)),
                       lease_seconds);
}

Result::Result<std::string> lease_renewal_body(std::string_view lease_token, std::int64_t lease_seconds) {
    // The seconds go in as a bare number: token `t1` and 30 give
    // {"lease_token":"t1","lease_seconds":30}.
    return fmt::format("{{\"lease_token\":{},\"lease_seconds\":{}}}", ZARN_TRY(quoted("lease_token", lease_token)),
                       lease_seconds);
}

Result::Result<std::string> action_result_body(std::string_view lease_token, std::string_view record_json) {
    // Only the token is checked and quoted. `record_json` must already be one complete JSON value,
    // as an empty text would leave "record": without a value.
    return fmt::format("{{\"lease_token\":{},\"record\":{}}}", ZARN_TRY(quoted("lease_token", lease_token)),
                       record_json);
}

// fmt writes a bool as true or false, which are also the JSON literals; with no text to check,
// this can return a plain string.
std::string yank_body(bool yanked) { return fmt::format("{{\"yanked\":{}}}", yanked); }

}  // namespace Zarn::Build::Package::Detail
