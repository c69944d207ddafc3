// Keyed-function and Ed25519 costs:
//   PBKDF2-HMAC-SHA256 with 100000 iterations into 32 bytes, the built-in routine beside OpenSSL,
//   printed at the end as a built-in/OpenSSL ratio (the built-in routine compresses each HMAC pad
//   once per call and then runs two compressions per iteration);
//   Ed25519 signing and verification of a 64-byte message, compared with `openssl speed ed25519`
//   by bench/ed25519.sh.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <span>

#include "RatioReporter.hpp"
#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Crypto/KeyDerivation.hpp"

namespace {

using namespace Zarn::Crypto;

constexpr std::uint32_t kIterations = 100000;

void run_pbkdf2(benchmark::State& state, const ProviderOptions& options) {
    const auto password = std::as_bytes(std::span("correct horse battery staple"));
    const auto salt = std::as_bytes(std::span("0123456789abcdef"));
    std::array<std::byte, 32> key{};
    for (auto _ : state) {
        auto derived = pbkdf2_hmac_sha256_into(password, salt, kIterations, key, options);
        if (!derived) {
            state.SkipWithError(derived.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(key.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Pbkdf2Builtin(benchmark::State& state) { run_pbkdf2(state, ProviderOptions{"", true}); }
void BM_Pbkdf2Openssl(benchmark::State& state) { run_pbkdf2(state, ProviderOptions{}); }
BENCHMARK(BM_Pbkdf2Builtin)->Name("Pbkdf2Sha256x100000/builtin")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2Openssl)->Name("Pbkdf2Sha256x100000/openssl")->Unit(benchmark::kMillisecond);

const std::array<std::byte, 64> kMessage{};

void BM_Ed25519Sign(benchmark::State& state) {
    const std::array<std::byte, 32> seed{std::byte{1}};
    const auto key = Ed25519PrivateKey::from_raw_seed(seed);
    if (!key) {
        state.SkipWithError(key.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto signature = sign_ed25519(kMessage, *key);
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519Sign)->Name("Ed25519Sign");

void BM_Ed25519Verify(benchmark::State& state) {
    const std::array<std::byte, 32> seed{std::byte{1}};
    const auto key = Ed25519PrivateKey::from_raw_seed(seed);
    const auto signature = key ? sign_ed25519(kMessage, *key) : Zarn::Result::failure(key.error());
    const auto public_key = key ? key->public_key() : Zarn::Result::failure(key.error());
    if (!signature || !public_key) {
        state.SkipWithError("Ed25519 set-up failed");
        return;
    }
    for (auto _ : state) {
        auto verdict = verify_ed25519(kMessage, *signature, *public_key);
        if (!verdict || !*verdict) {
            state.SkipWithError("Ed25519 verification failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519Verify)->Name("Ed25519Verify");

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ZarnBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
