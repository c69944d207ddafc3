// The blobs a process has found to hold their digest: keyed by file identity, settled files only,
// bounded by use and trusted for a limited time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Registry/VerifiedBlobs.hpp"

using Zarn::Build::Registry::Detail::FileIdentity;
using Zarn::Build::Registry::Detail::VerifiedBlobs;

namespace {

// As long as a SHA-256 digest in hex, 64 characters; the set compares it and is given no file to
// hash.
const std::string kDigest(64, 'a');
// The base from which the tests derive other identities by altering a field. It last changed at
// second 1000, and later() is second 100000, so a hash begun then is well past the settling time.
const FileIdentity kBlob{.device = 8, .inode = 1234, .size = 4096, .change_seconds = 1000, .change_nanoseconds = 5};

// Long after kBlob last changed.
std::chrono::system_clock::time_point later() { return std::chrono::system_clock::from_time_t(100000); }

}  // namespace

TEST(RegistryVerifiedBlobs, OnlyTheSameFileUnchangedWithTheSameDigestIsVerified) {
    VerifiedBlobs blobs;
    EXPECT_FALSE(blobs.verified(kBlob, kDigest));
    blobs.remember(kBlob, kDigest, later());
    EXPECT_TRUE(blobs.verified(kBlob, kDigest));
    EXPECT_TRUE(blobs.verified(kBlob, kDigest));  // as often as asked

    struct Case {
        std::string what;
        FileIdentity identity;
        std::string digest;
    };
    // Copies kBlob before applying the change, so each case differs from the remembered identity
    // in one field, and a comparison that left that field out would fail its case.
    const auto changed = [](auto change) {
        FileIdentity identity = kBlob;
        change(identity);
        return identity;
    };
    const std::vector<Case> cases = {
        {"another device", changed([](FileIdentity& i) { i.device = 9; }), kDigest},
        {"another inode", changed([](FileIdentity& i) { i.inode = 1235; }), kDigest},
        {"another size", changed([](FileIdentity& i) { i.size = 4095; }), kDigest},
        {"changed a second later", changed([](FileIdentity& i) { i.change_seconds = 1001; }), kDigest},
        {"changed a nanosecond later", changed([](FileIdentity& i) { i.change_nanoseconds = 6; }), kDigest},
        {"another digest", kBlob, std::string(64, 'b')},
    };
    for (const Case& test : cases) EXPECT_FALSE(blobs.verified(test.identity, test.digest)) << test.what;

    // The file changed and was found good again: its new identity replaces the old one.
    const FileIdentity rewritten = cases[3].identity;
    // Device and inode are those of kBlob and just the change second differs, 1001 against 1000.
    // The entry is replaced and not added beside the old one, so the size stays 1 and the former
    // identity no longer counts.
    blobs.remember(rewritten, kDigest, later());
    EXPECT_TRUE(blobs.verified(rewritten, kDigest));
    EXPECT_FALSE(blobs.verified(kBlob, kDigest));
    EXPECT_EQ(blobs.size(), 1U);
}

TEST(RegistryVerifiedBlobs, AFileThatChangedJustBeforeTheHashIsNotRemembered) {
    // The change time is rebuilt from both fields of kBlob, 1000 s and 5 ns, so that the offsets
    // below are exact.
    const auto changed_at = std::chrono::system_clock::from_time_t(kBlob.change_seconds) + std::chrono::nanoseconds(5);
    struct Case {
        std::chrono::system_clock::duration hash_began_after_change;
        bool remembered;
    };
    // The boundary is two seconds and includes it: a hash begun 1999 ms after the change is not
    // remembered, one begun after exactly 2 s is.
    for (const Case& test : {Case{std::chrono::seconds(0), false}, Case{std::chrono::milliseconds(1999), false},
                             Case{std::chrono::seconds(2), true}, Case{std::chrono::hours(1), true}}) {
        // A new set for each case, so a result remembered in one cannot answer for the next.
        VerifiedBlobs blobs;
        blobs.remember(kBlob, kDigest, changed_at + test.hash_began_after_change);
        EXPECT_EQ(blobs.verified(kBlob, kDigest), test.remembered)
            << std::chrono::duration_cast<std::chrono::milliseconds>(test.hash_began_after_change).count();
    }
}

TEST(RegistryVerifiedBlobs, AVerificationCountsUntilItsTrustLimitThenTheBlobIsHashedAgain) {
    // The set reads this variable through the lambda on each call, so assigning to it moves the
    // set's time. It is declared before the set and so outlives it.
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    VerifiedBlobs blobs(VerifiedBlobs::kDefaultCapacity, [&now] { return now; });
    blobs.remember(kBlob, kDigest, later());
    const auto verified_at = now;
    now = verified_at + VerifiedBlobs::kTrustLimit - std::chrono::nanoseconds(1);
    EXPECT_TRUE(blobs.verified(kBlob, kDigest));  // used just in time, which does not renew it
    // The limit itself is already too late. Had the use one nanosecond earlier renewed the entry,
    // it would still be verified here.
    now = verified_at + VerifiedBlobs::kTrustLimit;
    EXPECT_FALSE(blobs.verified(kBlob, kDigest));
    EXPECT_FALSE(blobs.verified(kBlob, kDigest));
    // The refused lookup also removed the expired entry, so it takes up no room in the set.
    EXPECT_EQ(blobs.size(), 0U);
    // The download hashes it again and remembers that: trusted for another full limit from then.
    blobs.remember(kBlob, kDigest, later());
    // The second period starts at the new remember, one limit after the first. This is therefore
    // one nanosecond short of two limits after the first verification, and the next step reaches
    // it.
    now += VerifiedBlobs::kTrustLimit - std::chrono::nanoseconds(1);
    EXPECT_TRUE(blobs.verified(kBlob, kDigest));
    now += std::chrono::nanoseconds(1);
    EXPECT_FALSE(blobs.verified(kBlob, kDigest));
}

// Uses a capacity of three, so that the fourth file forces one out and the order of use decides
// which.
TEST(RegistryVerifiedBlobs, TheFileUsedLongestAgoIsForgottenFirst) {
    VerifiedBlobs blobs(3);
    const auto blob = [](std::uint64_t inode) {
        FileIdentity identity = kBlob;
        identity.inode = inode;
        return identity;
    };
    for (std::uint64_t inode = 1; inode <= 3; ++inode) blobs.remember(blob(inode), kDigest, later());
    // A successful lookup counts as a use. The order from oldest to newest becomes 2, 3, 1, so
    // remembering 4 drops 2; by order of insertion it would have dropped 1.
    EXPECT_TRUE(blobs.verified(blob(1), kDigest));  // 1 is now the most recently used, 2 the least
    blobs.remember(blob(4), kDigest, later());
    EXPECT_EQ(blobs.size(), 3U);
    EXPECT_FALSE(blobs.verified(blob(2), kDigest));
    for (std::uint64_t inode : {1, 3, 4}) EXPECT_TRUE(blobs.verified(blob(inode), kDigest)) << inode;

    // With no capacity, remembering is allowed and keeps nothing, so each blob has to be hashed
    // whenever it is asked for.
    VerifiedBlobs none(0);
    none.remember(kBlob, kDigest, later());
    EXPECT_FALSE(none.verified(kBlob, kDigest));
}

TEST(RegistryVerifiedBlobs, ThreadsShareOneSet) {
    VerifiedBlobs blobs(64);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([&blobs, t] {
            for (std::uint64_t i = 0; i < 500; ++i) {
                FileIdentity identity = kBlob;
                // Each thread walks its own 100 inodes five times: 0 to 99, 1000 to 1099 and so
                // on. That makes 400 distinct files for 64 places, so threads look up, insert and
                // push out entries at the same time.
                identity.inode = t * 1000 + i % 100;
                if (!blobs.verified(identity, kDigest)) blobs.remember(identity, kDigest, later());
            }
        });
    }
    // The size is read after all threads are done; it must then be exactly the capacity, neither
    // over it through a race nor under it.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(blobs.size(), 64U);
}
