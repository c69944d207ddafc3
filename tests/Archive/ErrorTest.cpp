// Archive errors, limits, diagnostic paths, fault points and the creation permission rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "ArchiveTestUtil.hpp"
#include "Zarn/Archive/CreationRecords.hpp"
#include "Zarn/Archive/Error.hpp"
#include "Zarn/Archive/FaultPoint.hpp"
#include "Zarn/Archive/ReadLimits.hpp"

namespace {

using namespace Zarn::Archive;
using Zarn::Result::ErrorKind;

// The cut text and its marker fill the cap exactly: 1010 bytes and the 14 of "...[truncated]" make
// 1024. A message of 1024 bytes therefore stays whole, and one byte more costs 15 bytes of text.
TEST(ArchiveErrors, MessageCapKeepsExactly1024AndCutsLonger) {
    const auto whole = make_archive_error(ArchiveErrorCode::Corrupt, std::string(1024, 'm'));
    EXPECT_EQ(whole.message.size(), 1024U);
    EXPECT_FALSE(whole.truncated);

    const auto cut = make_archive_error(ArchiveErrorCode::Corrupt, std::string(1025, 'm'));
    EXPECT_EQ(cut.message, std::string(1010, 'm') + "...[truncated]");
    EXPECT_TRUE(cut.truncated);
    // Shortening a message does not wrap the error: it still has depth 1 and no cause.
    EXPECT_EQ(cut.depth, 1U);
    EXPECT_EQ(cut.cause, nullptr);
}

TEST(ArchiveErrors, MessageCapNeverSplitsAUtf8Character) {
    // "é" (C3 A9) straddles byte 1010: the cut falls before it.
    const auto cut =
        make_archive_error(ArchiveErrorCode::Corrupt, std::string(1009, 'x') + "\xC3\xA9" + std::string(100, 'x'));
    // Keeping 1010 bytes would take C3 without its A9, so the cut moves back one byte and the
    // result is 1023 bytes long.
    EXPECT_EQ(cut.message, std::string(1009, 'x') + "...[truncated]");
    EXPECT_TRUE(cut.truncated);
}

TEST(ArchiveErrors, CodesMapToTheirKinds) {
    // Plain numbers stand here in place of enumerators, so renumbering a code fails the test.
    // Several codes share a kind, and 99, above the rest of the table, maps to Internal.
    const struct {
        int code;
        ErrorKind kind;
    } cases[] = {
        {0, ErrorKind::Internal},     {1, ErrorKind::InvalidArgument}, {2, ErrorKind::InvalidArgument},
        {3, ErrorKind::Unsupported},  {4, ErrorKind::Corrupt},         {5, ErrorKind::LimitExceeded},
        {6, ErrorKind::Io},           {7, ErrorKind::LimitExceeded},   {8, ErrorKind::Io},
        {9, ErrorKind::Cancelled},    {10, ErrorKind::Timeout},        {11, ErrorKind::Internal},
        {12, ErrorKind::Unsupported}, {13, ErrorKind::Conflict},       {14, ErrorKind::Conflict},
        {15, ErrorKind::Internal},    {99, ErrorKind::Internal},
    };
    for (const auto& c : cases) {
        const auto error = make_archive_error(static_cast<ArchiveErrorCode>(c.code), "m");
        EXPECT_EQ(error.kind, c.kind) << "code " << c.code;
        EXPECT_EQ(error.domain, 17);
        EXPECT_EQ(error.code, c.code);
        // A zero value in the system category means that no system call error is attached.
        // archive_at_fault depends on this difference.
        EXPECT_EQ(error.system_error, std::error_code(0, std::system_category()));
    }
}

TEST(ArchiveErrors, ErrnoErrorsPickCodeAndKeepErrno) {
    // Related errno values share a code, such as EPERM and EACCES. ENOENT, zero and a negative
    // number all end as IoError, so no input is left without a code.
    const struct {
        int error_number;
        ArchiveErrorCode code;
    } cases[] = {
        {EPERM, ArchiveErrorCode::PermissionDenied},
        {EACCES, ArchiveErrorCode::PermissionDenied},
        {ENOSPC, ArchiveErrorCode::NoSpace},
        {EDQUOT, ArchiveErrorCode::NoSpace},
        {EINVAL, ArchiveErrorCode::Unsupported},
        {ENOSYS, ArchiveErrorCode::Unsupported},
        {EEXIST, ArchiveErrorCode::AlreadyExists},
        {ENOTEMPTY, ArchiveErrorCode::AlreadyExists},
        {ENOENT, ArchiveErrorCode::IoError},
        {0, ArchiveErrorCode::IoError},
        {-3, ArchiveErrorCode::IoError},
    };
    for (const auto& c : cases) {
        const auto error = make_errno_error(c.error_number, "ctx");
        EXPECT_EQ(error.code, static_cast<int>(c.code)) << c.error_number;
        // The expected text comes from strerror itself, so the test does not depend on the wording
        // of the C library.
        EXPECT_EQ(error.message, std::string("ctx: ") + std::strerror(c.error_number));
        EXPECT_EQ(error.system_error, std::error_code(c.error_number, std::generic_category()));
    }
}

// Only the archive's own faults blame the archive; a system call that failed beneath it never does,
// whatever code its errno picked, and neither does a wrapped one.
TEST(ArchiveErrors, OnlyTheArchivesOwnFaultsBlameIt) {
    using Zarn::Result::Error;
    const std::error_code eio(EIO, std::generic_category());
    // The code alone does not decide: Unsupported blames the archive, but not once an errno is
    // attached. Wrapped errors are judged by their cause. The last case has the kind and number of
    // Corrupt but another domain, which shows that the domain counts too.
    const struct {
        std::string what;
        Error error;
        bool archive_at_fault;
    } cases[] = {
        {"policy", make_archive_error(ArchiveErrorCode::PolicyViolation, "m"), true},
        {"format", make_archive_error(ArchiveErrorCode::UnsupportedFormat, "m"), true},
        {"corrupt", make_archive_error(ArchiveErrorCode::Corrupt, "m"), true},
        {"limit", make_archive_error(ArchiveErrorCode::LimitExceeded, "m"), true},
        {"unsupported", make_archive_error(ArchiveErrorCode::Unsupported, "m"), true},
        {"wrapped limit",
         Error("staging cleanup also failed", make_archive_error(ArchiveErrorCode::LimitExceeded, "m")), true},
        {"full disk", make_errno_error(ENOSPC, "Archive: write failed"), false},
        {"quota", make_errno_error(EDQUOT, "Archive: write failed"), false},
        {"rename", make_errno_error(EIO, "Archive::StagedTree::publish"), false},
        {"permission", make_errno_error(EACCES, "Archive: create"), false},
        {"no-replace rename missing", make_errno_error(ENOSYS, "Archive: publish"), false},
        {"exists", make_errno_error(EEXIST, "Archive: create"), false},
        {"code with an errno", make_archive_error(ArchiveErrorCode::Unsupported, "m", eio), false},
        {"wrapped write", Error("context", make_errno_error(ENOSPC, "Archive: write failed")), false},
        {"io without errno", make_archive_error(ArchiveErrorCode::IoError, "m"), false},
        {"caller's argument", make_archive_error(ArchiveErrorCode::InvalidArgument, "m"), false},
        {"state", make_archive_error(ArchiveErrorCode::InvalidState, "m"), false},
        {"worker", make_archive_error(ArchiveErrorCode::WorkerFailed, "m"), false},
        {"other domain",
         Zarn::Result::make_error(ErrorKind::Corrupt, Zarn::Result::kSystemDomain, 4,
                                  std::error_code(0, std::system_category()), "m"),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_at_fault(c.error), c.archive_at_fault) << c.what;
}

TEST(ArchiveLimits, ValidationRefusesZeroLimits) {
    EXPECT_TRUE(ReadLimits{}.validate());
    // The same message serves whichever limit is zero, so it does not tell the caller which one to
    // correct.
    const std::string message =
        "Archive::ReadLimits: limits must be non-zero unless allow_zero_entries is explicitly enabled";

    ReadLimits zero_entries;
    zero_entries.max_entries = 0;
    EXPECT_TRUE(ZarnTest::fails_with(zero_entries.validate(), ArchiveErrorCode::InvalidArgument, message));
    zero_entries.allow_zero_entries = true;
    EXPECT_TRUE(zero_entries.validate());

    // Pointers to members let one loop zero each limit in turn. max_entries is left out because it
    // alone can be excused, as shown above. A new limit has to be added here by hand to be
    // covered.
    std::uint64_t ReadLimits::*const others[] = {
        &ReadLimits::max_file_bytes,      &ReadLimits::max_total_bytes,     &ReadLimits::max_compressed_bytes,
        &ReadLimits::max_metadata_bytes,  &ReadLimits::io_chunk_bytes,      &ReadLimits::max_path_bytes,
        &ReadLimits::max_component_bytes, &ReadLimits::max_path_components,
    };
    for (auto field : others) {
        ReadLimits limits;
        // The permission for zero entries is on, to show that it does not excuse a zero in the
        // other limits. Each pass starts from fresh defaults, so exactly one limit is at fault.
        limits.allow_zero_entries = true;
        limits.*field = 0;
        EXPECT_TRUE(ZarnTest::fails_with(limits.validate(), ArchiveErrorCode::InvalidArgument, message));
    }
}

TEST(ArchiveErrors, DiagnosticPathsEscapeControlBytes) {
    // Newline, carriage return and tab get short escapes, other control bytes and 7F become \x and
    // two hex digits. Bytes from 80 up pass unchanged, even where they are not valid UTF-8. The
    // case with a NUL needs its explicit length, or the string would end at "a".
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"a\nb", "a\\nb"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"\x1b[31m", "\\x1b[31m"},
        {"\x7f", "\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xff\xfe", "\xff\xfe"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_path(c.input), c.expected);
}

TEST(ArchiveErrors, DiagnosticPathsStopAt4096BytesBeforeAnEscape) {
    // Plain text is cut at the cap without a marker, unlike error messages.
    EXPECT_EQ(sanitize_diagnostic_path(std::string(5000, 'p')), std::string(4096, 'p'));
    // Room for one byte only: a two-byte escape ends the output at 4095 bytes.
    EXPECT_EQ(sanitize_diagnostic_path(std::string(4095, 'p') + "\nmore"), std::string(4095, 'p'));
    // A four-byte escape needs four bytes of room.
    EXPECT_EQ(sanitize_diagnostic_path(std::string(4093, 'p') + "\x01"), std::string(4093, 'p'));
    // 4092 + 4 is exactly 4096, so the escape still fits whole; the line below does the same for a
    // two-byte escape with 4094 + 2.
    EXPECT_EQ(sanitize_diagnostic_path(std::string(4092, 'p') + "\x01"), std::string(4092, 'p') + "\\x01");
    EXPECT_EQ(sanitize_diagnostic_path(std::string(4094, 'p') + "\n"), std::string(4094, 'p') + "\\n");
}

TEST(ArchiveErrors, FaultGuardsNestAndStayOnTheirThread) {
    EXPECT_EQ(current_fault_point(), FaultPoint::None);
    {
        // Guards work by scope: the inner one hides the outer, and its destructor brings the outer
        // fault point back, not None.
        ArchiveFaultGuard outer(FaultPoint::PublishRenameUnsupported);
        {
            ArchiveFaultGuard inner(FaultPoint::StageCleanupFailure);
            EXPECT_EQ(current_fault_point(), FaultPoint::StageCleanupFailure);
            // Starts with a value other than None, so the check below passes only if the thread
            // really stored what it saw. The join comes before the read, which keeps the two
            // threads from racing.
            FaultPoint seen_elsewhere = FaultPoint::StageCleanupFailure;
            std::thread([&] { seen_elsewhere = current_fault_point(); }).join();
            EXPECT_EQ(seen_elsewhere, FaultPoint::None);
        }
        EXPECT_EQ(current_fault_point(), FaultPoint::PublishRenameUnsupported);
    }
    EXPECT_EQ(current_fault_point(), FaultPoint::None);
}

TEST(ArchiveCreationRecords, PermissionRule) {
    // An explicit mode wins, even over executable: 0600 stays 0600. It is cut to the permission
    // bits, so 04755 gives 0755. Without a mode, directories and executables get 0755 and other
    // files 0644.
    const struct {
        EntryType type;
        bool executable;
        std::optional<std::uint32_t> mode;
        std::uint32_t expected;
    } cases[] = {
        {EntryType::Directory, false, 0700, 0700},         {EntryType::File, false, 04755, 0755},
        {EntryType::File, true, std::nullopt, 0755},       {EntryType::File, false, std::nullopt, 0644},
        {EntryType::Directory, false, std::nullopt, 0755}, {EntryType::File, true, 0600, 0600},
    };
    for (const auto& c : cases) {
        CreateEntry entry;
        entry.type = c.type;
        entry.executable = c.executable;
        entry.mode = c.mode;
        EXPECT_EQ(creation_mode(entry), c.expected);
    }
    // Callers that set nothing get these defaults: deterministic output from the libarchive
    // writer, without compression. The creation tests rely on them when they use a plain
    // CreationOptions.
    const CreationOptions options;
    EXPECT_TRUE(options.deterministic);
    EXPECT_FALSE(options.builtin_writer);
    EXPECT_EQ(options.compression, Compression::None);
}

}  // namespace
