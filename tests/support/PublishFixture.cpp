// PublishFixture: releases and binary variants on a registry fixture.
#include "support/PublishFixture.hpp"

#include <fstream>

#include <fmt/format.h>

#include "support/RegistrySeed.hpp"
#include "support/TarFixtures.hpp"

namespace ZarnTest {

using namespace Zarn::Build::Registry;

// Builds archives, publish requests and ready-made registry records for tests. There are two ways
// in: publish and publish_variant only build a PUT request for the caller to send, while
// store_release and store_variant write the blob file and then the table entry themselves. Both
// store helpers name the blob by the digest of its bytes, through blob_file, so record and file
// agree. A variant needs its release stored first.
std::string small_tar(std::string_view content, std::string_view top) {
    return to_string(TarBuilder().file(fmt::format("{}/README", top), content).finish());
}

// demo_sha is computed from demo_tar, which works because demo_tar is declared first in the class.
// Without a service the users and tokens are skipped, as the base constructor has already reported
// the failure.
PublishFixture::PublishFixture() : demo_tar(small_tar("hello\n")), demo_sha(digest_of(demo_tar)) {
    if (!service) return;
    add_user("alice", Role::Publisher);
    add_user("bob", Role::Reader);
    alice = mint("alice", {"read", "publish"});
    bob = mint("bob", {"read", "publish"});
}

Req PublishFixture::publish(std::string_view name, std::string_view version, std::string_view body,
                            std::string_view token) {
    Req request("PUT", fmt::format("/api/v1/packages/{}/{}", name, version));
    request.bearer(token).body(body);
    return request;
}

Req PublishFixture::publish_variant(std::string_view name, std::string_view version, std::string_view variant,
                                    std::string_view body, std::string_view token) {
    Req request("PUT", fmt::format("/api/v1/packages/{}/{}/binaries/{}", name, version, variant));
    request.bearer(token).body(body);
    return request;
}

namespace {

void write_blob(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on to the record.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void PublishFixture::store_release(const std::string& name, const std::string& version, std::string_view bytes) {
    const std::string digest = digest_of(bytes);
    write_blob(blob_file(digest), bytes);
    // An existing package is reused because seed_package would replace it and drop the releases it
    // already holds.
    auto package = service->packages.find(name);
    PackageMeta& record =
        package != service->packages.end() ? package->second : seed_package(*service, name, {"alice"});
    seed_release(record, version, digest, bytes.size());
}

void PublishFixture::store_variant(const std::string& name, const std::string& version, const std::string& variant,
                                   std::string_view bytes) {
    const std::string digest = digest_of(bytes);
    write_blob(blob_file(digest), bytes);
    // Both at() calls throw std::out_of_range when the package or the release has not been stored
    // yet.
    seed_variant(service->packages.at(name).releases.at(version), variant, digest, bytes.size());
}

std::filesystem::path PublishFixture::blob_file(std::string_view sha256) const {
    // A digest starting with "ab12" lands in cas/blobs/ab/ under its full name.
    return service->config.data_dir / "cas" / "blobs" / std::string(sha256.substr(0, 2)) / std::string(sha256);
}

std::size_t PublishFixture::staged_entries() const {
    const std::filesystem::path root = service->config.data_dir / "tmp";
    if (!std::filesystem::exists(root)) return 0;
    // Counts direct entries only; a directory with files in it counts as one.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(root), {}));
}

std::string PublishFixture::last_outcome(std::string_view action) const {
    // Walks from the back, so the newest matching entry wins over older ones with the same action.
    for (auto entry = service->audits.rbegin(); entry != service->audits.rend(); ++entry) {
        if (entry->action == action) return entry->outcome;
    }
    return {};
}

}  // namespace ZarnTest
