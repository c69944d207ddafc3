// PublishFixture: a registry with a publisher "alice", a reader "bob" and their tokens, small tar
// archives, and helpers that publish, seed and inspect releases and binary variants.
//
//   auto answer = call(publish("demo", "1.0.0", demo_tar, alice));
//   EXPECT_EQ(answer.status, 201);
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/RegistryFixture.hpp"
#include "support/RegistrySeed.hpp"

namespace ZarnTest {

// A tar archive holding one file "<top>/README" with `content`.
[[nodiscard]] std::string small_tar(std::string_view content, std::string_view top = "demo");

class PublishFixture : public RegistryFixture {
  protected:
    PublishFixture();

    // PUT of a source release or a binary variant with a bearer token; add headers on the result.
    [[nodiscard]] static Req publish(std::string_view name, std::string_view version, std::string_view body,
                                     std::string_view token);
    [[nodiscard]] static Req publish_variant(std::string_view name, std::string_view version, std::string_view variant,
                                             std::string_view body, std::string_view token);

    // A release and its blob put straight into the tables and the blob store without the publish
    // route; a new package is owned by alice.
    void store_release(const std::string& name, const std::string& version, std::string_view bytes);
    // A variant and its blob put straight into the tables of an existing release.
    void store_variant(const std::string& name, const std::string& version, const std::string& variant,
                       std::string_view bytes);

    [[nodiscard]] std::filesystem::path blob_file(std::string_view sha256) const;
    // Entries left in the upload staging directory of the data directory (0 when it does not exist).
    [[nodiscard]] std::size_t staged_entries() const;
    // The outcome of the last audit entry with `action`, "" when there is none.
    [[nodiscard]] std::string last_outcome(std::string_view action) const;

    std::string alice;     // token of the publisher alice: "read" and "publish"
    std::string bob;       // token of the reader bob: "read" and "publish" (his role grants only read)
    std::string demo_tar;  // small_tar("hello\n")
    std::string demo_sha;
};

}  // namespace ZarnTest
