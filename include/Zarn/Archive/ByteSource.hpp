// ByteSource: where readers pull archive bytes from, over memory or over a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Places up to out.size() bytes at the start of `out`; 0 means end of input (or empty `out`).
    [[nodiscard]] virtual Result::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
    // Where the next read starts, for a source that can go back there with seek_to and so be read
    // more than once; nothing for one that cannot (the default).
    [[nodiscard]] virtual Result::Result<std::optional<std::uint64_t>> position();
    // Makes the next read start at `offset`, a value that position() gave. Sources without a
    // position fail with InvalidState.
    [[nodiscard]] virtual Result::Result<void> seek_to(std::uint64_t offset);
};

// Reads bytes it does not own; they must outlive the source.
class SpanByteSource final : public ByteSource {
  public:
    explicit SpanByteSource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
    [[nodiscard]] Result::Result<std::size_t> read(std::span<std::uint8_t> out) override;
    [[nodiscard]] Result::Result<std::optional<std::uint64_t>> position() override;
    [[nodiscard]] Result::Result<void> seek_to(std::uint64_t offset) override;

  private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t offset_ = 0;
};

// Reads a file through one descriptor; move-only, closed when moved from or destroyed.
class FileByteSource final : public ByteSource {
  public:
    // Opens read-only and close-on-exec, following symbolic links.
    [[nodiscard]] static Result::Result<FileByteSource> open(const std::filesystem::path& path);

    FileByteSource(FileByteSource&&) noexcept;
    FileByteSource& operator=(FileByteSource&&) noexcept;
    ~FileByteSource() override;

    // One read(2) per call (retried on EINTR); short counts are returned as they come.
    [[nodiscard]] Result::Result<std::size_t> read(std::span<std::uint8_t> out) override;
    // The descriptor's offset; nothing when it has none (a pipe, a socket, a FIFO).
    [[nodiscard]] Result::Result<std::optional<std::uint64_t>> position() override;
    [[nodiscard]] Result::Result<void> seek_to(std::uint64_t offset) override;

  private:
    struct Impl;
    explicit FileByteSource(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Archive
