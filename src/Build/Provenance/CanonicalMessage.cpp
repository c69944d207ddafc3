// The canonical texts that publishers sign and fetchers verify.
#include "Zarn/Build/Provenance/CanonicalMessage.hpp"

namespace Zarn::Build::Provenance {

namespace {

// Builds newline-terminated texts that bind a name and version, or a variant id, to a digest. The
// differing first lines keep a package text from ever equalling a binary one, and any changed byte
// here would invalidate existing signatures.
constexpr std::string_view kPackageTag = "qel-package-v1\n";
constexpr std::string_view kBinaryTag = "qel-binary-v1\n";
constexpr std::string_view kDigestLine = "\nsha256:";

}  // namespace

std::string canonical_package_message(std::string_view name, std::string_view version, std::string_view digest) {
    std::string message;
    message.reserve(kPackageTag.size() + name.size() + 1 + version.size() + kDigestLine.size() + digest.size() + 1);
    message.append(kPackageTag).append(name).append("@").append(version);
    message.append(kDigestLine).append(digest).append("\n");
    return message;
}

std::string canonical_binary_message(std::string_view variant_id, std::string_view digest) {
    std::string message;
    message.reserve(kBinaryTag.size() + variant_id.size() + kDigestLine.size() + digest.size() + 1);
    message.append(kBinaryTag).append(variant_id).append(kDigestLine).append(digest).append("\n");
    return message;
}

}  // namespace Zarn::Build::Provenance
