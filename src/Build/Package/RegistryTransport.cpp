// The registry client's transport: base URL parsing, its error builder and one HTTP exchange,
// spoken directly over a socket for http:// and through curl for https://.
#include "Build/Package/RegistryTransport.hpp"

#include <netdb.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "Build/Package/CurlRun.hpp"
#include "Build/Package/FetchError.hpp"
#include "Zarn/Build/Http/HttpReplyParser.hpp"
#include "Zarn/Build/Http/HttpSocket.hpp"
#include "Zarn/Build/Http/HttpWire.hpp"
#include "Zarn/Build/Platform/FileOps.hpp"
#include "Zarn/Build/Platform/ProcessSupervisor.hpp"
#include "Zarn/Build/Util/Json.hpp"
#include "Zarn/Encoding/Url.hpp"
#include "Zarn/Str/Str.hpp"
#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"
#include "Zarn/System/TempDir.hpp"

namespace Zarn::Build::Package::Detail {
namespace {

using System::SystemErrorCode;
using Clock = std::chrono::steady_clock;
using Registry::HttpClientResponse;

constexpr std::string_view kCurlMissing = "HTTPS registry operations require curl (OpenSSL/Zarn::Net not linked)";

Result::Error io_error(std::string_view message) { return make_registry_error(SystemErrorCode::IoError, message); }

// A step of the curl request failed: the transport's own I/O error, with the step's error kept below it.
Result::Error request_failed(const Result::Error& cause) {
    return Result::with_cause(io_error("HTTPS request failed: " + cause.message), cause);
}

Result::Error invalid_url(std::string_view message) {
    return make_registry_error(SystemErrorCode::InvalidArgument, message);
}

bool is_space_or_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
}

// RFC 9110 token characters.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The time left before `deadline`, at most `cap`, and at least 1 ms while any is left.
std::chrono::milliseconds wait_budget(Clock::time_point deadline, std::chrono::milliseconds cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
    return std::max(std::chrono::milliseconds(1), std::min(left, cap));
}

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};

// A connected socket, and the wait time-out both its options hold.
struct Connection {
    System::OwnedFd fd;
    std::chrono::milliseconds wait;
};

// The system's reason goes with the address: a refusal, a time-out and an unreachable network
// call for different remedies.
Result::Error connect_failed(const ParsedHttpUrl& url, int error_number) {
    return System::make_system_error(SystemErrorCode::IoError,
                                     fmt::format("registry client: connect to {}:{} failed", url.host, url.port),
                                     error_number);
}

Result::Result<Connection> connect_plain(const ParsedHttpUrl& url, Clock::time_point deadline,
                                         const TransportLimits& limits) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const std::string service = std::to_string(url.port);
    if (const int resolved = ::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &raw);
        resolved != 0 || raw == nullptr) {
        if (raw != nullptr) ::freeaddrinfo(raw);
        return Result::failure(io_error(fmt::format("registry client: failed resolving host '{}': {}", url.host,
                                                    resolved != 0 ? ::gai_strerror(resolved) : "no address")));
    }
    const std::unique_ptr<addrinfo, AddrInfoDeleter> answer(raw);
    System::OwnedFd socket_fd(::socket(answer->ai_family, answer->ai_socktype | SOCK_CLOEXEC, answer->ai_protocol));
    if (!socket_fd) return Result::failure(io_error("registry client: socket() failed"));
    const auto budget = wait_budget(deadline, limits.socket_wait);
    Registry::Detail::set_socket_timeouts(socket_fd.get(), budget);
    if (budget == std::chrono::milliseconds::zero()) return Result::failure(connect_failed(url, ETIMEDOUT));
    if (::connect(socket_fd.get(), answer->ai_addr, answer->ai_addrlen) != 0) {
        // A blocking connect cut by the socket's send time-out reports EINPROGRESS: it timed out.
        return Result::failure(connect_failed(url, errno == EINPROGRESS ? ETIMEDOUT : errno));
    }
    return Connection{std::move(socket_fd), budget};
}

// One socket's wait time-out (SO_SNDTIMEO or SO_RCVTIMEO) kept within the exchange's deadline. The
// option is set again only when the time left drops below the value it holds, so a phase pays one
// setsockopt at most, and one per call only in the last `socket_wait` before the deadline.
class SocketWait {
  public:
    // `applied`: what the option holds now.
    SocketWait(int fd, int option, Clock::time_point deadline, std::chrono::milliseconds cap,
               std::chrono::milliseconds applied)
        : fd_(fd), option_(option), deadline_(deadline), cap_(cap), applied_(applied) {}

    // Bounds the next wait by the time left; false when none is left.
    bool arm() {
        const auto budget = wait_budget(deadline_, cap_);
        if (budget == std::chrono::milliseconds::zero()) return false;
        if (budget < applied_) {
            Registry::Detail::set_socket_timeout(fd_, option_, budget);
            applied_ = budget;
        }
        return true;
    }

  private:
    int fd_;
    int option_;
    Clock::time_point deadline_;
    std::chrono::milliseconds cap_;
    std::chrono::milliseconds applied_;
};

// Sends every byte without raising SIGPIPE, each send bounded by the time left: a peer that keeps
// taking a little at a time cannot hold the exchange past its deadline.
bool send_before_deadline(int fd, std::string_view bytes, int flags, SocketWait& wait) {
    while (!bytes.empty()) {
        if (!wait.arm()) return false;
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The room every receive offers at least: replies of a few MiB arrive in few calls.
constexpr std::size_t kMinimumReceiveBytes = 262144;

// One receive appended to `buffer` straight into its spare capacity (at least kMinimumReceiveBytes,
// growing the buffer when it has less), so nothing is copied unless the buffer has to grow. Returns
// what recv returned.
ssize_t receive_into(int fd, std::string& buffer) {
    const std::size_t held = buffer.size();
    const std::size_t room = std::max(buffer.capacity() - held, kMinimumReceiveBytes);
    ssize_t got = 0;
    buffer.resize_and_overwrite(held + room, [&](char* data, std::size_t) {
        got = ::recv(fd, data + held, room, 0);
        return held + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    return got;
}

// Asks for transparent huge pages under the 2 MiB-aligned part of a reserved reply buffer: a 60 MiB
// body then costs a few dozen page faults instead of some fifteen thousand, which took as long as
// the transfer itself. Only the advice can fail, and then the buffer just keeps small pages.
void prefer_huge_pages(std::string& buffer) {
    constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t end = (begin + buffer.capacity()) & ~(kHugePageBytes - 1);
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// A reply as received: its head as parsed (nothing when malformed), and the body after it.
struct ReceivedReply {
    std::optional<HttpClientResponse> head;
    std::string body;
};

Result::Error reply_too_large(const TransportLimits& limits) {
    return io_error(fmt::format("registry client: reply exceeds {} bytes", limits.max_reply_bytes));
}

// Reads into `buffer` until the server closes, each wait bounded by the time left; more than
// `most` bytes in it fails.
Result::Result<void> receive_until_closed(int fd, std::string& buffer, std::uint64_t most, SocketWait& wait,
                                          const TransportLimits& limits) {
    for (;;) {
        if (!wait.arm()) return Result::failure(io_error("registry client: recv() failed"));
        const ssize_t got = receive_into(fd, buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Result::failure(io_error("registry client: recv() failed"));
        if (got == 0) return {};
        if (buffer.size() > most) return Result::failure(reply_too_large(limits));
    }
}

// The Content-Length a reply head announces, when it announces one.
std::optional<std::uint64_t> announced_length(const std::optional<HttpClientResponse>& head) {
    if (!head) return std::nullopt;
    const auto field = head->headers.find("content-length");
    if (field == head->headers.end()) return std::nullopt;
    return Str::parse_unsigned(field->second);
}

// Reads the reply until the server closes. The head is read first; the body then goes into a
// buffer of its own, reserved from the announced Content-Length (never beyond the reply cap), so
// a large download is received in large reads and held once, without being moved.
Result::Result<ReceivedReply> receive_reply(int fd, SocketWait& wait, const TransportLimits& limits) {
    std::string received;
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        if (!wait.arm()) return Result::failure(io_error("registry client: recv() failed"));
        const std::size_t searched = received.size() < 3 ? 0 : received.size() - 3;
        const ssize_t got = receive_into(fd, received);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Result::failure(io_error("registry client: recv() failed"));
        if (received.size() > limits.max_reply_bytes) return Result::failure(reply_too_large(limits));
        if (got == 0) return Result::failure(io_error("registry client: malformed HTTP response"));
        head_end = Registry::Detail::find_head_end(received, searched);
    }
    const std::size_t head_size = head_end + 4;
    ReceivedReply reply{.head = Registry::Detail::parse_http_reply(
                            std::string_view(received).substr(0, head_size),
                            {.status = Registry::Detail::StatusRule::StrictOrZero, .set_cookies_apart = false}),
                        .body = {}};
    const std::uint64_t body_most = limits.max_reply_bytes - head_size;
    const std::uint64_t expected = std::min(announced_length(reply.head).value_or(0), body_most);
    reply.body.reserve(static_cast<std::size_t>(expected) + kMinimumReceiveBytes);
    prefer_huge_pages(reply.body);
    reply.body.append(std::string_view(received).substr(head_size));
    ZARN_TRY(receive_until_closed(fd, reply.body, body_most, wait, limits));
    return reply;
}

Result::Result<RawHttpReply> send_plain(const ParsedHttpUrl& url, std::string_view method, std::string_view path,
                                        const HeaderMap& headers, std::string_view body,
                                        const TransportLimits& limits) {
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    const auto [socket_fd, connect_wait] = ZARN_TRY(connect_plain(url, deadline, limits));

    const std::string head = Registry::Detail::request_head(method, path, url.host, url.port, headers, body.size());
    // The body goes out from the caller's buffer rather than a copy joined to the head (an upload
    // may be 16 MiB); MSG_MORE lets the head share the body's first segment.
    SocketWait send_wait(socket_fd.get(), SO_SNDTIMEO, deadline, limits.socket_wait, connect_wait);
    if (!send_before_deadline(socket_fd.get(), head, body.empty() ? 0 : MSG_MORE, send_wait) ||
        !send_before_deadline(socket_fd.get(), body, 0, send_wait)) {
        return Result::failure(io_error("registry client: send() failed"));
    }

    SocketWait receive_wait(socket_fd.get(), SO_RCVTIMEO, deadline, limits.socket_wait, connect_wait);
    ReceivedReply received = ZARN_TRY(receive_reply(socket_fd.get(), receive_wait, limits));
    if (!received.head) return Result::failure(io_error("registry client: malformed HTTP response"));
    return RawHttpReply{.status = received.head->status,
                        .headers = std::move(received.head->headers),
                        .body = std::move(received.body)};
}

// The header lines curl reads from its header file. Empty "Expect:" and "Content-Type:" lines stop
// curl from adding its own "100-continue" wait and form type to bodies.
std::string curl_header_lines(const HeaderMap& headers) {
    std::string lines;
    for (const auto& [name, value] : headers) lines.append(name).append(": ").append(value).append("\n");
    if (!headers.contains("Expect")) lines.append("Expect:\n");
    if (!headers.contains("Content-Type")) lines.append("Content-Type:\n");
    return lines;
}

Result::Result<RawHttpReply> send_curl(const ParsedHttpUrl& url, std::string_view method, std::string_view path,
                                       const HeaderMap& headers, std::string_view body, const TransportLimits& limits) {
    const auto curl = Platform::resolve_executable("curl");
    if (!curl) return Result::failure(make_registry_error(SystemErrorCode::NotFound, kCurlMissing));

    auto private_dir = FileSystem::TempDir::create_unique_dir(std::filesystem::temp_directory_path(), "zarn_curl_");
    if (!private_dir) return Result::failure(request_failed(private_dir.error()));
    const std::filesystem::path header_file = *private_dir / "headers";
    auto written = Platform::atomic_write_file(header_file, curl_header_lines(headers), false, 0600);
    if (!written) return Result::failure(request_failed(written.error()));

    Platform::ProcessRequest request;
    request.executable = *curl;
    request.args = curl_leading_args();
    request.args.insert(request.args.end(), {"--silent", "--show-error", "--proto", "=https", "-X", std::string(method),
                                             "-w", "\n%{http_code}", "--header", "@" + header_file.string()});
    if (!url.userinfo.empty()) {
        auto config_args = write_curl_credentials(*private_dir / "credentials", url.userinfo);
        if (!config_args) return Result::failure(request_failed(config_args.error()));
        request.args.insert(request.args.end(), config_args->begin(), config_args->end());
    }
    if (!body.empty()) {
        request.args.insert(request.args.end(), {"--data-binary", "@-"});
        request.stdin_data = body;
    }
    request.args.push_back(fmt::format("https://{}:{}{}", url.host, url.port, path));
    request.max_stdout_bytes = limits.max_reply_bytes;
    request.timeout_ms = limits.deadline.count();

    auto run = Platform::run_supervised(request);
    if (!run) return Result::failure(request_failed(run.error()));
    if (run->stdout_truncated) {
        return Result::failure(
            io_error(fmt::format("HTTPS request failed: reply exceeds {} bytes", limits.max_reply_bytes)));
    }
    if (!Platform::run_succeeded(*run))
        return Result::failure(io_error("HTTPS request failed: " + curl_failure_text(*run)));

    // The body is everything before the last line feed, the status what "-w" wrote after it.
    RawHttpReply reply;
    const std::string& output = run->stdout_text;
    const std::size_t last_line_feed = output.rfind('\n');
    if (last_line_feed == std::string::npos) return reply;
    std::int32_t status = 0;
    if (Str::to_int(Str::trim_ascii(std::string_view(output).substr(last_line_feed + 1)), status) && status >= 0 &&
        status <= 0xFFFF) {
        reply.status = static_cast<std::uint16_t>(status);
    }
    reply.body = output.substr(0, last_line_feed);
    return reply;
}

}  // namespace

Result::Result<void> check_request_headers(const HeaderMap& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
            return Result::failure(make_registry_error(SystemErrorCode::InvalidArgument,
                                                       fmt::format("registry client: invalid header name '{}'", name)));
        }
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return Result::failure(
                make_registry_error(SystemErrorCode::InvalidArgument,
                                    fmt::format("registry client: header '{}' holds CR, LF or NUL", name)));
        }
    }
    return {};
}

// The registry client's errors follow the fetch rules: redacted, then cut to the shared cap.
Result::Error make_registry_error(SystemErrorCode code, std::string_view message) {
    return make_fetch_error(code, message);
}

Result::Result<ParsedHttpUrl> parse_registry_url(std::string_view url) {
    const std::string_view trimmed = Str::trim_ascii(url);
    const std::size_t separator = trimmed.find("://");
    if (separator == std::string_view::npos) {
        return Result::failure(invalid_url("registry URL must include http:// or https:// scheme"));
    }
    ParsedHttpUrl parsed;
    parsed.scheme = Str::to_lower_ascii(trimmed.substr(0, separator));
    if (parsed.scheme != "http" && parsed.scheme != "https") {
        return Result::failure(invalid_url("unsupported registry URL scheme (expected http/https)"));
    }
    const std::string_view rest = trimmed.substr(separator + 3);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view base_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);

    // User information ends at the authority's last "@"; the port is looked for only after it.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parsed.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    parsed.port = parsed.scheme == "http" ? 80 : 443;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::int32_t port = 0;
        if (!Str::to_int(authority.substr(colon + 1), port) || port < 1 || port > 65535) {
            return Result::failure(invalid_url("invalid port in registry URL"));
        }
        parsed.port = static_cast<std::uint16_t>(port);
    }
    if (host.empty()) return Result::failure(invalid_url("empty host in registry URL"));
    // Both go into request lines and curl's URL: a space or control byte could split them.
    if (std::ranges::any_of(host, is_space_or_control) || std::ranges::any_of(base_path, is_space_or_control)) {
        return Result::failure(invalid_url("invalid character in registry URL"));
    }
    parsed.host = host;
    parsed.base_path = base_path;
    return parsed;
}

std::string encode_segment(std::string_view segment) {
    std::string encoded = Encoding::Url::encode(segment, false);
    // Every "%" of the encoding starts a triple, so each "%2B" found is exactly one encoded "+".
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded.compare(i, 3, "%2B") == 0) {
            out += '+';
            i += 2;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

std::string package_target(std::string_view name) { return "/api/v1/packages/" + encode_segment(name); }

std::string release_target(std::string_view name, std::string_view version) {
    return package_target(name) + "/" + encode_segment(version);
}

HeaderMap authorization_headers(const RegistryAuth& auth) {
    HeaderMap headers;
    if (!auth.token.empty()) headers.emplace("Authorization", "Bearer " + auth.token);
    return headers;
}

HeaderMap bearer_headers(const RegistryAuth& auth) {
    HeaderMap headers = authorization_headers(auth);
    headers.emplace("Content-Type", "application/json");
    return headers;
}

std::string json_quote_of(std::string_view text) { return Util::json_quote_unchecked(text); }

Result::Result<RawHttpReply> send_http_request(const ParsedHttpUrl& url, std::string_view method,
                                               std::string_view target, const HeaderMap& headers, std::string_view body,
                                               const TransportLimits& limits) {
    ZARN_TRY(check_request_headers(headers));
    const std::string path = url.base_path + std::string(target);
    if (url.scheme == "http") return send_plain(url, method, path, headers, body, limits);
    return send_curl(url, method, path, headers, body, limits);
}

Result::Result<RawHttpReply> send_bodyless(std::string_view registry_url, std::string_view method,
                                           std::string_view target, const RegistryAuth& auth) {
    const ParsedHttpUrl url = ZARN_TRY(parse_registry_url(registry_url));
    return send_http_request(url, method, target, authorization_headers(auth), "");
}

}  // namespace Zarn::Build::Package::Detail
