// SpooledUpload: an upload that arrived in a spool file goes on from that file: it is read there as
// an archive and becomes the stored file itself, so that its bytes are written to disk once.
//
//   SpooledBodySource archive(body);                                // read it where it lies
//   ZARN_TRY(Package::extract_safe_tar(archive, staging / "extracted", limits));
//   ZARN_TRY(place_spooled_file(body, blob_path, 0444));            // the file is the blob
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "Registry/BodySpool.hpp"
#include "Zarn/Archive/ByteSource.hpp"
#include "Zarn/Result/Result.hpp"

namespace Zarn::Build::Registry::Detail {

// The bytes of a spooled body from its start, read at an offset of their own (the body's file is
// not moved), so that it can be read through more than once; the body must outlive the source.
class SpooledBodySource final : public Archive::ByteSource {
  public:
    explicit SpooledBodySource(const SpooledBody& body) noexcept : body_(body) {}

    [[nodiscard]] Result::Result<std::size_t> read(std::span<std::uint8_t> out) override;
    [[nodiscard]] Result::Result<std::optional<std::uint64_t>> position() override;
    [[nodiscard]] Result::Result<void> seek_to(std::uint64_t offset) override;

  private:
    const SpooledBody& body_;
    std::uint64_t offset_ = 0;
};

// Starts writing the complete body's file back to the disk without waiting for it, so that the work
// done before it is stored (its check) overlaps the disk's, and the flush that stores it finds less to
// wait for. Best effort: that flush reports any failure.
void start_writeback(const SpooledBody& body) noexcept;

// Makes `destination` name the complete body's file with `mode`, durably and in one step: the file
// is flushed before its name appears, so that the name never stands for bytes a crash could lose,
// and the destination's directory right after. The file is linked in where it is unnamed and on the
// destination's file system; a file that cannot be (a named spool file, already unlinked, or another
// file system) is copied to a temporary sibling, flushed and renamed into place. Whatever stood at
// `destination` is replaced. A failure before the name appears leaves nothing new behind; once it
// stands, a failed flush of the directory leaves it there (as any durable write's caller, the caller
// decides whether to take it back).
[[nodiscard]] Result::Result<void> place_spooled_file(const SpooledBody& body, const std::filesystem::path& destination,
                                                      std::uint32_t mode);

}  // namespace Zarn::Build::Registry::Detail
