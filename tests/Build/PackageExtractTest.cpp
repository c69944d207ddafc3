// Tests of safe tar extraction: formats, statistics, replacement of an earlier destination,
// refusals that leave the destination untouched, destination names, fault points and races.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Zarn/Archive/FaultPoint.hpp"
#include "Zarn/Build/Package/ArchiveExtract.hpp"
#include "support/ScopedCwd.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Package;
using ZarnTest::TarBuilder;

// Checks that extract_safe_tar puts a whole tree at its destination or leaves what was there.
// Tests build small archives in memory, write them to a scratch directory and extract them under
// limits on entries, bytes per file and total bytes. To prove that a refusal changed nothing, they
// compare snapshot() of the earlier tree before and after, and use leftovers() to look for stages
// and set-aside copies beside it. Fault guards force failures at chosen points, and the last test
// lets two extractions race for one name.
const ArchiveLimits kPublishLimits{10000, 536870912, 2147483648};

// Every path below `root` (links not followed) with its kind, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Two snapshots are equal only if the same paths have the same modes and the regular files the
    // same content. Times and owners are not recorded, so a change in those goes unseen.
    std::map<std::string, std::string> entries;
    struct stat info {};
    // A missing root gives an empty map, which differs from the map of an empty directory, since
    // that one still holds ".".
    if (::lstat(root.c_str(), &info) != 0) return entries;
    // The mode includes the file type bits, so a directory with 0755 reads "40755" and a regular
    // file with 0644 reads "100644". A file swapped for a directory therefore shows up even with
    // equal permissions.
    entries["."] = fmt::format("{:o}", info.st_mode);
    if (S_ISLNK(info.st_mode)) entries["."] += " -> " + fs::read_symlink(root).string();
    if (S_ISREG(info.st_mode)) entries["."] += ":" + ZarnTest::read_text(root);
    // Only a directory can be iterated; the iterator would throw on a file.
    if (!S_ISDIR(info.st_mode)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        ::lstat(entry.path().c_str(), &info);
        // The reference is bound to the stored string, so the content appended below lands in the
        // map.
        std::string& value = entries[relative] = fmt::format("{:o}", info.st_mode);
        if (S_ISREG(info.st_mode)) value += ":" + ZarnTest::read_text(entry.path());
    }
    return entries;
}

// Names of stages or set-aside copies left in `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
    // Two name patterns are searched: unfinished stages and earlier destinations moved aside. An
    // empty result means neither kind was left.
    std::vector<std::string> found = ZarnTest::names_containing(dir, ".zarn-stage-");
    for (const std::string& name : ZarnTest::names_containing(dir, ".zarn_old_")) found.push_back(name);
    return found;
}

ZarnTest::Bytes sample_tar() {
    // Three entries, of which two are files: 25 bytes for src/a.c and 6 for README. The counts 3,
    // 2 and 31 in the tests come from here, so a change to this archive must be carried over to
    // them.
    return TarBuilder()
        .directory("src/")
        .file("src/a.c", "int main() { return 0; }\n", 0755)
        .file("README", "hello\n")
        .finish();
}

// Gives each test its own scratch directory, with helpers that place an archive in it and build an
// earlier destination under "out". Archives lie outside "out", so they never appear in the
// listings and snapshots taken there.
class BuildPackageExtract : public ::testing::Test {
  protected:
    fs::path write_archive(const std::string& name, const ZarnTest::Bytes& bytes) {
        const fs::path path = dir_ / name;
        ZarnTest::write_file(path, bytes);
        return path;
    }

    // An earlier destination with a file and a subdirectory.
    fs::path make_earlier_destination() {
        // The tree shares no name with the sample archive, so any mixing of old and new content
        // shows in a plain listing.
        const fs::path destination = dir_ / "out" / "tree";
        fs::create_directories(destination / "old_sub");
        ZarnTest::write_text(destination / "old.txt", "earlier\n");
        ZarnTest::write_text(destination / "old_sub" / "keep.bin", "bytes");
        return destination;
    }

    // Must be declared before dir_, which is initialised from its path.
    ZarnTest::ScratchDir scratch_{"package_extract_"};
    fs::path dir_ = fs::canonical(scratch_.path());
};

TEST_F(BuildPackageExtract, PlainGzipAndZstd) {
    const ZarnTest::Bytes plain = sample_tar();
    // The same tar in three wrappers. Each is saved with the suffix ".tar", so the compression has
    // to be recognised from the content and not from the file name.
    const std::pair<const char*, ZarnTest::Bytes> archives[] = {
        {"plain", plain},
        {"gzip", ZarnTest::compress_with("gzip", plain)},
        {"zstd", ZarnTest::compress_with("zstd", plain)},
    };
    for (const auto& [label, bytes] : archives) {
        SCOPED_TRACE(label);
        const fs::path destination = dir_ / label / "nested" / "tree";  // missing parents are created
        auto stats = extract_safe_tar(write_archive(std::string(label) + ".tar", bytes), destination, kPublishLimits);
        ASSERT_TRUE(stats.has_value()) << stats.error().message;
        // The directory entry "src/" counts as an entry, but adds no bytes and is missing from the
        // list of files, which keeps archive order.
        EXPECT_EQ(stats->entries, 3U);
        EXPECT_EQ(stats->bytes, 25U + 6U);
        EXPECT_EQ(stats->files, (std::vector<fs::path>{"src/a.c", "README"}));
        EXPECT_EQ(ZarnTest::read_text(destination / "src" / "a.c"), "int main() { return 0; }\n");
        EXPECT_EQ(fs::status(destination / "src" / "a.c").permissions(), static_cast<fs::perms>(0755));
        EXPECT_EQ(fs::status(destination / "README").permissions(), static_cast<fs::perms>(0644));
        EXPECT_TRUE(leftovers(destination.parent_path()).empty());
    }
}

TEST_F(BuildPackageExtract, OnlyDirectoriesGiveNoFiles) {
    const fs::path archive = write_archive("dirs.tar", TarBuilder().directory("a/").directory("a/b/").finish());
    auto stats = extract_safe_tar(archive, dir_ / "tree", kPublishLimits);
    // Directories alone are a valid archive: two entries are counted and the file list stays
    // empty.
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    EXPECT_EQ(stats->entries, 2U);
    EXPECT_TRUE(stats->files.empty());
    EXPECT_TRUE(fs::is_directory(dir_ / "tree" / "a" / "b"));
}

TEST_F(BuildPackageExtract, EarlierDestinationIsReplaced) {
    const fs::path archive = write_archive("sample.tar", sample_tar());
    const fs::path directory = make_earlier_destination();
    const fs::path plain_file = dir_ / "out" / "file";
    ZarnTest::write_text(plain_file, "a plain file");
    // Replacement works for a directory and for a plain file; either way the destination ends up
    // as a directory.
    for (const fs::path& destination : {directory, plain_file}) {
        SCOPED_TRACE(destination);
        auto stats = extract_safe_tar(archive, destination, kPublishLimits);
        ASSERT_TRUE(stats.has_value()) << stats.error().message;
        // An exact listing: old.txt and old_sub must be gone, so the new tree replaces the old one
        // and is not merged into it.
        EXPECT_EQ(ZarnTest::list_names(destination), (std::vector<std::string>{"README", "src"}));
    }
    EXPECT_TRUE(leftovers(dir_ / "out").empty());
}

TEST_F(BuildPackageExtract, LinkedDestinationIsReplacedWithoutTouchingItsTarget) {
    const fs::path archive = write_archive("sample.tar", sample_tar());
    const fs::path target = make_earlier_destination();
    const auto before = snapshot(target);
    // The link and its target are siblings in "out", so the leftovers check covers both.
    const fs::path destination = dir_ / "out" / "link";
    fs::create_directory_symlink(target, destination);
    auto stats = extract_safe_tar(archive, destination, kPublishLimits);
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    // The link itself is replaced by a real directory. Writing through it would have changed the
    // target, which the snapshot below rules out.
    EXPECT_FALSE(fs::is_symlink(destination));
    EXPECT_EQ(ZarnTest::list_names(destination), (std::vector<std::string>{"README", "src"}));
    EXPECT_EQ(snapshot(target), before);
    EXPECT_TRUE(leftovers(dir_ / "out").empty());
}

TEST_F(BuildPackageExtract, BareNameGoesIntoTheCurrentDirectory) {
    const fs::path archive = write_archive("sample.tar", sample_tar());
    // A bare name has an empty parent path, so it is resolved against the working directory. The
    // archive path is absolute and is not affected by the change.
    ZarnTest::ScopedCwd cwd(dir_);
    auto stats = extract_safe_tar(archive, "bare", kPublishLimits);
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    EXPECT_EQ(ZarnTest::read_text(dir_ / "bare" / "README"), "hello\n");
    EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(BuildPackageExtract, RefusalsLeaveTheDestinationUnchanged) {
    // One refused extraction: an archive, the limits it is read under, and the error expected from
    // it.
    struct Case {
        const char* label;
        ZarnTest::Bytes archive;
        ArchiveLimits limits;
        int code;
        const char* message;  // empty: only the code is checked
    };
    // The sample has three entries, so the third breaks this limit after two were acceptable.
    const ArchiveLimits two_entries{2, 536870912, 2147483648};
    // Five bytes per file: "12345" passes and "123456" is refused.
    const ArchiveLimits small_files{10000, 5, 2147483648};
    // Kept in a named string because the cases below store only a pointer to its characters.
    const std::string zero_message =
        "Archive::ReadLimits: limits must be non-zero unless allow_zero_entries is explicitly enabled";
    // Code 5 marks a broken limit, 2 a refused path or entry type, and 1 a limit of zero. The case
    // with a file exactly at the limit ends in a link on purpose: code 2 for the link proves that
    // the five-byte file before it was accepted, since a size refusal would give code 5.
    const std::vector<Case> cases = {
        {"one entry too many", sample_tar(), two_entries, 5, "Archive::Reader: entry count exceeds limit"},
        {"a file one byte too large", TarBuilder().file("a", "12345").file("b", "123456").finish(), small_files, 5,
         "Archive::Reader: declared entry size exceeds policy"},
        {"a file exactly at the limit, then a link", TarBuilder().file("a", "12345").symlink("l", "a").finish(),
         small_files, 2, "Archive::Reader: links are not allowed ('l')"},
        {"parent escape", TarBuilder().file("../evil", "x").finish(), kPublishLimits, 2, ""},
        {"absolute path", TarBuilder().file("/abs", "x").finish(), kPublishLimits, 2, ""},
        {"symbolic link", TarBuilder().symlink("link", "/etc/passwd").finish(), kPublishLimits, 2,
         "Archive::Reader: links are not allowed ('link')"},
        {"hard link", TarBuilder().file("a", "x").hardlink("hard", "a").finish(), kPublishLimits, 2,
         "Archive::Reader: links are not allowed ('hard')"},
        {"device", TarBuilder().char_device("dev").finish(), kPublishLimits, 2,
         "Archive::Reader: special files are not allowed ('dev')"},
        {"fifo", TarBuilder().fifo("pipe").finish(), kPublishLimits, 2,
         "Archive::Reader: special files are not allowed ('pipe')"},
        {"zero entries", sample_tar(), {0, 536870912, 2147483648}, 1, zero_message.c_str()},
        {"zero file bytes", sample_tar(), {10000, 0, 2147483648}, 1, zero_message.c_str()},
        {"zero total bytes", sample_tar(), {10000, 536870912, 0}, 1, zero_message.c_str()},
    };
    // One destination and one snapshot serve all cases, so damage done by one case would also fail
    // the cases after it.
    const fs::path destination = make_earlier_destination();
    const auto before = snapshot(destination);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto stats = extract_safe_tar(write_archive("refused.tar", c.archive), destination, c.limits);
        ASSERT_FALSE(stats.has_value());
        EXPECT_EQ(stats.error().domain, Zarn::Result::kArchiveDomain);
        EXPECT_EQ(stats.error().code, c.code) << stats.error().message;
        if (*c.message != '\0') {
            EXPECT_EQ(stats.error().message, c.message);
        }
        EXPECT_EQ(snapshot(destination), before);
        EXPECT_TRUE(leftovers(destination.parent_path()).empty());
    }
}

TEST_F(BuildPackageExtract, UnsafeDestinationNamesTouchNothing) {
    const fs::path archive = write_archive("sample.tar", sample_tar());
    const fs::path existing = make_earlier_destination();
    const auto before = snapshot(existing);
    // 256 characters is one more than the usual limit of 255 bytes for a file name on Linux.
    const std::string long_name(256, 'n');
    // Appending an empty path leaves a trailing slash and no final name. The forms are tried below
    // "x", which does not exist, and below an existing tree, because neither may be touched.
    const fs::path destinations[] = {
        dir_ / "x" / "..", dir_ / "x" / ".", dir_ / "x" / "", dir_ / "x" / long_name, existing / "", existing / ".",
    };
    for (const fs::path& destination : destinations) {
        SCOPED_TRACE(destination.string().substr(0, 120));
        auto stats = extract_safe_tar(archive, destination, kPublishLimits);
        ASSERT_FALSE(stats.has_value());
        EXPECT_EQ(stats.error().domain, Zarn::Result::kArchiveDomain);
        EXPECT_EQ(stats.error().code, 1);
        EXPECT_EQ(stats.error().message,
                  "Archive::StagedTree::publish: new_child_name must be a safe immediate directory name");
    }
    // A refused name must not leave a newly made parent directory behind.
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_EQ(snapshot(existing), before);
    // For a destination such as "tree/" the parent path is the tree itself, so a stage could have
    // been left inside it as well as beside it.
    EXPECT_TRUE(leftovers(existing).empty());
    EXPECT_TRUE(leftovers(existing.parent_path()).empty());
}

TEST_F(BuildPackageExtract, ParentThatCannotBeCreated) {
    // A regular file in the middle of the path makes it impossible to create the directories below
    // it.
    ZarnTest::write_text(dir_ / "blocker", "a file where a directory is needed");
    auto stats =
        extract_safe_tar(write_archive("sample.tar", sample_tar()), dir_ / "blocker" / "sub" / "tree", kPublishLimits);
    ASSERT_FALSE(stats.has_value());
    // Failing to make the parent is a system error, while a refused archive or name reports the
    // archive domain.
    EXPECT_EQ(stats.error().domain, Zarn::Result::kSystemDomain);
    EXPECT_EQ(stats.error().code, 1);  // ENOTDIR
    EXPECT_EQ(stats.error().message, fmt::format("extract_safe_tar: failed creating parent '{}'{}",
                                                 (dir_ / "blocker" / "sub").string(), ZarnTest::errno_suffix(ENOTDIR)));
}

TEST_F(BuildPackageExtract, UnsupportedRenameRestoresTheEarlierDestination) {
    const fs::path archive = write_archive("sample.tar", sample_tar());
    const fs::path destination = make_earlier_destination();
    const auto before = snapshot(destination);
    {
        // The fault is active only inside this block, so the checks after it run without it.
        Zarn::Archive::ArchiveFaultGuard fault(Zarn::Archive::FaultPoint::PublishRenameUnsupported);
        auto stats = extract_safe_tar(archive, destination, kPublishLimits);
        ASSERT_FALSE(stats.has_value());
        EXPECT_EQ(stats.error().code, 12);
        EXPECT_EQ(stats.error().message,
                  "Archive::StagedTree::publish: atomic no-replace rename is unsupported on this filesystem");
    }
    // The earlier tree must be back under its own name with the same modes and content, and no
    // set-aside copy may remain.
    EXPECT_EQ(snapshot(destination), before);
    EXPECT_TRUE(leftovers(destination.parent_path()).empty());
}

TEST_F(BuildPackageExtract, FailedDurabilityPassLeavesTheEarlierDestination) {
    const fs::path archive = write_archive("sample.tar", sample_tar());
    const fs::path destination = make_earlier_destination();
    const auto before = snapshot(destination);
    {
        // Simulates an I/O error while staged files are flushed to disk, before the new tree takes
        // the destination's name.
        Zarn::Archive::ArchiveFaultGuard fault(Zarn::Archive::FaultPoint::StageSyncFailure);
        auto stats = extract_safe_tar(archive, destination, kPublishLimits);
        ASSERT_FALSE(stats.has_value());
        EXPECT_EQ(stats.error().code, 8);
        EXPECT_EQ(stats.error().message, "Archive: fsync staged regular file: Input/output error");
    }
    EXPECT_EQ(snapshot(destination), before);
    EXPECT_TRUE(leftovers(destination.parent_path()).empty());
    // Without durability the pass does not run.
    ASSERT_TRUE(extract_safe_tar(archive, destination, kPublishLimits, ExtractDurability::None));
    // The earlier failure does not get in the way of a later extraction to the same destination.
    EXPECT_EQ(ZarnTest::list_names(destination), (std::vector<std::string>{"README", "src"}));
}

TEST_F(BuildPackageExtract, ParentFsyncFailureStillSucceeds) {
    const fs::path destination = make_earlier_destination();
    // Here the failure comes when the parent directory is flushed. The call still reports success
    // with the usual counts, and the new tree is in place.
    Zarn::Archive::ArchiveFaultGuard fault(Zarn::Archive::FaultPoint::PublishParentFsyncFailure);
    auto stats = extract_safe_tar(write_archive("sample.tar", sample_tar()), destination, kPublishLimits);
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    EXPECT_EQ(stats->entries, 3U);
    EXPECT_EQ(stats->bytes, 31U);
    EXPECT_EQ(stats->files.size(), 2U);
    EXPECT_EQ(ZarnTest::list_names(destination), (std::vector<std::string>{"README", "src"}));
    EXPECT_TRUE(leftovers(destination.parent_path()).empty());
}

TEST_F(BuildPackageExtract, DanglingLinkAtTheDestinationIsRefused) {
    const fs::path destination = dir_ / "dangling";
    // The target is never created. A link to an existing directory is replaced, as an earlier test
    // shows, but one that leads nowhere is refused with code 13 and stays as it was.
    fs::create_symlink(dir_ / "nowhere", destination);
    auto stats = extract_safe_tar(write_archive("sample.tar", sample_tar()), destination, kPublishLimits);
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().code, 13);
    EXPECT_EQ(stats.error().message, "Archive::StagedTree::publish 'dangling': File exists");
    EXPECT_TRUE(fs::is_symlink(destination));
    EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(BuildPackageExtract, ConcurrentExtractionsLeaveOneWholeTree) {
    const fs::path first = write_archive("first.tar", TarBuilder().file("one/a", "1").file("one/b", "11").finish());
    const fs::path second = write_archive("second.tar", TarBuilder().file("two/a", "2").file("two/b", "22").finish());
    const fs::path destination = dir_ / "shared" / "tree";
    const std::vector<std::string> first_tree{"one"};
    const std::vector<std::string> second_tree{"two"};
    // In the first round the parent "shared" is missing too; in later rounds the destination
    // already holds a tree from the round before. Repeating the race gives different interleavings
    // a chance.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Declared outside the block below, whose end joins both threads, so the results are read
        // only after both writes. Each thread writes its own element, so no lock is needed.
        Zarn::Result::Result<ArchiveExtractionStats> results[2];
        {
            std::jthread a([&] { results[0] = extract_safe_tar(first, destination, kPublishLimits); });
            std::jthread b([&] { results[1] = extract_safe_tar(second, destination, kPublishLimits); });
        }
        for (const auto& result : results) {
            if (!result) {
                // The loser may fail only with code 13, the same code as for a name that is
                // already taken at publishing.
                EXPECT_EQ(result.error().code, 13) << result.error().message;
            }
        }
        // Both may succeed, one replacing the other's tree, but they must not both fail.
        EXPECT_TRUE(results[0] || results[1]);
        const auto names = ZarnTest::list_names(destination);
        // Exactly one top directory may be present; both names together would mean that the trees
        // were mixed. This also makes front() below valid.
        ASSERT_TRUE(names == first_tree || names == second_tree);
        const std::string top = names.front();
        // Both files of the winning archive must be there, so a partly published tree fails.
        EXPECT_EQ(ZarnTest::list_names(destination / top), (std::vector<std::string>{"a", "b"}));
        // Looks for stages only, while leftovers() would count set-aside copies too.
        EXPECT_TRUE(ZarnTest::names_containing(destination.parent_path(), ".zarn-stage-").empty());
    }
}

}  // namespace
