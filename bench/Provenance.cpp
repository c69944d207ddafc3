// Provenance signing and verification beside bare OpenSSL in one run, printed as ratios at the end:
//   Verify: verify_message (hex decoding, key import, EVP one-shot) against EVP_DigestVerify with a
//           preloaded key;
//   Sign:   sign_message, which reads the seed file and imports the key on every call, against
//           EVP_DigestSign with a preloaded key.
// The message is a canonical package message, the text publishers sign.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "RatioReporter.hpp"
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"
#include "Zarn/Build/Provenance/Signing.hpp"
#include "Zarn/Build/Provenance/Verification.hpp"
#include "Zarn/Encoding/Hex.hpp"

namespace {

namespace fs = std::filesystem;
namespace Provenance = Zarn::Build::Provenance;

// Four benchmarks share one Setup, built by the first call of setup() and only read afterwards, so
// both sides of a pair work on the same message and key. Each one fetches it before its loop,
// which keeps the set-up out of the measured time, and ends with SetItemsProcessed, the source of
// the items per second that RatioReporter divides. A failed call leaves its benchmark through
// SkipWithError, and that pair then gets no ratio.
constexpr std::string_view kSeedHex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The seed file, the message, its signature and the keys, made once for every benchmark.
struct Setup {
    fs::path dir;
    fs::path seed_path;
    std::string message = Provenance::canonical_package_message("demo", "1.2.3", std::string(64, 'a'));
    std::string signature_hex;
    std::string public_key_hex;
    std::vector<std::uint8_t> signature;
    Pkey private_key;
    Pkey public_key;

    Setup() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string; afterwards it holds the name of the directory created.
        std::string pattern = (fs::temp_directory_path() / "zarn_bench_provenance_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        seed_path = dir / "seed";
        // The temporary stream is closed at the end of this statement, so the seed is in the file
        // before the next two calls read it.
        std::ofstream(seed_path) << kSeedHex << "\n";
        public_key_hex = Provenance::public_key_from_seed(seed_path).value();
        signature_hex = Provenance::sign_message(std::as_bytes(std::span(message)), seed_path).value();
        signature = *Zarn::Encoding::Hex::decode(signature_hex);
        // The 64 hex digits decode to 32 bytes, the exact length of a raw Ed25519 private key;
        // OpenSSL returns null for another length.
        const auto seed = *Zarn::Encoding::Hex::decode(kSeedHex);
        const auto public_bytes = *Zarn::Encoding::Hex::decode(public_key_hex);
        private_key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        public_key.reset(
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_bytes.data(), public_bytes.size()));
        if (!private_key || !public_key) std::abort();
    }
    // Runs at normal program exit, since the instance is static. The error_code overload reports a
    // failed removal there instead of throwing out of a destructor.
    ~Setup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_VerifyProvenance(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        auto valid = Provenance::verify_message(std::as_bytes(std::span(s.message)), s.signature_hex, s.public_key_hex);
        // Two outcomes count as failure: the call returned an error, or it ran and found the
        // signature not valid.
        if (!valid || !*valid) {
            state.SkipWithError("verify_message failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyProvenance)->Name("Verify/provenance");

void BM_VerifyOpenssl(benchmark::State& state) {
    const Setup& s = setup();
    const auto* message = reinterpret_cast<const unsigned char*>(s.message.data());
    for (auto _ : state) {
        MdCtx context(EVP_MD_CTX_new());
        // Ed25519 hashes the message itself, so the digest type must be null. EVP_DigestVerify
        // returns 1 only for a valid signature, and 0 or a negative value otherwise, hence the
        // comparison with 1 instead of a truth test.
        if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, s.public_key.get()) != 1 ||
            EVP_DigestVerify(context.get(), s.signature.data(), s.signature.size(), message, s.message.size()) != 1) {
            state.SkipWithError("EVP_DigestVerify failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyOpenssl)->Name("Verify/openssl");

void BM_SignProvenance(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        auto signature = Provenance::sign_message(std::as_bytes(std::span(s.message)), s.seed_path);
        if (!signature) {
            state.SkipWithError(signature.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(signature->data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SignProvenance)->Name("Sign/provenance");

void BM_SignOpenssl(benchmark::State& state) {
    const Setup& s = setup();
    const auto* message = reinterpret_cast<const unsigned char*>(s.message.data());
    std::array<unsigned char, 64> signature{};
    for (auto _ : state) {
        MdCtx context(EVP_MD_CTX_new());
        // EVP_DigestSign reads the buffer's capacity from length and writes the signature's size
        // back, so it is set to 64 again on each pass.
        std::size_t length = signature.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, s.private_key.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length, message, s.message.size()) != 1) {
            state.SkipWithError("EVP_DigestSign failed");
            return;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SignOpenssl)->Name("Sign/openssl");

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The suffixes must match the registered names: "Verify/provenance" gives the base "Verify",
    // which is looked up again as "Verify/openssl". Rates of 8,000 and 10,000 items per second
    // would print 0.80.
    ZarnBench::RatioReporter reporter("/provenance", "/openssl",
                                      "provenance / OpenSSL rate ratio (above 1: provenance faster)");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
