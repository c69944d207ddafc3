// Error records and the Result type through which every fallible operation reports failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace Zarn::Result {

// Coarse classification of a failure; each error domain maps its own codes onto these.
enum class ErrorKind : std::uint8_t {
    InvalidArgument = 0,
    NotFound = 1,
    Conflict = 2,
    Cancelled = 3,
    Timeout = 4,
    Unavailable = 5,
    Unsupported = 6,
    Io = 7,
    Corrupt = 8,
    LimitExceeded = 9,
    Internal = 10,
};

// Domains name the table that an error's `code` comes from.
inline constexpr std::int32_t kGenericDomain = 0;
inline constexpr std::int32_t kSystemDomain = 10;
inline constexpr std::int32_t kArchiveDomain = 17;
inline constexpr std::int32_t kCryptoDomain = 18;

inline constexpr std::size_t kMaxMessageBytes = 1024;
inline constexpr std::size_t kMaxChainDepth = 16;

// One failure, optionally caused by another. Chains are immutable, shared between
// copies and never longer than kMaxChainDepth; messages never exceed kMaxMessageBytes.
struct Error {
    ErrorKind kind = ErrorKind::Internal;
    std::int32_t domain = kGenericDomain;
    std::int32_t code = 0;
    std::error_code system_error{0, std::system_category()};
    std::string message;
    std::shared_ptr<const Error> cause;
    std::uint64_t depth = 1;
    bool truncated = false;

    Error() = default;
    // Wraps `cause` under a new message, classified exactly like the cause.
    Error(std::string context, Error cause);
    Error(const Error&) = default;
    Error(Error&&) noexcept = default;
    Error& operator=(const Error&) = default;
    Error& operator=(Error&&) noexcept = default;
    // Releases the chain iteratively, so chains of any length cannot exhaust the stack.
    ~Error();

    // Returns this error wrapped under `context`; *this is unchanged and shares its chain.
    [[nodiscard]] Error with_context(std::string context) const&;
};

template <typename T, typename E = Error>
using Result = std::expected<T, E>;

// Builds a generic-domain error of kind Internal.
[[nodiscard]] Error fail(std::string message);

// Builds a leaf error of any domain; every builder of the system goes through it so that
// all messages obey the same cap.
[[nodiscard]] Error make_error(ErrorKind kind, std::int32_t domain, std::int32_t code, std::error_code system_error,
                               std::string message);

// Attaches `cause` below the leaf `error`, which keeps its own classification and message: for a
// boundary that reports its own code (an archive worker failing because its spawn failed) and
// still keeps what caused it. The chain is cut exactly as the context constructor cuts it.
[[nodiscard]] Error with_cause(Error error, Error cause);

// The messages of the whole chain on one line, outermost first, each cause introduced by
// "; caused by: ". Where logs and start-up failures show an error, they show this text.
[[nodiscard]] std::string format_chain(const Error& error);

// Applies the message cap in place: over kMaxMessageBytes the text keeps its first 1010 bytes
// (less, so as not to split a UTF-8 sequence) followed by "...[truncated]". Returns whether it cut.
bool cap_message(std::string& message) noexcept;

// Shorthand for returning a failure from a function whose result is a Result.
[[nodiscard]] inline std::unexpected<Error> failure(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace Zarn::Result

// Propagates the failure of a Result-returning expression, or yields its value.
// Usage: auto fd = ZARN_TRY(open_file(path));
#define ZARN_TRY(expr)                                                                      \
    ({                                                                                      \
        auto zarn_try_result_ = (expr);                                                     \
        if (!zarn_try_result_) return std::unexpected(std::move(zarn_try_result_).error()); \
        std::move(zarn_try_result_).value();                                                \
    })
