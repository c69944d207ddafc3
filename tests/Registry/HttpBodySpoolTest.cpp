// Request bodies spooled to disk as they arrive, and answers that nothing a client sends after its
// request can cut: over real loopback connections, against the server and one connection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Registry/BodySpool.hpp"
#include "Registry/DiskRoom.hpp"
#include "Registry/HttpConnection.hpp"
#include "Zarn/Build/Registry/HttpServer.hpp"
#include "Zarn/Build/Util/Sha256.hpp"
#include "support/CapturedLog.hpp"
#include "support/Forked.hpp"
#include "support/JsonErrorBody.hpp"
#include "support/LoopbackSocket.hpp"
#include "support/ScratchDir.hpp"

namespace {

using namespace Zarn::Build::Registry;
using namespace std::chrono_literals;
using Zarn::Testing::receive_buffer_of;
using Zarn::Testing::send_bytes;
using Zarn::Testing::split_raw_response;
using Zarn::Testing::unread_bytes_of;
namespace fs = std::filesystem;

// Descriptors of this process open on a file in `directory`; an unnamed file shows as
// "<directory>/#<inode> (deleted)".
int files_open_in(const fs::path& directory) {
    int open = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.native().starts_with(directory.native() + "/")) ++open;
    }
    return open;
}

bool wait_for_files_open(const fs::path& directory, int expected) {
    for (int look = 0; look < 1000; ++look) {
        if (files_open_in(directory) == expected) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Bytes that show any shift, drop or repeat of a piece.
std::string patterned(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        text[index] = static_cast<char>('a' + (index * 7 + index / 251) % 26);
    return text;
}

std::string put_head(std::uint64_t length) {
    return fmt::format("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", length);
}

// Everything received until the peer ends the connection, and whether it ended it by a reset.
struct Received {
    std::string bytes;
    bool reset = false;
};

Received receive_to_end(int fd) {
    Received received;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) received.reset = errno == ECONNRESET;
        if (got <= 0) return received;
        received.bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string status_of(std::string_view response) { return std::string(response.substr(0, response.find("\r\n"))); }

// A loopback client and the server's end of its connection, which a test drives by hand as the I/O
// loop would: each turn waits a little for input and lets the connection read.
struct DrivenConnection {
    Zarn::System::OwnedFd client;
    Detail::HttpConnection connection;
    Detail::HttpClock::time_point now;

    bool drive_until(const std::function<bool()>& done) {
        for (int turn = 0; turn < 500 && !done(); ++turn) {
            pollfd ready{.fd = connection.fd(), .events = POLLIN | POLLRDHUP, .revents = 0};
            (void)::poll(&ready, 1, 10);
            connection.on_readable(now);
        }
        return done();
    }
};

std::optional<DrivenConnection> driven_connection(const Detail::ConnectionLimits& limits = {}) {
    const Zarn::Testing::LoopbackListener listener = Zarn::Testing::listen_loopback();
    auto client = Zarn::Testing::connect_loopback(listener.port);
    Zarn::System::OwnedFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client || !accepted) return std::nullopt;
    const auto now = Detail::HttpClock::now();
    return DrivenConnection{.client = std::move(client),
                            .connection = Detail::HttpConnection(std::move(accepted), "127.0.0.1", limits, now),
                            .now = now};
}

// Keeps the last body the handler saw, and whether a body file was still open while it ran.
class BodyRecorder {
  public:
    explicit BodyRecorder(fs::path spool) : spool_(std::move(spool)) {}

    HttpHandler handler() {
        return [this](const HttpRequest& request) {
            std::lock_guard lock(mutex_);
            body_ = request.body;
            files_at_handler_ = files_open_in(spool_);
            return HttpResponse::json(200, "{}\n");
        };
    }
    std::string body() {
        std::lock_guard lock(mutex_);
        return body_;
    }
    int files_at_handler() {
        std::lock_guard lock(mutex_);
        return files_at_handler_;
    }

  private:
    fs::path spool_;
    std::mutex mutex_;
    std::string body_;
    int files_at_handler_ = -1;
};

class RegistryHttpServerSpool : public ::testing::Test {
  protected:
    RegistryHttpServerSpool() { fs::create_directory(spool_); }

    void serve(HttpHandler handler, HttpServerOptions options = {}) {
        options.body_spool_directory = spool_;
        auto started = server_.start(std::move(options), std::move(handler));
        ASSERT_TRUE(started) << started.error().message;
        port_ = server_.bound_port();
    }

    ZarnTest::ScratchDir scratch_{"registry_spool_"};
    fs::path spool_ = scratch_ / "bodies";
    HttpServer server_;
    std::uint16_t port_ = 0;
};

TEST_F(RegistryHttpServerSpool, BodiesReachTheHandlerByteExactTheLongOnesThroughAnUnnamedFile) {
    BodyRecorder recorder(spool_);
    serve(recorder.handler());
    struct Case {
        std::size_t length;
        bool spooled;
    };
    for (const Case& test : {Case{1000, false}, Case{Detail::kSpoolThresholdBytes, false},
                             Case{Detail::kSpoolThresholdBytes + 1, true}, Case{5 << 20, true}}) {
        SCOPED_TRACE(test.length);
        const std::string body = patterned(test.length);
        auto client = Zarn::Testing::connect_loopback(port_);
        ASSERT_TRUE(client);
        ASSERT_TRUE(send_bytes(client.get(), put_head(body.size()) + body.substr(0, body.size() / 2)));
        // While the rest is still to come, a long body is in a file of the spool, and a short one is not.
        if (test.spooled) {
            EXPECT_TRUE(wait_for_files_open(spool_, 1));
        } else {
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(files_open_in(spool_), 0);
        }
        // The rest in uneven pieces, with a pause now and then.
        std::size_t sent = body.size() / 2;
        for (std::size_t piece = 1; sent < body.size(); ++piece) {
            const std::size_t size = std::min(body.size() - sent, 1000 + piece * 7919 % 300000);
            ASSERT_TRUE(send_bytes(client.get(), std::string_view(body).substr(sent, size)));
            sent += size;
            if (piece % 8 == 0) std::this_thread::sleep_for(5ms);
        }
        const Received answer = receive_to_end(client.get());
        EXPECT_EQ(status_of(answer.bytes), "HTTP/1.1 200 OK");
        const std::string seen = recorder.body();
        EXPECT_EQ(seen.size(), body.size());
        EXPECT_TRUE(seen == body) << "the handler saw other bytes";
        // The file was read and closed before the handler ran, and nothing named is left.
        EXPECT_EQ(recorder.files_at_handler(), 0);
        EXPECT_TRUE(fs::is_empty(spool_));
    }
}

TEST_F(RegistryHttpServerSpool, AnUploadReachesItsHandlerAsItsSpoolFileHashedOnTheWay) {
    struct Seen {
        std::string body;
        std::uint64_t file_size = 0;
        std::string file_digest;
        std::string file_bytes;
        bool in_file = false;
    };
    std::mutex mutex;
    Seen seen;
    const HttpHeadCheck uploads = [](const HttpRequest&) { return HeadVerdict{.answer = {}, .body_as_file = true}; };
    auto started =
        server_.start({.head_check = uploads, .body_spool_directory = spool_}, [&](const HttpRequest& request) {
            std::lock_guard lock(mutex);
            seen = Seen{};
            seen.body = request.body;
            seen.in_file = request.body_file != nullptr;
            if (request.body_file) {
                seen.file_size = request.body_file->size();
                seen.file_digest = request.body_file->sha256().value_or("");
                seen.file_bytes = request.body_file->load().value_or("");
            }
            return HttpResponse::json(200, "{}\n");
        });
    ASSERT_TRUE(started) << started.error().message;
    port_ = server_.bound_port();
    for (const std::size_t length :
         {std::size_t{1000}, std::size_t{Detail::kSpoolThresholdBytes + 1}, std::size_t{3 << 20}}) {
        SCOPED_TRACE(length);
        const std::string body = patterned(length);
        EXPECT_EQ(status_of(Zarn::Testing::exchange_raw(port_, put_head(body.size()) + body)), "HTTP/1.1 200 OK");
        std::lock_guard lock(mutex);
        const bool spooled = length > Detail::kSpoolThresholdBytes;
        EXPECT_EQ(seen.in_file, spooled);
        if (spooled) {
            EXPECT_TRUE(seen.body.empty());
            EXPECT_EQ(seen.file_size, body.size());
            EXPECT_EQ(seen.file_digest, Zarn::Build::Util::sha256_hex(body));
            EXPECT_TRUE(seen.file_bytes == body) << "the file holds other bytes";
        } else {
            EXPECT_TRUE(seen.body == body);
        }
    }
    // The file went with the request: nothing of it stays open or named.
    EXPECT_TRUE(wait_for_files_open(spool_, 0));
    EXPECT_TRUE(fs::is_empty(spool_));
}

// Reads the "100 Continue" that invites a body, waiting at most `wait` for it.
bool invited(int fd, std::chrono::milliseconds wait) {
    constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return false;
    std::string received(kInterim.size(), '\0');
    return ::recv(fd, received.data(), received.size(), MSG_WAITALL) == static_cast<ssize_t>(kInterim.size()) &&
           received == kInterim;
}

std::string invited_put(std::uint64_t length) {
    return fmt::format("PUT /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n", length);
}

TEST_F(RegistryHttpServerSpool, ShortBodiesHoldBodyMemoryApartFromTheStorageOfLongOnes) {
    BodyRecorder recorder(spool_);
    serve(recorder.handler(), {.body_memory_bytes = 1000});
    // A short body takes the whole memory and stops halfway; the next short one waits for memory,
    // while a long one, on disk, is read at once.
    auto holder = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(holder && send_bytes(holder.get(), invited_put(1000)));
    ASSERT_TRUE(invited(holder.get(), 10s));
    ASSERT_TRUE(send_bytes(holder.get(), std::string(500, 'h')));
    auto short_one = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(short_one && send_bytes(short_one.get(), invited_put(600)));
    EXPECT_FALSE(invited(short_one.get(), 300ms));
    const std::string long_body = patterned(Detail::kSpoolThresholdBytes + 1);
    auto long_one = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(long_one && send_bytes(long_one.get(), invited_put(long_body.size())));
    ASSERT_TRUE(invited(long_one.get(), 10s));
    ASSERT_TRUE(send_bytes(long_one.get(), long_body));
    EXPECT_EQ(status_of(receive_to_end(long_one.get()).bytes), "HTTP/1.1 200 OK");
    // The memory comes back with the holder's answer, and goes to the one waiting.
    ASSERT_TRUE(send_bytes(holder.get(), std::string(500, 'h')));
    EXPECT_EQ(status_of(receive_to_end(holder.get()).bytes), "HTTP/1.1 200 OK");
    ASSERT_TRUE(invited(short_one.get(), 10s));
    ASSERT_TRUE(send_bytes(short_one.get(), std::string(600, 's')));
    EXPECT_EQ(status_of(receive_to_end(short_one.get()).bytes), "HTTP/1.1 200 OK");
    EXPECT_EQ(recorder.body(), std::string(600, 's'));
}

// As the server sets them up: the spool counts into the tally of the room of its disk.
TEST(RegistryBodySpool, ItCountsTheBytesOfItsOpenFilesInTheRoomOfItsDisk) {
    ZarnTest::ScratchDir scratch("registry_spool_tally_");
    auto room = Detail::DiskRoom::open(scratch.path(), 0);
    ASSERT_TRUE(room);
    auto spool = Detail::BodySpool::open(scratch.path(), Detail::SpoolFiles::UnnamedWherePossible, (*room)->tally());
    ASSERT_TRUE(spool);
    std::optional<std::uint64_t> free;
    (*room)->grant(true, [&](std::optional<std::uint64_t> limit) {
        free = limit;
        return std::uint64_t{0};
    });
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0U);
    {
        auto first = spool->create();
        auto second = spool->create();
        ASSERT_TRUE(first && second);
        ASSERT_EQ(first->append(std::string(3000, 'a')), 0);
        ASSERT_EQ(second->append(std::string(500, 'b')), 0);
        EXPECT_EQ(spool->bytes_held(), 3500U);
        EXPECT_EQ((*room)->tally()->load(), 3500U);
        // Handed on (to the handler's thread), a body keeps its count until its file closes.
        Detail::SpooledBody moved = std::move(*first);
        EXPECT_EQ(spool->bytes_held(), 3500U);
        *second = std::move(moved);
        EXPECT_EQ(spool->bytes_held(), 3000U);
    }
    EXPECT_EQ(spool->bytes_held(), 0U);
}

TEST_F(RegistryHttpServerSpool, ABodyTheSpoolCannotTakeIsAnsweredStorageErrorAndDrained) {
    ZarnTest::CapturedLog log(Zarn::Log::Level::Error);
    BodyRecorder recorder(spool_);
    serve(recorder.handler());
    // No file can be made any more.
    fs::remove(spool_);
    const std::string body = patterned(1 << 20);
    auto client = Zarn::Testing::connect_loopback(port_);
    ASSERT_TRUE(client);
    // The whole body goes out although the answer came after the head: it is drained, not reset.
    ASSERT_TRUE(send_bytes(client.get(), put_head(body.size()) + body));
    const Received answer = receive_to_end(client.get());
    EXPECT_FALSE(answer.reset);
    const auto response = split_raw_response(answer.bytes);
    EXPECT_EQ(status_of(response.head), "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(Zarn::Testing::is_json_error(response.body, "storage_error", "cannot store the request body"))
        << response.body;
    const auto logged = log.messages("Registry", Zarn::Log::Level::Error);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_NE(logged[0].find("the body of PUT /upload from 127.0.0.1 cannot be stored"), std::string::npos)
        << logged[0];
    // A short body does not need the spool.
    auto small = Zarn::Testing::exchange_raw(port_, put_head(1000) + patterned(1000));
    EXPECT_EQ(status_of(small), "HTTP/1.1 200 OK");
}

// A write that fails midway (here: past the process's file size limit, as a full disk would) is the
// server's failure: answered 500, drained; another body within the limit is stored as before.
TEST_F(RegistryHttpServerSpool, AWriteOfTheSpoolFailingMidwayIsAnsweredStorageError) {
    const ZarnTest::ForkedOutcome outcome = ZarnTest::run_forked([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{.rlim_cur = 1 << 20, .rlim_max = RLIM_INFINITY};
        FORKED_CHECK(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        BodyRecorder recorder(spool_);
        HttpServer server;
        FORKED_CHECK(server.start({.body_spool_directory = spool_}, recorder.handler()));
        const std::string body = patterned(3 << 20);
        auto client = Zarn::Testing::connect_loopback(server.bound_port());
        FORKED_CHECK(client);
        FORKED_CHECK(send_bytes(client.get(), put_head(body.size()) + body));
        const Received answer = receive_to_end(client.get());
        FORKED_CHECK(!answer.reset);
        const auto response = split_raw_response(answer.bytes);
        FORKED_CHECK(status_of(response.head) == "HTTP/1.1 500 Internal Server Error");
        FORKED_CHECK(Zarn::Testing::is_json_error(response.body, "storage_error", "cannot store the request body"));
        FORKED_CHECK(wait_for_files_open(spool_, 0));
        const std::string fits = patterned(512 << 10);
        const std::string stored = Zarn::Testing::exchange_raw(server.bound_port(), put_head(fits.size()) + fits);
        FORKED_CHECK(status_of(stored) == "HTTP/1.1 200 OK");
        FORKED_CHECK(recorder.body() == fits);
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
}

// The classic failure: the answer's last bytes are still in the kernel when its end is written, and
// closing over the client's unread extra bytes resets the connection and drops them.
TEST_F(RegistryHttpServerSpool, AnAnswerIsDeliveredWholeWhateverTheClientSendsAfterItsRequest) {
    const auto download = std::make_shared<const std::string>(patterned(8 << 20));
    serve([&](const HttpRequest&) { return HttpResponse::json(200, download); });
    const std::string request = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
    struct Case {
        std::string_view name;
        std::string with_request;  // sent in the same send as the request
        bool byte_while_reading;   // one more byte once the answer is coming
        bool half_close;           // the client ends its sending side after the request
    };
    const Case cases[] = {
        {"a stray byte", "x", false, false},
        {"a pipelined request", "GET /next HTTP/1.1\r\nHost: t\r\n\r\n", false, false},
        {"a byte while the answer comes", "", true, false},
        {"a client that ended its sending side", "", false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto client = Zarn::Testing::connect_loopback(port_);
        ASSERT_TRUE(client);
        ASSERT_TRUE(send_bytes(client.get(), request + test.with_request));
        if (test.half_close) ::shutdown(client.get(), SHUT_WR);
        Received answer;
        if (test.byte_while_reading) {
            char first[65536];
            const ssize_t got = ::recv(client.get(), first, sizeof first, 0);
            ASSERT_GT(got, 0);
            answer.bytes.assign(first, static_cast<std::size_t>(got));
            ASSERT_TRUE(send_bytes(client.get(), "y"));
        }
        const Received rest = receive_to_end(client.get());
        answer.bytes += rest.bytes;
        EXPECT_FALSE(rest.reset) << "reset after " << answer.bytes.size() << " bytes";
        const auto response = split_raw_response(answer.bytes);
        EXPECT_EQ(status_of(response.head), "HTTP/1.1 200 OK");
        EXPECT_EQ(response.body.size(), download->size());
        EXPECT_TRUE(response.body == *download) << "the answer came back changed";
    }
}

TEST(RegistryHttpServerSpoolFiles, NamedFilesAreUnlinkedAtOnceAndOnlyTheirLeftoversAreSwept) {
    ZarnTest::ScratchDir scratch("registry_spool_files_");
    auto spool = Detail::BodySpool::open(scratch.path(), Detail::SpoolFiles::Named);
    ASSERT_TRUE(spool) << spool.error().message;
    auto body = spool->create();
    ASSERT_TRUE(body) << body.error().message;
    ASSERT_EQ(body->append("first "), 0);
    ASSERT_EQ(body->append(patterned(100000)), 0);
    EXPECT_TRUE(fs::is_empty(scratch.path()));
    auto loaded = body->load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == "first " + patterned(100000));

    const std::string leftover = ".body.spool_0123456789abcdef";
    const std::vector<std::string> kept = {".body.spool_0123456789ABCDEF", ".body.spool_0123",
                                           ".head.spool_0123456789abcdef", "body.spool_0123456789abcdef", "notes.txt"};
    std::ofstream(scratch / leftover) << "x";
    for (const std::string& name : kept) std::ofstream(scratch / name) << "x";
    fs::create_directory(scratch / ".body.spool_fedcba9876543210");
    const Zarn::System::OwnedFd directory(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(Detail::remove_spool_leftovers(directory.get(), scratch.path()), std::vector{scratch / leftover});
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(scratch / name)) << name;
    EXPECT_TRUE(fs::is_directory(scratch / ".body.spool_fedcba9876543210"));
}

// One connection of the I/O loop, driven by hand: a body sent away, whether it waits for its grant or
// is being spooled, is answered busy and its file dropped.
TEST(RegistryHttpConnection, ABodySentAwayBeforeOrDuringItsSpoolIsAnsweredBusyAndItsFileAndHeadDropped) {
    ZarnTest::ScratchDir scratch("registry_spool_away_");
    auto spool = Detail::BodySpool::open(scratch.path());
    ASSERT_TRUE(spool);
    for (const bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "while spooled" : "while waiting for its grant");
        Detail::ConnectionLimits limits;
        limits.body_spool = &*spool;
        auto driven = driven_connection(limits);
        ASSERT_TRUE(driven);
        auto& [client, connection, now] = *driven;
        ASSERT_TRUE(send_bytes(client.get(), put_head(1 << 20) + patterned(100000)));
        ASSERT_TRUE(driven->drive_until([&] { return connection.reading_body(); }));
        if (granted) {
            connection.grant_body_bytes(1 << 20, now);
            ASSERT_TRUE(
                driven->drive_until([&] { return connection.body_received_since_grant().value_or(0) >= 50000; }));
            EXPECT_EQ(files_open_in(scratch.path()), 1);
        }
        ASSERT_FALSE(connection.head_request().headers.empty());
        connection.send_away(now);
        EXPECT_EQ(files_open_in(scratch.path()), 0);
        EXPECT_TRUE(fs::is_empty(scratch.path()));
        // Nor does it keep its parsed head while it drains: heads stop being counted once answered.
        EXPECT_TRUE(connection.head_request().headers.empty());
        EXPECT_TRUE(connection.head_request().path.empty());
        EXPECT_TRUE(connection.state() == Detail::ConnectionState::Lingering ||
                    connection.state() == Detail::ConnectionState::Writing);
        const auto response = split_raw_response(receive_to_end(client.get()).bytes);
        EXPECT_EQ(status_of(response.head), "HTTP/1.1 503 Service Unavailable");
        EXPECT_NE(response.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << response.head;
        EXPECT_TRUE(Zarn::Testing::is_json_error(response.body, "server_busy", "the server is busy; try again later"))
            << response.body;
        // The rest it sent is drained; its close ends the connection.
        client = {};
        EXPECT_TRUE(driven->drive_until([&] { return connection.state() == Detail::ConnectionState::Closed; }));
    }
}

TEST(RegistryHttpConnection, ItsKernelSendBufferIsCappedAndAHeadHoldsWhatCameNotAReceiveChunk) {
    const Zarn::Testing::LoopbackListener listener = Zarn::Testing::listen_loopback();
    auto client = Zarn::Testing::connect_loopback(listener.port);
    ASSERT_TRUE(client);
    Zarn::System::OwnedFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    const auto now = Detail::HttpClock::now();
    Detail::ConnectionLimits limits;
    limits.send_buffer_bytes = 65536;
    Detail::HttpConnection connection(std::move(accepted), "127.0.0.1", limits, now);
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(::getsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
    EXPECT_EQ(size, 2 * 65536);  // the kernel doubles it for its bookkeeping, and keeps it there
    // A head arriving a few bytes at a time holds about what came.
    for (const std::string_view piece : {"GET / HT", "TP/1.1\r\n", "Host: t\r\n"}) {
        ASSERT_TRUE(send_bytes(client.get(), piece));
        pollfd ready{.fd = connection.fd(), .events = POLLIN, .revents = 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        connection.on_readable(now);
    }
    EXPECT_TRUE(connection.awaiting_head());
    EXPECT_GE(connection.head_bytes_held(), 25U);
    EXPECT_LT(connection.head_bytes_held(), 256U);
}

// A body that used its step up waits for the next as one waiting for its first grant does: it is not
// read and has no deadline, only a hang-up is watched for, and its next step reads what its socket
// already holds: at once, or once the loop reports it readable (a turn that grants many).
TEST(RegistryHttpConnection, ABodyStoppedAtItsStepIsParkedUntilItsNextAndAHangUpMeanwhileIsAnswered) {
    using Read = Detail::HttpConnection::GrantedRead;
    for (const auto& [hangs_up, next_read] :
         {std::pair{false, Read::Now}, std::pair{false, Read::Later}, std::pair{true, Read::Now}}) {
        SCOPED_TRACE(hangs_up                 ? "its client ends its sending short"
                     : next_read == Read::Now ? "its next step comes, read at once"
                                              : "its next step comes, read when the loop says so");
        auto driven = driven_connection();
        ASSERT_TRUE(driven);
        auto& [client, connection, now] = *driven;
        const std::string body = patterned(3000);
        ASSERT_TRUE(send_bytes(client.get(), put_head(body.size()) + body.substr(0, 2000)));
        ASSERT_TRUE(driven->drive_until([&] { return connection.reading_body(); }));
        for (int look = 0; look < 500 && unread_bytes_of(connection.fd()) < 2000; ++look)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(unread_bytes_of(connection.fd()), 2000);

        connection.grant_body_bytes(1000, now);
        EXPECT_EQ(connection.body_received(), 1000U);
        EXPECT_TRUE(connection.body_stopped());
        EXPECT_TRUE(connection.parked());
        EXPECT_EQ(connection.wanted_events(), std::uint32_t{EPOLLRDHUP});
        EXPECT_EQ(connection.deadline(), Detail::HttpClock::time_point::max());
        connection.on_readable(now);  // a readiness reported before it stopped reads nothing more
        EXPECT_EQ(connection.body_received(), 1000U);
        connection.cap_input();
        EXPECT_LE(receive_buffer_of(connection.fd()), 32768);

        if (hangs_up) {
            ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
            ASSERT_TRUE(driven->drive_until([&] { return connection.state() != Detail::ConnectionState::Reading; }));
            const auto response = split_raw_response(receive_to_end(client.get()).bytes);
            EXPECT_EQ(status_of(response.head), "HTTP/1.1 400 Bad Request") << response.head;
            continue;
        }
        connection.grant_body_bytes(body.size(), now, next_read);
        if (next_read == Read::Later) {
            EXPECT_EQ(connection.body_received(), 1000U) << "nothing read in the granting turn";
            EXPECT_EQ(connection.wanted_events(), std::uint32_t{EPOLLIN | EPOLLRDHUP});
            connection.on_readable(now);
        }
        EXPECT_EQ(connection.body_received(), 2000U);
        EXPECT_FALSE(connection.parked());
        EXPECT_GT(receive_buffer_of(connection.fd()), 32768);
        ASSERT_TRUE(send_bytes(client.get(), body.substr(2000)));
        ASSERT_TRUE(driven->drive_until([&] { return connection.state() == Detail::ConnectionState::Ready; }));
        EXPECT_EQ(connection.take_request().body, body);
    }
}

// A short body is read into memory granted whole: it holds its room while it arrives, and gives it
// back the moment it is answered, not once its client closes. A head that waits for room holds none.
TEST(RegistryHttpConnection, ABodyInMemoryAnsweredBeforeItsEndGivesItsRoomBackAtOnce) {
    enum class Ending : std::uint8_t { SentAway, Stopped, HungUpShort };
    struct Case {
        Ending ending;
        const char* name;
        const char* status;
    };
    for (const Case& c : {Case{Ending::SentAway, "sent away", "HTTP/1.1 503 Service Unavailable"},
                          Case{Ending::Stopped, "its client stopped", "HTTP/1.1 408 Request Timeout"},
                          Case{Ending::HungUpShort, "its client hung up short", "HTTP/1.1 400 Bad Request"}}) {
        SCOPED_TRACE(c.name);
        auto driven = driven_connection();
        ASSERT_TRUE(driven);
        auto& [client, connection, now] = *driven;
        constexpr std::size_t kDeclared = 65536;
        constexpr std::size_t kSent = kDeclared - 6;
        ASSERT_TRUE(send_bytes(client.get(), put_head(kDeclared) + patterned(kSent)));
        ASSERT_TRUE(driven->drive_until([&] { return connection.reading_body(); }));
        EXPECT_EQ(connection.buffer_bytes_held(), 0U);

        connection.grant_body_bytes(kDeclared, now);
        ASSERT_TRUE(driven->drive_until([&] { return connection.body_received() == kSent; }));
        EXPECT_GT(connection.buffer_bytes_held(), kDeclared);

        switch (c.ending) {
            case Ending::SentAway: connection.send_away(now); break;
            case Ending::Stopped: connection.expire(now); break;
            case Ending::HungUpShort:
                ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
                ASSERT_TRUE(
                    driven->drive_until([&] { return connection.state() != Detail::ConnectionState::Reading; }));
                break;
        }
        EXPECT_TRUE(connection.state() == Detail::ConnectionState::Lingering ||
                    connection.state() == Detail::ConnectionState::Writing);
        EXPECT_EQ(connection.buffer_bytes_held(), 0U);
        EXPECT_EQ(status_of(receive_to_end(client.get()).bytes), c.status);
    }
}

}  // namespace
