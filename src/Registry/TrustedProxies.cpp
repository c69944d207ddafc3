// The walk of "X-Forwarded-For" from its right end, through the trusted proxies, to the client.
#include "Zarn/Build/Registry/TrustedProxies.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace Zarn::Build::Registry {

namespace {

// "255.255.255.255" is the longest dotted quad.
constexpr std::size_t kMaxIpv4TextBytes = 15;

std::string_view trim_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > kMaxIpv4TextBytes || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
    return address.s_addr;
}

bool TrustedProxies::add(std::string_view address) {
    const auto parsed = parse_ipv4(address);
    if (parsed) addresses_.insert(*parsed);
    return parsed.has_value();
}

bool TrustedProxies::contains(std::string_view address) const {
    const auto parsed = parse_ipv4(address);
    return parsed && addresses_.contains(*parsed);
}

std::string TrustedProxies::client_address(std::string_view peer, std::optional<std::string_view> forwarded_for) const {
    if (!forwarded_for || !contains(peer)) return std::string(peer);
    std::string_view rest = *forwarded_for;
    // Each proxy appends the address it was reached from, so the right end is the only part that a
    // trusted hop wrote; the walk stops at the first entry that it cannot vouch for.
    for (;;) {
        const std::size_t comma = rest.rfind(',');
        const std::string_view entry = trim_blanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        const auto parsed = parse_ipv4(entry);
        if (!parsed) return std::string(peer);
        if (!addresses_.contains(*parsed)) return std::string(entry);
        if (comma == std::string_view::npos) return std::string(peer);
        rest = rest.substr(0, comma);
    }
}

}  // namespace Zarn::Build::Registry
