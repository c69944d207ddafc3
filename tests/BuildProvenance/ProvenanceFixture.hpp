// Shared values of the provenance tests: the RFC 8032 test-2 key, a scratch directory with seed files.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "Zarn/Build/Provenance/Signing.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"

namespace ZarnTest::Provenance {

// RFC 8032, section 7.1, TEST 2: a one-byte message 0x72.
inline constexpr std::string_view kRfcSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr std::string_view kRfcPublicKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
inline constexpr std::string_view kRfcSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
inline constexpr std::string_view kRfcMessage = "\x72";

// `text` with a-z turned to A-Z: hex texts are accepted in either case.
inline std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A scratch directory holding the RFC seed at `seed_path()`. The probe runs first, so a test that
// injects crypto faults afterwards cannot make it come out false.
class ProvenanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Zarn::Build::Provenance::signing_available());
        write_text(seed_path(), std::string(kRfcSeed) + "\n");
    }

    [[nodiscard]] std::filesystem::path seed_path() const { return scratch_ / "seed"; }
    [[nodiscard]] const std::filesystem::path& dir() const { return scratch_.path(); }

    ScratchDir scratch_{"zarn_provenance_"};
};

}  // namespace ZarnTest::Provenance
