// ByteSink: where archive creation pushes its output, into memory or into a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "Zarn/Result/Result.hpp"

namespace Zarn::Archive {

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Success means that all of `data` was accepted.
    [[nodiscard]] virtual Result::Result<void> write(std::span<const std::uint8_t> data) = 0;
};

// Collects output in memory up to a byte limit; a refused write appends nothing.
class VectorByteSink final : public ByteSink {
  public:
    explicit VectorByteSink(std::uint64_t limit, std::vector<std::uint8_t> initial = {}) noexcept
        : limit_(limit), bytes_(std::move(initial)) {}
    [[nodiscard]] Result::Result<void> write(std::span<const std::uint8_t> data) override;

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    // Hands the collected bytes over, leaving the sink empty.
    [[nodiscard]] std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }

  private:
    std::uint64_t limit_;
    std::vector<std::uint8_t> bytes_;
};

// Writes a file through one descriptor; durable only after sync_and_close.
class FileByteSink final : public ByteSink {
  public:
    // Creates or truncates (mode 0644 less the umask), following symbolic links.
    [[nodiscard]] static Result::Result<FileByteSink> create(const std::filesystem::path& path);
    // Takes over an already open descriptor (closed by the sink).
    [[nodiscard]] static FileByteSink adopt(int fd);

    FileByteSink(FileByteSink&&) noexcept;
    FileByteSink& operator=(FileByteSink&&) noexcept;
    // Closes without fsync.
    ~FileByteSink() override;

    [[nodiscard]] Result::Result<void> write(std::span<const std::uint8_t> data) override;
    // fsync, then close; a sink already closed succeeds at once. A failed fsync keeps it open.
    [[nodiscard]] Result::Result<void> sync_and_close();

  private:
    struct Impl;
    explicit FileByteSink(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zarn::Archive
