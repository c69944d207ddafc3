// System-domain errors, errno mapping and owned descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Zarn/System/OwnedFd.hpp"
#include "Zarn/System/SystemError.hpp"

using Zarn::Result::ErrorKind;
using Zarn::System::make_system_error;
using Zarn::System::map_errno_to_system_code;
using Zarn::System::OwnedFd;
using Zarn::System::SystemErrorCode;

// An errno of 0 stands for "none": nothing is appended to the message, and the error code is zero
// in the system category instead of the generic one used for real errno values.
TEST(SystemError, WithoutErrnoKeepsTheMessage) {
    const auto error = make_system_error(SystemErrorCode::IoError, "x", 0);
    EXPECT_EQ(error.message, "x");
    EXPECT_EQ(error.system_error.value(), 0);
    EXPECT_EQ(&error.system_error.category(), &std::system_category());
    EXPECT_EQ(error.kind, ErrorKind::Io);
    EXPECT_EQ(error.domain, 10);
    EXPECT_EQ(error.code, 11);
}

TEST(SystemError, WithErrnoFoldsTheDescriptionIn) {
    const auto error = make_system_error(SystemErrorCode::NotFound, "open failed", 2);
    // The description is the C library's text for errno 2, so this expectation depends on its
    // exact wording.
    EXPECT_EQ(error.message, "open failed (errno=2: No such file or directory)");
    EXPECT_EQ(error.system_error, std::error_code(2, std::generic_category()));
    EXPECT_EQ(error.kind, ErrorKind::NotFound);
    EXPECT_EQ(error.domain, 10);
    EXPECT_EQ(error.code, 2);
}

// The suffix " (errno=5: Input/output error)" is 30 bytes long, so 1000 + 30 = 1030 exceeds the
// cap of 1024. The cut keeps 1010 bytes: the whole message and the first ten of the suffix, up to
// the colon after the 5. The cap is thus applied after the description has been added.
TEST(SystemError, ErrnoSuffixCanPushAMessageOverTheCap) {
    const std::string message(1000, 'm');
    const auto error = make_system_error(SystemErrorCode::IoError, message, EIO);
    EXPECT_EQ(error.message.size(), 1024u);
    EXPECT_TRUE(error.truncated);
    EXPECT_EQ(error.message.substr(0, 1010), (message + " (errno=5: Input/output error)").substr(0, 1010));
    EXPECT_TRUE(error.message.ends_with("...[truncated]"));
}

TEST(SystemError, CodeToKindTable) {
    // The codes run from 1 to 19. The last two rows, 0 and 20, lie just outside and fall back to
    // Internal.
    const std::pair<int, ErrorKind> table[] = {
        {1, ErrorKind::InvalidArgument},
        {2, ErrorKind::NotFound},
        {3, ErrorKind::Io},
        {4, ErrorKind::Conflict},
        {5, ErrorKind::Io},
        {6, ErrorKind::Io},
        {7, ErrorKind::Timeout},
        {8, ErrorKind::Cancelled},
        {9, ErrorKind::LimitExceeded},
        {10, ErrorKind::LimitExceeded},
        {11, ErrorKind::Io},
        {12, ErrorKind::Io},
        {13, ErrorKind::Io},
        {14, ErrorKind::LimitExceeded},
        {15, ErrorKind::Conflict},
        {16, ErrorKind::Conflict},
        {17, ErrorKind::Unsupported},
        {18, ErrorKind::Unavailable},
        {19, ErrorKind::Internal},
        {0, ErrorKind::Internal},
        {20, ErrorKind::Internal},
    };
    for (const auto& [code, kind] : table) {
        EXPECT_EQ(Zarn::System::system_code_kind(code), kind) << code;
        // The cast also makes enum values that have no name, so make_system_error has to cope with
        // 0 and 20 the same way as the plain lookup.
        EXPECT_EQ(make_system_error(static_cast<SystemErrorCode>(code), "m").kind, kind) << code;
    }
}

TEST(SystemError, ErrnoToCodeTable) {
    // EAGAIN and EWOULDBLOCK are the same number on Linux; both are listed so that the mapping
    // holds under either name. 0 and -1 are not errno values and end up as IoError.
    const std::pair<int, SystemErrorCode> table[] = {
        {EPERM, SystemErrorCode::PermissionDenied},
        {EACCES, SystemErrorCode::PermissionDenied},
        {EROFS, SystemErrorCode::PermissionDenied},
        {ENOENT, SystemErrorCode::NotFound},
        {EAGAIN, SystemErrorCode::WouldBlock},
        {EWOULDBLOCK, SystemErrorCode::WouldBlock},
        {EBUSY, SystemErrorCode::Busy},
        {EEXIST, SystemErrorCode::AlreadyExists},
        {ENOTDIR, SystemErrorCode::InvalidArgument},
        {EISDIR, SystemErrorCode::InvalidArgument},
        {EINVAL, SystemErrorCode::InvalidArgument},
        {ENAMETOOLONG, SystemErrorCode::InvalidArgument},
        {ENOSYS, SystemErrorCode::Unsupported},
        {EOPNOTSUPP, SystemErrorCode::Unsupported},
        {ETIMEDOUT, SystemErrorCode::TimedOut},
        {ECANCELED, SystemErrorCode::Cancelled},
        {EIO, SystemErrorCode::IoError},
        {ENOSPC, SystemErrorCode::IoError},
        {0, SystemErrorCode::IoError},
        {-1, SystemErrorCode::IoError},
    };
    for (const auto& [number, code] : table) EXPECT_EQ(map_errno_to_system_code(number), code) << number;
}

TEST(SystemOwnedFd, CloseReportsADescriptorClosedElsewhere) {
    // A high number that this test alone uses, so no other thread can reuse it in between.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // F_DUPFD_CLOEXEC returns the lowest free descriptor from 900 up. If the process may not open
    // that many, the call fails and the assertion below ends the test.
    const int fd = ::fcntl(probe, F_DUPFD_CLOEXEC, 900);
    ::close(probe);
    ASSERT_GE(fd, 900);
    OwnedFd owned(fd);
    // Closes the number behind the owner's back, so the owner's own close meets errno 9, which is
    // reported with code 11, IoError.
    ASSERT_EQ(::close(fd), 0);
    auto closed = owned.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().code, 11);
    EXPECT_EQ(closed.error().message, "OwnedFd::close failed (errno=9: Bad file descriptor)");
    // The handle gives up its number even when closing failed. The second close then finds nothing
    // to do and succeeds, and cannot hit a descriptor that has been given the same number since.
    EXPECT_EQ(owned.get(), -1);
    EXPECT_TRUE(owned.close().has_value());
}

TEST(SystemOwnedFd, MoveLeavesTheSourceEmpty) {
    OwnedFd source(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int fd = source.get();
    ASSERT_GE(fd, 0);
    OwnedFd target(std::move(source));
    // Reading source after the move is intended: a moved-from handle holds -1, so its destructor
    // has nothing to close and target is the one owner.
    EXPECT_EQ(source.get(), -1);
    EXPECT_EQ(target.get(), fd);
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the moved-from handle closed nothing";
    EXPECT_TRUE(target.close().has_value());
    // F_GETFD fails on a closed descriptor, so -1 shows that close() really released the number
    // and did not just forget it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}
