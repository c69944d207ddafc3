// Fuzz target: signing-seed contents and signature/key texts from outside never trip a sanitizer, and
// each answer (one seed or one error, one boolean or one error) is the one a plain reference check
// predicts. The input up to the first line feed is the signature text, the rest the key text; the whole
// input is also taken as the content of a seed file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "Build/Provenance/SeedText.hpp"
#include "Zarn/Build/Provenance/Signing.hpp"
#include "Zarn/Build/Provenance/Verification.hpp"

namespace {

using Zarn::Result::ErrorKind;

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_hex(std::string_view text) {
    for (char c : text) {
        if (nibble(c) < 0) return false;
    }
    return true;
}

bool all_space(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
    }
    return true;
}

void check_seed_text(std::string_view input) {
    const bool accepted = input.size() >= 64 && all_hex(input.substr(0, 64)) && all_space(input.substr(64));
    const auto seed = Zarn::Build::Provenance::Detail::seed_from_text(input);
    if (seed.has_value() != accepted) std::abort();
    if (!seed) {
        if (seed.error().kind != ErrorKind::InvalidArgument || seed.error().message.empty()) std::abort();
        return;
    }
    const auto bytes = seed->bytes();
    if (bytes.size() != 32) std::abort();
    for (std::size_t i = 0; i < 32; ++i) {
        const int expected = nibble(input[2 * i]) * 16 + nibble(input[2 * i + 1]);
        if (std::to_integer<int>(bytes[i]) != expected) std::abort();
    }
}

// The InvalidArgument message the reference expects for one text, or "" when the text is well formed.
std::string expected_refusal(std::string_view text, std::size_t length, std::string_view label) {
    if (text.size() != length) {
        return std::string(label) + " must be exactly " + std::to_string(length) + " hex characters, got " +
               std::to_string(text.size());
    }
    if (!all_hex(text)) return std::string(label) + " contains a non-hexadecimal character";
    return "";
}

void check_verification(std::string_view input) {
    const std::size_t split = input.find('\n');
    const std::string_view signature = input.substr(0, split);
    const std::string_view key = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    std::string refusal = expected_refusal(signature, 128, "Ed25519 signature");
    if (refusal.empty()) refusal = expected_refusal(key, 64, "Ed25519 public key");

    static constexpr std::string_view kMessage = "qel-package-v1\ndemo@1.2.3\nsha256:\n";
    const auto verified = Zarn::Build::Provenance::verify_message(std::as_bytes(std::span(kMessage)), signature, key);
    if (!refusal.empty()) {
        if (verified || verified.error().kind != ErrorKind::InvalidArgument || verified.error().message != refusal) {
            std::abort();
        }
    } else if (!verified && verified.error().domain != Zarn::Result::kCryptoDomain) {
        // Well-formed texts reach the crypto layer; only it may still refuse (a key it cannot import).
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!Zarn::Build::Provenance::signing_available()) std::abort();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_seed_text(input);
    check_verification(input);
    return 0;
}
