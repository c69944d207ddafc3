// Arbitrary bodies for the queue-lease, action-lease, renew and result routes through
// RegistryService::handle_request, on a temporary data directory with a stored action record and a
// lease with a known token: never a crash, and every answer is one that these routes give.
//
// Input: the first byte picks the route (modulo 4), the rest is the request body. The lease token
// "00112233445566778899aabbccddeeff" and the action key of 64 "a" are seeded before every input.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

using namespace Zarn::Build::Registry;

const std::string kKey(64, 'a');
constexpr std::string_view kLeaseToken = "00112233445566778899aabbccddeeff";

struct Fixture {
    Zarn::FileSystem::TempDir dir{"fuzz_registry_work_queue_"};
    std::unique_ptr<RegistryService> service;
    std::string token;

    Fixture() {
        RegistryConfig config;
        config.data_dir = dir.path() / "data";
        auto opened = RegistryService::open(std::move(config));
        if (!opened) std::abort();
        service = std::move(*opened);
        if (!service->create_user("pat", "password1", Role::Publisher)) std::abort();
        auto minted = service->create_token("pat", "fuzz", {"read", "publish"}, 0);
        if (!minted) std::abort();
        token = *minted;
    }

    // The same starting state for every input: the record, the queue and one hour-long lease.
    void seed() {
        std::lock_guard hold(service->mutex);
        const auto record = service->action_record_path(kKey);
        std::filesystem::remove_all(record);
        std::filesystem::create_directories(record.parent_path());
        std::ofstream(record) << R"({"action_key":")" << kKey << R"("})";
        service->action_queue.clear();
        const std::string other(64, 'b');
        const std::string_view queued[] = {kKey, other};
        (void)service->action_queue.enqueue(queued);
        service->action_queue.store_lease(ActionLeaseRecord{.action_key = kKey,
                                                            .worker_id = "",
                                                            .lease_token = std::string(kLeaseToken),
                                                            .expires_epoch = now_epoch_seconds() + 3600});
    }
};

using Answer = std::pair<int, std::string_view>;

// Every answer of each route, success included ("" for a success body).
const std::set<Answer> kAnswers[4] = {
    // queue lease
    {{200, ""}, {400, "invalid_lease"}, {404, "not_found"}, {404, "empty"}},
    // action lease
    {{200, ""},
     {400, "invalid_json"},
     {400, "invalid_lease"},
     {400, "invalid_key"},
     {404, "not_found"},
     {409, "already_leased"},
     {500, "storage_error"}},
    // renew
    {{200, ""}, {409, "not_leased"}, {400, "invalid_json"}, {403, "invalid_lease_token"}, {400, "invalid_lease"}},
    // result
    {{200, ""},
     {400, "invalid_key"},
     {409, "not_leased"},
     {400, "invalid_json"},
     {403, "invalid_lease_token"},
     {400, "invalid_record"},
     {400, "missing_blobs"},
     {500, "storage_error"}},
};

const char* const kPaths[4] = {"/api/v1/queue/lease", "/api/v1/actions/lease", "/api/v1/actions/{}/renew",
                               "/api/v1/actions/{}/result"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    fixture.seed();
    const int route = data[0] % 4;
    HttpRequest request;
    request.method = "POST";
    request.path = kPaths[route];
    if (const auto at = request.path.find("{}"); at != std::string::npos) request.path.replace(at, 2, kKey);
    request.target = request.path;
    request.headers.insert_or_assign("authorization", "Bearer " + fixture.token);
    request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

    const HttpResponse response = fixture.service->handle_request(request);
    if (!std::unique_lock(fixture.service->mutex, std::try_to_lock).owns_lock()) std::abort();
    auto parsed = Zarn::Json::Strict::parse(response.body);
    if (!parsed || !parsed->is_object() || !response.body.ends_with('\n')) std::abort();
    std::string code;
    if (const auto* error = parsed->find("error")) {
        const auto* text = error->is_object() ? error->find("code") : nullptr;
        if (text == nullptr || !text->is_string()) std::abort();
        code = *text->if_string();
    }
    if (!kAnswers[route].contains(Answer{response.status, code})) std::abort();
    return 0;
}
