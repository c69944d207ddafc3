// HTTP server costs:
//   parsing one request head whole, and a 16 KiB head arriving one byte at a time with the
//   resumed terminator search beside a search from the buffer's start after every byte;
//   one loopback request/response round trip through HttpServer and send_loopback_http.
// With "--serve" the program instead serves a small JSON body on 127.0.0.1 until SIGINT/SIGTERM,
// printing the bound port first; bench/http_server.sh points wrk at it and at nginx.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "Zarn/Build/Http/HttpWire.hpp"
#include "Zarn/Build/Registry/HttpLoopbackClient.hpp"
#include "Zarn/Build/Registry/HttpServer.hpp"

namespace {

using namespace Zarn::Build::Registry;

constexpr const char* kSmallBody = "{\"status\":\"ok\",\"schema_version\":1}\n";

const std::string kTypicalHead =
    "GET /api/v1/packages/zlib/1.3.1?include=binaries&limit=20 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\nUser-Agent: bench/1.0\r\nAccept: application/json\r\n"
    "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n"
    "Cookie: qel_session=abcdef0123456789; theme=dark\r\nContent-Length: 0\r\n\r\n";

void BM_ParseTypicalHead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Detail::parse_request_head(kTypicalHead, {}));
}
BENCHMARK(BM_ParseTypicalHead);

std::string long_head() { return "GET / HTTP/1.1\r\nX: " + std::string(16 * 1024, 'a') + "\r\n\r\n"; }

// `resume` chooses between continuing the search and restarting it from the buffer's start.
void feed_byte_by_byte(benchmark::State& state, bool resume) {
    const std::string head = long_head();
    for (auto _ : state) {
        std::string buffer;
        std::size_t search_from = 0;
        for (char byte : head) {
            buffer.push_back(byte);
            auto parsed = Detail::parse_request_head(buffer, {}, resume ? search_from : 0);
            if (auto* more = std::get_if<Detail::NeedMoreBytes>(&parsed)) {
                search_from = more->search_from;
                continue;
            }
            benchmark::DoNotOptimize(parsed);
            break;
        }
    }
}
void BM_HeadByteByByteResumedSearch(benchmark::State& state) { feed_byte_by_byte(state, true); }
void BM_HeadByteByByteSearchFromStart(benchmark::State& state) { feed_byte_by_byte(state, false); }
BENCHMARK(BM_HeadByteByByteResumedSearch);
BENCHMARK(BM_HeadByteByByteSearchFromStart);

void BM_LoopbackRoundTrip(benchmark::State& state) {
    HttpServer server;
    if (!server.start({}, [](const HttpRequest&) { return HttpResponse::json(200, kSmallBody); })) {
        state.SkipWithError("server did not start");
        return;
    }
    for (auto _ : state) {
        auto response = send_loopback_http(server.bound_port(), "GET", "/small", {}, "");
        if (!response || response->status != 200) {
            state.SkipWithError("request failed");
            break;
        }
    }
}
BENCHMARK(BM_LoopbackRoundTrip);

int serve() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server threads inherit the mask
    HttpServer server;
    auto started = server.start({}, [](const HttpRequest&) { return HttpResponse::json(200, kSmallBody); });
    if (!started) {
        std::fprintf(stderr, "bench_HttpServer: %s\n", started.error().message.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(server.bound_port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
