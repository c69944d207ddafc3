// The built-in decoder of uncompressed ustar, pre-POSIX, PAX and GNU tar streams, the
// Reader's alternative to libarchive. It enforces the compressed, metadata, chunk and path
// limits itself; entry counts, sizes and the path policy are the Reader's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Archive/EntryInfo.hpp"
#include "Zarn/Archive/ReadLimits.hpp"
#include "Zarn/Archive/Reader.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/Time/MonotonicClock.hpp"

namespace Zarn::Archive::Detail {

struct BuiltinTarEntry {
    std::string path;         // unnormalised; the Reader validates it
    std::string link_target;  // empty when the archive gives none
    EntryType type = EntryType::File;
    std::uint64_t size = 0;  // data size of a File; 0 for every other type
    std::uint32_t mode = 0;  // the header's mode & 07777
};

// Values that PAX records set; a later record replaces an earlier one.
struct PaxValues {
    std::string path;
    std::string linkpath;
    std::optional<std::uint64_t> size;
};

// Decodes a numeric header field (octal text or base-256) named `name` in messages.
[[nodiscard]] Result::Result<std::uint64_t> parse_numeric_field(std::span<const std::uint8_t> field,
                                                                std::string_view name);

// Applies the records of one PAX payload to `values`; paths longer than path_limit + 1 fail.
[[nodiscard]] Result::Result<void> parse_pax_records(std::string_view payload, PaxValues& values,
                                                     std::uint64_t path_limit);

// Cancelled or DeadlineExceeded, with the Reader's messages, once `stop` or `deadline` has come;
// the Reader checks with it too, whichever decoder it uses.
[[nodiscard]] Result::Result<void> check_reader_stop_deadline(const std::stop_token& stop, const Deadline& deadline,
                                                              const Time::MonotonicClock& clock);

// Usage: construct; open() once; next_entry() repeatedly, and after a File either
// read_entry_data until it returns 0 or skip_entry_data, before the next next_entry().
class BuiltinTarStream {
  public:
    BuiltinTarStream(ByteSource& source, const ReadLimits& limits, std::stop_token stop, Deadline deadline,
                     const Time::MonotonicClock& clock);

    [[nodiscard]] Result::Result<void> open();
    [[nodiscard]] Result::Result<std::optional<BuiltinTarEntry>> next_entry();
    [[nodiscard]] Result::Result<std::size_t> read_entry_data(std::span<std::uint8_t> buffer);
    [[nodiscard]] Result::Result<std::uint64_t> skip_entry_data();
    [[nodiscard]] std::uint64_t compressed_bytes() const noexcept { return compressed_bytes_; }

  private:
    using Block = std::array<std::uint8_t, 512>;

    [[nodiscard]] Result::Result<std::size_t> read_exact_or_eof(std::span<std::uint8_t> buffer);
    [[nodiscard]] Result::Result<void> read_exact_required(std::span<std::uint8_t> buffer, const char* what);
    [[nodiscard]] Result::Result<void> discard_bytes(std::uint64_t count, const char* what);
    [[nodiscard]] Result::Result<void> finish_active_entry_padding();
    [[nodiscard]] Result::Result<std::string> read_extended_payload(std::uint64_t size);
    [[nodiscard]] Result::Result<BuiltinTarEntry> resolve_entry(const Block& header, std::uint64_t header_size,
                                                                std::uint32_t mode, const PaxValues& local,
                                                                const PaxValues& global, const std::string& long_name,
                                                                const std::string& long_link);

    ByteSource& source_;
    ReadLimits limits_;
    std::stop_token stop_;
    Deadline deadline_;
    const Time::MonotonicClock& clock_;
    std::vector<std::uint8_t> lookahead_;
    std::uint64_t lookahead_offset_ = 0;
    std::uint64_t compressed_bytes_ = 0;
    bool finished_ = false;
    bool entry_active_ = false;
    std::uint64_t entry_size_ = 0;
    std::uint64_t entry_remaining_ = 0;
    std::uint64_t metadata_bytes_ = 0;
};

}  // namespace Zarn::Archive::Detail
