// Error records: the message cap, context wrapping with the depth cut, iterative destruction, chain text.
#include "Zarn/Result/Result.hpp"

#include <vector>

#include "Zarn/Str/Utf8.hpp"

namespace Zarn::Result {
namespace {

constexpr std::size_t kCutBytes = 1010;
constexpr std::string_view kTruncatedSuffix = "...[truncated]";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Where to cut so that no well-formed multi-byte character is split.
std::size_t cut_position(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= kCutBytes; ++back) {
        const std::size_t start = kCutBytes - back;
        const std::size_t length = Str::utf8_sequence_length(text, start);
        if (length > back) return start;
        if (!is_continuation(static_cast<unsigned char>(text[start]))) break;
    }
    return kCutBytes;
}

// Copies one link without its cause, as the depth cut does.
std::shared_ptr<const Error> copy_link(const Error& link, std::shared_ptr<const Error> below, bool truncated) {
    auto copy = std::make_shared<Error>();
    copy->kind = link.kind;
    copy->domain = link.domain;
    copy->code = link.code;
    copy->system_error = link.system_error;
    copy->message = link.message;
    copy->depth = below ? below->depth + 1 : 1;
    copy->cause = std::move(below);
    copy->truncated = truncated;
    return copy;
}

}  // namespace

bool cap_message(std::string& message) noexcept {
    if (message.size() <= kMaxMessageBytes) return false;
    message.resize(cut_position(message));
    // The string held more than 1024 bytes, so its capacity already fits the suffix and the
    // append cannot allocate; the guard keeps the 1010-byte fallback should that ever change.
    if (message.capacity() - message.size() >= kTruncatedSuffix.size()) message.append(kTruncatedSuffix);
    return true;
}

Error make_error(ErrorKind kind, std::int32_t domain, std::int32_t code, std::error_code system_error,
                 std::string message) {
    Error error;
    error.kind = kind;
    error.domain = domain;
    error.code = code;
    error.system_error = system_error;
    error.message = std::move(message);
    error.truncated = cap_message(error.message);
    return error;
}

Error fail(std::string message) {
    return make_error(ErrorKind::Internal, kGenericDomain, 0, std::error_code(0, std::system_category()),
                      std::move(message));
}

Error::Error(std::string context, Error cause_error)
    : kind(cause_error.kind),
      domain(cause_error.domain),
      code(cause_error.code),
      system_error(cause_error.system_error),
      message(std::move(context)) {
    truncated = cap_message(message) || cause_error.truncated;
    if (cause_error.depth < kMaxChainDepth) {
        depth = cause_error.depth + 1;
        cause = std::make_shared<Error>(std::move(cause_error));
        return;
    }

    // The chain is full: keep the root and the links nearest to us, leave out the middle.
    std::vector<const Error*> links;
    for (const Error* link = &cause_error; link != nullptr; link = link->cause.get()) links.push_back(link);
    truncated = true;
    const Error& root = *links.back();
    std::shared_ptr<const Error> rebuilt = copy_link(root, nullptr, root.truncated);
    const std::size_t kept = std::min<std::size_t>(links.size() - 1, kMaxChainDepth - 2);
    for (std::size_t i = kept; i > 0; --i) rebuilt = copy_link(*links[i - 1], std::move(rebuilt), true);
    depth = rebuilt->depth + 1;
    cause = std::move(rebuilt);
}

Error::~Error() {
    std::shared_ptr<const Error> link = std::move(cause);
    while (link && link.use_count() == 1) {
        // Sole owner: detach the link's own cause first so dropping the link cannot recurse.
        // Links are allocated non-const, so casting the constness away here is defined.
        std::shared_ptr<const Error> next = std::move(const_cast<Error&>(*link).cause);
        link.reset();
        link = std::move(next);
    }
}

Error Error::with_context(std::string context) const& { return Error(std::move(context), Error(*this)); }

Error with_cause(Error error, Error cause) {
    Error linked(std::move(error.message), std::move(cause));
    linked.kind = error.kind;
    linked.domain = error.domain;
    linked.code = error.code;
    linked.system_error = error.system_error;
    linked.truncated = linked.truncated || error.truncated;
    return linked;
}

std::string format_chain(const Error& error) {
    std::string text = error.message;
    for (const Error* link = error.cause.get(); link != nullptr; link = link->cause.get()) {
        text.append("; caused by: ").append(link->message);
    }
    return text;
}

}  // namespace Zarn::Result
