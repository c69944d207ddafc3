// The password derivation (one SHA-256 and 20,000 more over the previous hex digest) beside the same
// 20,001 SHA-256 computations made directly with OpenSSL, to show what the registry's layers cost.
#include <benchmark/benchmark.h>

#include <openssl/sha.h>

#include <string>

#include "Registry/Credentials.hpp"

namespace {

// Both benchmarks hash the same salt and password, and their times compare only while the two do
// equal work: a change to the round count or the input layout on one side alone would spoil the
// comparison.
constexpr std::string_view kSalt = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kPassword = "correct horse battery staple";

// Writes two lowercase digits per byte, high half first: 0xa7 gives 10 and 7, so "a7".
std::string hex_of(const unsigned char* digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
}

void BM_DerivePasswordHash(benchmark::State& state) {
    for (auto _ : state) {
        auto hash = Zarn::Build::Registry::Detail::derive_password_hash(kSalt, kPassword);
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_DerivePasswordHash)->Unit(benchmark::kMillisecond);

void BM_OpenSsl20001Sha256(benchmark::State& state) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        std::string input = std::string(kSalt) + ":" + std::string(kPassword);
        SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
        for (int round = 0; round < 20000; ++round) {
            // The first input was salt, colon, password; from here on the digest comes first. Each
            // round hashes 64 + 1 + 32 = 97 characters, and with the hash before the loop that
            // makes 20,001.
            input = hex_of(digest);
            input.append(":").append(kSalt);
            SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
        }
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_OpenSsl20001Sha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
