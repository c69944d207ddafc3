// Reader: the strict, streaming tar reader (plain, gzip, zstd) that refuses everything the
// entry policy and the ReadLimits forbid before any byte of an entry reaches the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Archive/EntryInfo.hpp"
#include "Zarn/Archive/ReadLimits.hpp"
#include "Zarn/Result/Result.hpp"
#include "Zarn/Time/MonotonicClock.hpp"

namespace Zarn::Archive {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

namespace Detail {
struct ReaderFactory;
}  // namespace Detail

// Usage:
//   auto reader = ZARN_TRY(Reader::open_file(path, limits));
//   while (auto entry = ZARN_TRY(reader.next_entry())) {
//       if (entry->type == EntryType::File) while (ZARN_TRY(reader.read_chunk(buffer)) != 0) { ... }
//   }
// After a File entry, read_chunk until it returns 0 (or skip_entry) before the next
// next_entry. The first failure poisons the reader: every later call reports InvalidState.
class Reader {
  public:
    // The source and the clock are borrowed and must outlive the reader.
    [[nodiscard]] static Result::Result<Reader> open(
        ByteSource& source, ReadLimits limits, std::stop_token stop = {}, Deadline deadline = std::nullopt,
        const Time::MonotonicClock& clock = Time::SystemMonotonicClock::instance());
    [[nodiscard]] static Result::Result<Reader> open_file(
        const std::filesystem::path& path, ReadLimits limits, std::stop_token stop = {},
        Deadline deadline = std::nullopt, const Time::MonotonicClock& clock = Time::SystemMonotonicClock::instance());

    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    // The next accepted entry (File or Directory only), or none at the end of the archive.
    [[nodiscard]] Result::Result<std::optional<EntryInfo>> next_entry();
    // Data of the current file entry, at most io_chunk_bytes per call; 0 ends the entry.
    [[nodiscard]] Result::Result<std::size_t> read_chunk(std::span<std::uint8_t> out);
    // Drains the current file entry; skipped bytes count against the limits like read ones.
    [[nodiscard]] Result::Result<std::uint64_t> skip_entry();

    [[nodiscard]] std::uint64_t entries_seen() const noexcept;
    [[nodiscard]] std::uint64_t total_decompressed_bytes() const noexcept;
    [[nodiscard]] std::uint64_t total_compressed_bytes() const noexcept;

    struct Impl;

  private:
    friend struct Detail::ReaderFactory;
    explicit Reader(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Archive
