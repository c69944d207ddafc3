// Arbitrary requests through RegistryService::handle_request on a temporary data directory: never a
// crash, the service mutex is free after every request, and every "/api/" answer is a JSON object
// (or the empty body of an OPTIONS answer).
//
// Input: method, path, header lines ("name: value"), cookie lines ("name=value") and the body,
// separated by NUL bytes; missing parts are empty.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Build/Registry/RegistryService.hpp"
#include "Zarn/Json/Strict.hpp"
#include "Zarn/System/TempDir.hpp"

namespace {

using namespace Zarn::Build::Registry;

// One service is built on the first input and kept for the whole process, so whatever a request
// stores is still there for the requests after it. request_of cuts the raw bytes into a request
// with the help of split and trim, and handle_request answers it. The mutex check comes next and
// also runs after an exception, while the shape of the answer is checked only if one was returned.
// A failed check or a failed setup step aborts, which the fuzzer records as a crash.
struct Fixture {
    Zarn::FileSystem::TempDir dir{"fuzz_registry_request_"};
    std::unique_ptr<RegistryService> service;

    Fixture() {
        RegistryConfig config;
        config.data_dir = dir.path() / "data";
        config.web_root = dir.path() / "web";
        config.admin_password = "admin-secret";
        auto opened = RegistryService::open(std::move(config));
        if (!opened) std::abort();
        service = std::move(*opened);
        if (!service->create_user("bob", "password1", Role::Reader)) std::abort();
        if (!service->create_token("bob", "fuzz", {"read"}, 0)) std::abort();
    }
};

// Returns at least one part, even for empty text, so parts[0] can be read without a check. Once
// max_parts is reached the last part keeps its separators: "a,b,c" split at ',' with a limit of 2
// gives "a" and "b,c". The parts are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    parts.push_back(text);
    return parts;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The limit of five parts leaves NUL bytes after the fourth separator inside the body.
HttpRequest request_of(std::string_view input) {
    const auto parts = split(input, '\0', 5);
    HttpRequest request;
    request.method = parts[0];
    request.target = parts.size() > 1 ? parts[1] : "";
    const std::size_t question = request.target.find('?');
    // Without a '?' the position is npos, and substr then takes the whole target as the path.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) {
        for (const std::string_view pair :
             split(std::string_view(request.target).substr(question + 1), '&', SIZE_MAX)) {
            // Nothing is percent-decoded, and a repeated name keeps its last value: "/x?a=1&a=2&b"
            // gives a = "2" and b = "".
            const std::size_t equals = pair.find('=');
            request.query.insert_or_assign(
                std::string(pair.substr(0, equals)),
                equals == std::string_view::npos ? "" : std::string(pair.substr(equals + 1)));
        }
    }
    if (parts.size() > 2) {
        for (const std::string_view line : split(parts[2], '\n', SIZE_MAX)) {
            // Only the first colon separates, so "Host: a:80" becomes "host" with the value
            // "a:80"; a line without a colon is dropped.
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(trim(line.substr(0, colon)));
            // Lowers ASCII letters only ('A' is 65, 'a' is 97), so the result does not depend on
            // the locale.
            for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            request.headers.insert_or_assign(std::move(name), std::string(trim(line.substr(colon + 1))));
        }
    }
    if (parts.size() > 3) {
        for (const std::string_view line : split(parts[3], '\n', SIZE_MAX)) {
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) continue;
            request.cookies.insert_or_assign(std::string(trim(line.substr(0, equals))),
                                             std::string(trim(line.substr(equals + 1))));
        }
    }
    if (parts.size() > 4) request.body = parts[4];
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const HttpRequest request = request_of(std::string_view(reinterpret_cast<const char*>(data), size));
    bool answered = false;
    HttpResponse response;
    try {
        response = fixture.service->handle_request(request);
        answered = true;
    } catch (const std::exception&) {
        // The server turns an escaping exception into its own 500 answer.
    }
    // The temporary lock is released at the end of this condition, so the check itself does not
    // hold up the next request.
    if (!std::unique_lock(fixture.service->mutex, std::try_to_lock).owns_lock()) std::abort();
    if (!answered || !request.path.starts_with("/api/") || request.path.size() < 5) return 0;
    // This must return before the parse below, because an empty body is not a JSON object.
    if (response.status == 204) {
        if (!response.body.empty()) std::abort();
        return 0;
    }
    auto parsed = Zarn::Json::Strict::parse(response.body);
    if (!parsed || !parsed->is_object() || !response.body.ends_with('\n')) std::abort();
    return 0;
}
