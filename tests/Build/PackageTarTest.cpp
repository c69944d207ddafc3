// Tests of deterministic source tar archives and of source packages made from a directory walk.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Zarn/Archive/Listing.hpp"
#include "Zarn/Build/Package/ArchiveTar.hpp"
#include "support/Forked.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScratchDir.hpp"
#include "support/ScratchFiles.hpp"
#include "support/TarFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Zarn::Build::Package;

// Checks that tar archives built from a list of specs, or from a walk over a source directory,
// come out with the same bytes for the same input. Tests create files in a scratch directory,
// build an archive and read it back in independent ways: the system tar and sha256sum commands,
// the archive engine's own listing, and raw header bytes. BuildPackageSource extends the tar
// fixture with a tree that mixes kept and excluded names. A single fixed modification time is
// passed in, because a changing one would alter the bytes.
constexpr std::int64_t kMtime = 1700000000;

// One line of "tar -tvf" split into mode, owner, size, date, time and name.
struct ListedEntry {
    std::string mode, owner, size, date, time, name;
    // Lets whole listings be compared as vectors.
    friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

std::vector<ListedEntry> tar_listing(const fs::path& archive) {
    // tar prints local time, so the zone must be set before it starts: 1700000000 then reads as
    // 2023-11-14 22:13.
    ZarnTest::ScopedEnv utc("TZ", "UTC");
    const auto outcome = ZarnTest::run_command({"tar", "-tvf", archive.string()});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    std::vector<ListedEntry> entries;
    std::istringstream lines(outcome.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        ListedEntry entry;
        // Fields are split at white space, so a name with a space would be cut short. The archives
        // listed here use names without one.
        fields >> entry.mode >> entry.owner >> entry.size >> entry.date >> entry.time >> entry.name;
        entries.push_back(entry);
    }
    return entries;
}

// The archive-relative paths and normalised modes the archive engine lists.
std::vector<std::string> engine_listing(const fs::path& archive) {
    auto entries = Zarn::Archive::list_entries(archive, {}, false);
    EXPECT_TRUE(entries.has_value()) << entries.error().message;
    std::vector<std::string> listed;
    // An empty list makes the caller's comparison fail instead of reading entries that do not
    // exist.
    if (!entries) return listed;
    for (const auto& entry : *entries) listed.push_back(fmt::format("{} {:o}", entry.path, entry.mode));
    return listed;
}

std::string sha256sum_of(const fs::path& file) {
    const auto outcome = ZarnTest::run_command({"sha256sum", file.string()});
    // sha256sum prints 64 hex digits before the file name.
    return outcome.output.substr(0, 64);
}

class BuildPackageTar : public ::testing::Test {
  protected:
    // The mode is set after writing, so the umask has no influence on it. Missing parent
    // directories are created first.
    fs::path make_file(const fs::path& relative, std::string_view content,
                       fs::perms mode = static_cast<fs::perms>(0644)) {
        const fs::path path = dir_ / relative;
        fs::create_directories(path.parent_path());
        ZarnTest::write_text(path, content);
        fs::permissions(path, mode);
        return path;
    }

    // Must stay ahead of dir_, whose initialiser reads its path.
    ZarnTest::ScratchDir scratch_{"package_tar_"};
    fs::path dir_ = fs::canonical(scratch_.path());
};

TEST_F(BuildPackageTar, SameSpecsInAnyOrderGiveTheSameBytes) {
    // Archive path and mode come from the spec, not from the source file: in/secret has mode 0644
    // on disk and is archived as secret.txt with 0600. A mode may carry the file type bits, as
    // 0100755 does, and still lists as a plain 0755.
    const std::vector<ArchiveEntrySpec> specs = {
        {"src/main.c", make_file("in/main.c", "int main() { return 0; }\n"), 0100755},
        {"README", make_file("in/README", "read me\n"), 0100644},
        {"secret.txt", make_file("in/secret", "s"), 0600},
        {"src/a.h", make_file("in/a.h", ""), 0644},
    };
    std::vector<ArchiveEntrySpec> reversed(specs.rbegin(), specs.rend());
    auto first = create_deterministic_tar(dir_ / "out" / "first.tar", specs, kMtime);
    auto second = create_deterministic_tar(dir_ / "out" / "second.tar", reversed, kMtime);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(*first, *second);
    // The returned digest is the SHA-256 of the finished file in hex, confirmed by an independent
    // tool.
    EXPECT_EQ(*first, sha256sum_of(dir_ / "out" / "first.tar"));
    EXPECT_EQ(ZarnTest::read_file(dir_ / "out" / "first.tar"), ZarnTest::read_file(dir_ / "out" / "second.tar"));
    // Entries are sorted by path in byte order, so the capital R of README comes first and
    // "secret.txt" precedes "src/". Owner and group are written as 0.
    const std::vector<ListedEntry> expected = {
        {"-rw-r--r--", "0/0", "8", "2023-11-14", "22:13", "README"},
        {"-rw-------", "0/0", "1", "2023-11-14", "22:13", "secret.txt"},
        {"-rw-r--r--", "0/0", "0", "2023-11-14", "22:13", "src/a.h"},
        {"-rwxr-xr-x", "0/0", "25", "2023-11-14", "22:13", "src/main.c"},
    };
    EXPECT_EQ(tar_listing(dir_ / "out" / "first.tar"), expected);
}

TEST_F(BuildPackageTar, EmptyListIsTwoZeroBlocks) {
    auto digest = create_deterministic_tar(dir_ / "empty.tar", {}, kMtime);
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    EXPECT_EQ(*digest, "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef");
    // Two 512-byte zero blocks are the tar end marker. The file stops there, without padding to a
    // larger record.
    EXPECT_EQ(ZarnTest::read_file(dir_ / "empty.tar"), ZarnTest::Bytes(1024, 0));
}

TEST_F(BuildPackageTar, HeaderFields) {
    const fs::path source = make_file("f", "x");
    // 60 + 1 + 59 bytes: too long for the 100-byte name field, but the slash lets a ustar header
    // hold the first part in its prefix field.
    const std::string split_path = std::string(60, 'p') + "/" + std::string(59, 'n');  // 120 bytes
    struct Case {
        const char* label;
        std::string path;
        std::int64_t mtime;
        char first_typeflag;
        std::string mtime_field;
    };
    // A negative time is stored as 0. The given time, 1700000000, is 14524770400 in octal. A
    // 120-byte name without a slash cannot be split, so a PAX header of type 'x' comes first and
    // carries the full path.
    const Case cases[] = {
        {"negative mtime", "f", -5, '0', "00000000000"},
        {"given mtime", "f", kMtime, '0', "14524770400"},
        {"120-byte single component", std::string(120, 'c'), kMtime, 'x', "00000000000"},
        {"120-byte path that splits", split_path, kMtime, '0', "14524770400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(create_deterministic_tar(dir_ / "h.tar", {{c.path, source, 0644}}, c.mtime).has_value());
        const std::string bytes = ZarnTest::to_string(ZarnTest::read_file(dir_ / "h.tar"));
        // The fixed offsets below lie inside the first 512-byte header, so its presence is checked
        // before they are read.
        ASSERT_GE(bytes.size(), 512U);
        EXPECT_EQ(bytes[156], c.first_typeflag);
        EXPECT_EQ(bytes.substr(136, 11), c.mtime_field);  // a PAX header carries mtime 0
        // The length is given explicitly because the magic includes a zero byte, at which a plain
        // literal would end.
        EXPECT_EQ(bytes.substr(257, 6), std::string("ustar\0", 6));
        if (c.first_typeflag == 'x') {
            EXPECT_EQ(bytes.substr(0, 13), "PaxHeaders.0/");
        }
        const auto listing = tar_listing(dir_ / "h.tar");
        // tar folds the PAX header into the entry it describes, so one entry with the full name is
        // listed in each case.
        ASSERT_EQ(listing.size(), 1U);
        EXPECT_EQ(listing[0].name, c.path);
    }
}

TEST_F(BuildPackageTar, RefusedSpecsLeaveNoOutput) {
    const fs::path source = make_file("f", "x");
    // Points at a valid regular file, so the refusal is due to the link itself.
    fs::create_symlink(source, dir_ / "link");
    struct Case {
        const char* label;
        std::vector<ArchiveEntrySpec> specs;
        int code;
        std::string message;  // empty: the code alone is checked
    };
    const Case cases[] = {
        {"duplicate", {{"a", source, 0644}, {"a", source, 0644}}, 2, "Archive: duplicate entry path 'a'"},
        {"non-normal", {{"a/../b", source, 0644}}, 2, ""},
        {"absolute", {{"/a", source, 0644}}, 2, ""},
        {"linked source", {{"a", dir_ / "link", 0644}}, 8, ""},
        {"directory source", {{"a", dir_, 0644}}, 2, "Archive::create_archive: source_file is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto digest = create_deterministic_tar(dir_ / "refused.tar", c.specs, kMtime);
        ASSERT_FALSE(digest.has_value());
        EXPECT_EQ(digest.error().domain, Zarn::Result::kArchiveDomain);
        if (!c.message.empty()) {
            EXPECT_EQ(digest.error().message, c.message);
        }
        // The output must not exist after a refusal, not even as an empty or partial file.
        EXPECT_FALSE(fs::exists(dir_ / "refused.tar"));
    }
}

class BuildPackageSource : public BuildPackageTar {
  protected:
    void make_tree() {
        // build.txt and Build/ stay in the package although "build" is excluded: names are matched
        // whole and with regard to case.
        make_file("src/a.txt", "a");
        make_file("src/run.sh", "#!/bin/sh\n", static_cast<fs::perms>(0744));
        make_file("src/private.txt", "p", static_cast<fs::perms>(0600));
        make_file("src/build.txt", "kept");
        make_file("src/Build/z.c", "kept");
        make_file("src/sub/file.c", "f");
        // Excluded names appear at the top and deeper down, and "keys" both as a file and as a
        // directory, since the rule covers either kind at any depth.
        for (const char* excluded : {"build/out.o", "sub/build/deep.o", "sub/keys", "keys/id", ".git/config",
                                     ".qel/state", ".env", "sub/.env", ".serena/x", "WG.conf", "sub/.cache/c"}) {
            make_file(fs::path("src") / excluded, "left out");
        }
        // Lies outside src and can be reached only through dir_link, so it would show up if the
        // walk followed links.
        make_file("outside/hidden.c", "behind a link");
        fs::create_symlink(dir_ / "src" / "a.txt", dir_ / "src" / "file_link");
        fs::create_directory_symlink(dir_ / "outside", dir_ / "src" / "dir_link");
    }
};

TEST_F(BuildPackageSource, WalkKeepsOnlyRegularFilesOutsideExcludedNames) {
    make_tree();
    const fs::path output = dir_ / "src" / "package.tar";  // inside the source: never archived itself
    // The output already exists when the walk starts, so the walk does meet it and has to leave it
    // out.
    ZarnTest::write_text(output, "an earlier package");
    auto digest = create_source_package(dir_ / "src", output, kMtime);
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    EXPECT_EQ(*digest, sha256sum_of(output));
    // Modes are reduced to two values: 755 for the executable run.sh and 644 for the rest. Neither
    // link appears, though file_link points at a file that is itself archived.
    EXPECT_EQ(engine_listing(output), (std::vector<std::string>{"Build/z.c 644", "a.txt 644", "build.txt 644",
                                                                "private.txt 644", "run.sh 755", "sub/file.c 644"}));
    const auto listed = tar_listing(output);
    ASSERT_EQ(listed.size(), 6U);
    EXPECT_EQ(listed[3].mode, "-rw-r--r--");  // 0600 archived as 0644
    EXPECT_EQ(listed[4].mode, "-rwxr-xr-x");  // 0744 archived as 0755

    // The same tree packaged through another spelling of its path, once the first package is gone,
    // gives the same bytes.
    fs::remove(output);
    // This output lies outside src, so a package.tar still in the tree would be archived as an
    // ordinary file and change the digest.
    auto again = create_source_package(dir_ / "src" / ".." / "src", dir_ / "again.tar", kMtime);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *digest);
}

TEST_F(BuildPackageSource, SourceThatIsNotADirectory) {
    const fs::path file = make_file("plain", "x");
    // A regular file and a missing path give the same error, which quotes the path as it was
    // passed in.
    for (const fs::path& source : {file, dir_ / "missing"}) {
        auto digest = create_source_package(source, dir_ / "out.tar", kMtime);
        ASSERT_FALSE(digest.has_value());
        EXPECT_EQ(digest.error().domain, Zarn::Result::kSystemDomain);
        EXPECT_EQ(digest.error().code, 2);
        EXPECT_EQ(digest.error().message,
                  fmt::format("create_source_package: '{}' is not a directory", source.string()));
    }
    EXPECT_FALSE(fs::exists(dir_ / "out.tar"));
}

// A tree nested past PATH_MAX cannot be examined by path: the call fails instead of dropping files.
TEST_F(BuildPackageSource, WalkErrorFailsTheCall) {
    make_file("src/top.c", "t");
    int fd = ::open((dir_ / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string component(200, 'd');
    // 24 levels of 201 bytes, slash included, make 4824 bytes, beyond the 4096 of PATH_MAX on
    // Linux. Each level is created relative to the open parent, so no long path is ever passed to
    // the system here.
    for (int depth = 0; depth < 24; ++depth) {
        ASSERT_EQ(::mkdirat(fd, component.c_str(), 0755), 0);
        const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = ::openat(fd, "deep.c", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);

    auto digest = create_source_package(dir_ / "src", dir_ / "deep.tar", kMtime);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().domain, Zarn::Result::kSystemDomain);
    // Only the start is compared, because the path in the message goes on into the nested
    // directories.
    EXPECT_TRUE(digest.error().message.starts_with("create_source_package: cannot examine '" + (dir_ / "src").string()))
        << digest.error().message;
    EXPECT_FALSE(fs::exists(dir_ / "deep.tar"));
    fs::remove_all(dir_ / "src");  // before the scratch fixture, whose removal works by path
}

// Runs as "nobody" in a forked child: a directory it may not open is skipped, the rest archived.
TEST_F(BuildPackageSource, UnreadableDirectoryIsSkipped) {
    // Root is needed for chown and for changing user. Root itself could read the locked directory,
    // so the test has to run the call as someone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    make_file("src/a.c", "a");
    make_file("src/locked/hidden.c", "h");
    // The other user must be able to pass through the scratch directory to reach src and out.
    fs::permissions(dir_, static_cast<fs::perms>(0755));
    fs::permissions(dir_ / "src" / "locked", fs::perms::none);
    fs::create_directory(dir_ / "out");
    // The child writes its package here, so the directory must belong to the user it becomes.
    ASSERT_EQ(::chown((dir_ / "out").c_str(), 65534, 65534), 0);
    const fs::path output = dir_ / "out" / "p.tar";
    const auto outcome = ZarnTest::run_forked([&] {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it.
        FORKED_CHECK(::setgid(65534) == 0 && ::setuid(65534) == 0);
        auto digest = create_source_package(dir_ / "src", output, kMtime);
        FORKED_CHECK(digest.has_value());
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.diagnostics;
    // The locked directory is left out without an error, unlike the path that is too long, which
    // fails the whole call.
    EXPECT_EQ(engine_listing(output), (std::vector<std::string>{"a.c 644"}));
}

}  // namespace
