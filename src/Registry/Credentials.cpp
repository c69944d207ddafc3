// Random identifiers and password hashing.
#include "Registry/Credentials.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Zarn/Build/Util/Sha256.hpp"
#include "Zarn/Encoding/Hex.hpp"

namespace Zarn::Build::Registry::Detail {

namespace {

constexpr int kPasswordRounds = 20000;

void fill_random(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(out + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // Secrets must never come from a predictable source; without kernel randomness the
            // registry cannot mint credentials safely, so it stops rather than guess.
            std::abort();
        }
    }
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    fill_random(buffer.data(), buffer.size());
    return Zarn::Encoding::Hex::encode(std::span<const unsigned char>(buffer));
}

std::string derive_password_hash(std::string_view salt, std::string_view password) {
    std::string input;
    input.reserve(salt.size() + password.size() + 80);
    input.append(salt).append(":").append(password);
    std::string hash = Util::sha256_hex(std::string_view(input));
    for (int round = 0; round < kPasswordRounds; ++round) {
        input.assign(hash).append(":").append(salt);
        hash = Util::sha256_hex(std::string_view(input));
    }
    return hash;
}

}  // namespace Zarn::Build::Registry::Detail
