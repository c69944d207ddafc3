// ByteSource: where readers pull archive bytes from, over memory or over a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Places up to out.size() bytes at the start of `out`; 0 means end of input (or empty `out`).
    [[nodiscard]] virtual Result::Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Reads bytes it does not own; they must outlive the source.
class SpanByteSource final : public ByteSource {
  public:
    explicit SpanByteSource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
    [[nodiscard]] Result::Result<std::size_t> read(std::span<std::uint8_t> out) override;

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

  private:
    struct Impl;
    explicit FileByteSource(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Archive
