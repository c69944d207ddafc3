// Internal ways to open a Reader on another decoder than libarchive; no operation of the
// system uses them, tests and fuzzers do.
#pragma once

#include "Zarn/Archive/Reader.hpp"

namespace Zarn::Archive::Detail {

struct ReaderFactory {
    // A Reader whose headers and data come from the built-in tar stream (uncompressed tar
    // only), with the Reader's own entry policy and limits on top.
    [[nodiscard]] static Result::Result<Reader> open_builtin(
        ByteSource& source, ReadLimits limits, std::stop_token stop = {}, Deadline deadline = std::nullopt,
        const Time::MonotonicClock& clock = Time::SystemMonotonicClock::instance());
};

}  // namespace Zarn::Archive::Detail
