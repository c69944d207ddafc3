// TrustedProxies: the reverse proxies whose "X-Forwarded-For" header names the client that the login
// throttle counts, in place of the connection's own peer.
//
//   TrustedProxies proxies;
//   if (!proxies.add("127.0.0.1")) { usage error }
//   std::string client = proxies.client_address(request.peer_address, request.header("x-forwarded-for"));
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Zarn::Build::Registry {

// The address of dotted-decimal IPv4 text ("a.b.c.d", each part 0..255 without leading zeros),
// in network byte order; nothing for any other text (a port, blanks, IPv6, a host name).
[[nodiscard]] std::optional<std::uint32_t> parse_ipv4(std::string_view text);

class TrustedProxies {
  public:
    // Trusts one more proxy address; false (and nothing trusted) when `address` is no dotted-quad IPv4.
    [[nodiscard]] bool add(std::string_view address);
    [[nodiscard]] bool empty() const noexcept { return addresses_.empty(); }
    [[nodiscard]] bool contains(std::string_view address) const;

    // The client as a trusted `peer` names it: walking `forwarded_for` from its right end, the first
    // entry that is no trusted proxy. Every entry left of it is the client's own text and never read.
    // An untrusted peer, a missing header, an entry on the walk that is no IPv4 address, or a header of
    // trusted proxies only leave `peer`.
    [[nodiscard]] std::string client_address(std::string_view peer,
                                             std::optional<std::string_view> forwarded_for) const;

  private:
    std::set<std::uint32_t> addresses_;
};

}  // namespace Zarn::Build::Registry
