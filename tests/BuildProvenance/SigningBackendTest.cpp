// Tests of the once-only signing probe and of crypto faults passing through unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "ProvenanceFixture.hpp"
#include "Zarn/Build/Provenance/SigningSeed.hpp"
#include "Zarn/Build/Provenance/Verification.hpp"
#include "Zarn/Crypto/Ed25519.hpp"
#include "Zarn/Crypto/FaultInjection.hpp"
#include "Zarn/Encoding/Hex.hpp"
#include "support/Forked.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Provenance;
using namespace ZarnTest::Provenance;
using Zarn::Crypto::CryptoErrorCode;
using Zarn::Crypto::FaultOperation;
using Zarn::Crypto::ScopedFaultGuard;
using ZarnTest::as_bytes;

const std::string kUnavailable = "Ed25519 package signing is unavailable in the linked Zarn::Crypto backend";

// The probe whose first run meets a fault must be the first call of its process; a forked copy of a
// test process may have probed already, so that check runs in a fresh start of this binary, which
// this variable turns into the check alone. Its argument is a seed path.
constexpr const char* kFaultFirstVariable = "ZARN_PROVENANCE_FAULT_FIRST_PROBE";

int fault_first_probe(const fs::path& seed_path) {
    {
        const ScopedFaultGuard guard({FaultOperation::Ed25519FromRawSeed, CryptoErrorCode::BackendFailure, 0});
        FORKED_CHECK(!signing_available());
    }
    // Never retried, and every operation refuses before looking at its arguments.
    FORKED_CHECK(!signing_available());
    const auto verified = verify_message(as_bytes("m"), "not hex", "");
    FORKED_CHECK(!verified.has_value() && verified.error().message == kUnavailable);
    FORKED_CHECK(verified.error().kind == Zarn::Result::ErrorKind::Unsupported);
    const auto signature = sign_message(as_bytes("m"), seed_path);
    FORKED_CHECK(!signature.has_value() && signature.error().message == kUnavailable);
    const auto created = generate_signing_seed(seed_path.parent_path() / "never");
    FORKED_CHECK(!created.has_value() && created.error().message == kUnavailable);
    FORKED_CHECK(!fs::exists(seed_path.parent_path() / "never"));
    return 0;
}

[[maybe_unused]] const bool kFaultFirstChild = [] {
    if (const char* seed_path = std::getenv(kFaultFirstVariable)) ::_exit(fault_first_probe(seed_path));
    return false;
}();

using BuildProvenanceProbe = ProvenanceTest;

TEST_F(BuildProvenanceProbe, ProbeRunsOncePerProcess) {
    // The fixture probed already: a fault on key import now fails signing but not the probe.
    const auto outcome = ZarnTest::run_forked([&] {
        FORKED_CHECK(signing_available());
        const ScopedFaultGuard guard({FaultOperation::Ed25519FromRawSeed, CryptoErrorCode::BackendFailure, 0});
        FORKED_CHECK(signing_available());
        FORKED_CHECK(!sign_message(as_bytes(kRfcMessage), seed_path()).has_value());
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;

    const auto fresh = ZarnTest::run_forked([&] {
        ::setenv(kFaultFirstVariable, seed_path().c_str(), 1);
        ::execl("/proc/self/exe", "test_BuildProvenance", static_cast<char*>(nullptr));
        return 99;
    });
    EXPECT_EQ(fresh.exit_code, 0) << fresh.diagnostics;
}

// The error a bare crypto call gives under `operation`'s fault, beside the provenance call's.
void expect_passed_through(FaultOperation operation, const std::function<Zarn::Result::Error()>& crypto_call,
                           const std::function<Zarn::Result::Error()>& provenance_call) {
    const ScopedFaultGuard guard({operation, CryptoErrorCode::BackendFailure, 0});
    const Zarn::Result::Error expected = crypto_call();
    const Zarn::Result::Error actual = provenance_call();
    EXPECT_EQ(actual.message, expected.message);
    EXPECT_EQ(actual.domain, expected.domain);
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.kind, expected.kind);
}

TEST_F(BuildProvenanceProbe, CryptoFaultsComeBackUnchangedAndLeaveNoFile) {
    const auto seed_bytes = *Zarn::Encoding::Hex::decode(kRfcSeed);
    const auto seed = std::as_bytes(std::span(seed_bytes));
    const auto key = Zarn::Crypto::Ed25519PrivateKey::from_raw_seed(seed).value();
    const std::string old_seed = ZarnTest::read_text(seed_path());
    const fs::path fresh = dir() / "fresh";

    expect_passed_through(
        FaultOperation::Ed25519Generate, [] { return Zarn::Crypto::Ed25519PrivateKey::generate().error(); },
        [&] { return generate_signing_seed(fresh).error(); });
    expect_passed_through(
        FaultOperation::Ed25519Generate, [] { return Zarn::Crypto::Ed25519PrivateKey::generate().error(); },
        [&] { return generate_signing_seed(seed_path()).error(); });
    expect_passed_through(
        FaultOperation::Ed25519FromRawSeed,
        [&] { return Zarn::Crypto::Ed25519PrivateKey::from_raw_seed(seed).error(); },
        [&] { return public_key_from_seed(seed_path()).error(); });
    expect_passed_through(
        FaultOperation::Ed25519FromRawSeed,
        [&] { return Zarn::Crypto::Ed25519PrivateKey::from_raw_seed(seed).error(); },
        [&] { return sign_message(as_bytes(kRfcMessage), seed_path()).error(); });
    expect_passed_through(
        FaultOperation::Ed25519Sign, [&] { return Zarn::Crypto::sign_ed25519(as_bytes(kRfcMessage), key).error(); },
        [&] { return sign_message(as_bytes(kRfcMessage), seed_path()).error(); });

    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(ZarnTest::read_text(seed_path()), old_seed);
    EXPECT_EQ(ZarnTest::list_names(dir()), std::vector<std::string>{"seed"});
}

}  // namespace
