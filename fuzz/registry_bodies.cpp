// Fuzz target: worker ids, platforms, action keys and lease tokens from outside through the request
// body builders and the header check. For UTF-8 texts every body parses strictly and gives back the
// texts unchanged; other texts are refused before sending. A header value is refused exactly when it
// holds CR, LF or NUL.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Build/Package/RegistryRequestBodies.hpp"
#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Json/Strict.hpp"

namespace {

namespace Detail = Zarn::Build::Package::Detail;
using Member = std::pair<std::string_view, std::string_view>;

// The body must be refused when any text is not UTF-8, and otherwise be an object whose string
// members hold the texts and whose "lease_seconds" holds the number.
void check_body(const Zarn::Result::Result<std::string>& body, const std::vector<Member>& texts, std::int64_t seconds,
                bool has_seconds) {
    bool all_utf8 = true;
    for (const auto& [key, text] : texts) all_utf8 = all_utf8 && Zarn::Build::Util::is_valid_utf8(text);
    if (!all_utf8) {
        if (body || body.error().code != 1) std::abort();
        return;
    }
    if (!body) std::abort();
    const auto parsed = Zarn::Json::Strict::parse(*body);
    if (!parsed || !parsed->is_object()) std::abort();
    for (const auto& [key, text] : texts) {
        const Zarn::Json::Strict::Value* member = parsed->find(key);
        if (member == nullptr || member->if_string() == nullptr || *member->if_string() != text) std::abort();
    }
    if (has_seconds) {
        const Zarn::Json::Strict::Value* member = parsed->find("lease_seconds");
        if (member == nullptr || member->if_int64() == nullptr || *member->if_int64() != seconds) std::abort();
    }
}

void check_header(std::string_view value) {
    Detail::HeaderMap headers;
    headers.emplace("Authorization", "Bearer " + std::string(value));
    headers.emplace("X-Package-Description", std::string(value));
    const bool unsafe = value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    const auto checked = Detail::check_request_headers(headers);
    if (checked.has_value() == unsafe) std::abort();
    if (!checked && checked.error().code != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::int64_t seconds = input.ConsumeIntegral<std::int64_t>();
    const std::string worker = input.ConsumeRandomLengthString(256);
    const std::string platform = input.ConsumeRandomLengthString(256);
    const std::string key = input.ConsumeRandomLengthString(256);
    const std::string token = input.ConsumeRemainingBytesAsString();

    check_body(Detail::worker_registration_body(platform), {{"platform", platform}}, 0, false);
    check_body(Detail::action_lease_body(key, worker, seconds), {{"action_key", key}, {"worker_id", worker}}, seconds,
               true);
    check_body(Detail::queue_lease_body(worker, seconds), {{"worker_id", worker}}, seconds, true);
    check_body(Detail::lease_renewal_body(token, seconds), {{"lease_token", token}}, seconds, true);
    // A record that is JSON itself comes back as the same value.
    const bool record_utf8 = Zarn::Build::Util::is_valid_utf8(key);
    const std::string record = record_utf8 ? "{\"k\":" + Detail::json_quote_of(key) + "}" : "{}";
    const auto result = Detail::action_result_body(token, record);
    check_body(result, {{"lease_token", token}}, 0, false);
    if (result && record_utf8) {
        const auto parsed = Zarn::Json::Strict::parse(*result);
        const Zarn::Json::Strict::Value* record = parsed->find("record");
        const Zarn::Json::Strict::Value* inner = record ? record->find("k") : nullptr;
        if (inner == nullptr || inner->if_string() == nullptr || *inner->if_string() != key) std::abort();
    }
    check_header(worker);
    check_header(token);
    return 0;
}
