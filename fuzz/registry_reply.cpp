// Fuzz target: registry replies and registry URLs from outside never trip a sanitizer. The input is
// read as raw reply bytes (parsed, then handed to each operation's reader) and as a registry URL; every
// answer is one value or one listed error, and an accepted URL has a port in 1..65535 and no space or
// control byte in its host or base path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "Build/Package/RegistryReplies.hpp"
#include "Build/Package/RegistryTransport.hpp"
#include "Zarn/Build/Http/HttpReplyParser.hpp"

namespace {

namespace Package = Zarn::Build::Package;

bool clean(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// A failed read must carry a system-domain code that the queries produce, and a message.
template <typename Value>
void check_read(const Zarn::Result::Result<Value>& result) {
    if (result) return;
    static const std::set<std::int32_t> kCodes = {1, 2, 3, 11, 15};
    if (result.error().domain != Zarn::Result::kSystemDomain || !kCodes.contains(result.error().code) ||
        result.error().message.empty() || result.error().message.size() > 1024) {
        std::abort();
    }
}

void check_url(std::string_view input) {
    const auto url = Package::Detail::parse_registry_url(input);
    if (!url) {
        if (url.error().code != 1) std::abort();
        return;
    }
    if (url->port == 0 || url->host.empty() || !clean(url->host) || !clean(url->base_path)) std::abort();
    if (url->scheme != "http" && url->scheme != "https") std::abort();
    if (!url->base_path.empty() && (url->base_path.front() != '/' || url->base_path.back() == '/')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_url(input);

    const auto parsed = Zarn::Build::Registry::Detail::parse_http_reply(
        input, {.status = Zarn::Build::Registry::Detail::StatusRule::StrictOrZero, .set_cookies_apart = false});
    if (!parsed) {
        if (input.find("\r\n\r\n") != std::string_view::npos) std::abort();
        return 0;
    }
    // Also read the body as if it came with a 200, so the JSON readers see every input.
    for (const std::uint16_t status : {parsed->status, std::uint16_t{200}}) {
        const Package::Detail::RawHttpReply reply{.status = status, .headers = parsed->headers, .body = parsed->body};
        check_read(Package::Detail::read_package_releases(reply, "http://h", "demo"));
        check_read(Package::Detail::read_release_detail(reply, "/t"));
        check_read(Package::Detail::read_binary_variants(reply, "/t", true));
        check_read(Package::Detail::read_binary_detail(reply, "/t"));
        check_read(Package::Detail::read_tokens(reply));
        check_read(Package::Detail::read_token_revocation(reply, "/t"));
        check_read(Package::Detail::read_package_owners(reply, "/t"));
        check_read(Package::Detail::read_yank_state(reply, "/t"));
        check_read(Package::Detail::read_worker_registration(reply));
        check_read(Package::Detail::read_action_lease(reply));
        check_read(Package::Detail::read_queue_lease(reply));
        check_read(Package::Detail::read_lease_renewal(reply));
        check_read(Package::Detail::read_result_upload(reply));
    }
    return 0;
}
