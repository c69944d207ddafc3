// The built-in ustar/PAX writer.
#include "Archive/BuiltinTarWriter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Zarn/Archive/Error.hpp"

namespace Zarn::Archive::Detail {
namespace {

// Turns a list of items into one tar byte stream. For each item the writer tests whether name and
// size fit a ustar header, puts a PAX header in front if either does not, then emits the header,
// the content and zero padding. Everything passes through one BufferedSink, so the order of calls
// is the order of bytes in the archive. The same split_name result decides whether PAX is needed
// and how the header is filled, which keeps the two in step.
constexpr std::size_t kNameBytes = 100;
constexpr std::size_t kPrefixBytes = 155;

struct NameSplit {
    std::string_view prefix;
    std::string_view name;
};

// Where `entry_name` splits into ustar prefix and name, or nothing when it cannot.
std::optional<NameSplit> split_name(std::string_view entry_name) {
    const std::size_t n = entry_name.size();
    if (n <= kNameBytes) return NameSplit{{}, entry_name};
    if (n > kPrefixBytes + 1 + kNameBytes) return std::nullopt;
    // A slash at i leaves i bytes of prefix and n - i - 1 of name, so i lies between n - 101 and
    // 155. For n = 200 that is 99 to 155; a slash at 120 gives a prefix of 120 and a name of 79.
    // The floor of 1 rules out an empty prefix, which would lose a leading slash.
    const std::size_t highest = std::min(n - 1, kPrefixBytes);
    const std::size_t lowest = std::max<std::size_t>(n - kNameBytes - 1, 1);
    // Searching from the right picks the longest prefix that fits; another choice would change the
    // archive's bytes.
    for (std::size_t i = highest + 1; i-- > lowest;) {
        if (entry_name[i] == '/') return NameSplit{entry_name.substr(0, i), entry_name.substr(i + 1)};
    }
    return std::nullopt;
}

// Fills the field from its last digit backwards, with leading zeros and a closing NUL, so it takes
// digits + 1 bytes: 0644 in 7 digits becomes "0000644". Bits that do not fit are dropped silently.
void put_octal(HeaderBlock& block, std::size_t offset, std::size_t digits, std::uint64_t value) {
    for (std::size_t i = digits; i-- > 0;) {
        block[offset + i] = static_cast<std::uint8_t>('0' + (value & 7));
        value >>= 3;
    }
    block[offset + digits] = 0;
}

// Writes no terminator and checks no bound: the caller keeps text within its field and has zeroed
// the block.
void put_text(HeaderBlock& block, std::size_t offset, std::string_view text) {
    if (!text.empty()) std::memcpy(block.data() + offset, text.data(), text.size());
}

const std::array<std::uint8_t, 2 * kTarBlock>& zero_blocks() {
    static const std::array<std::uint8_t, 2 * kTarBlock> zeros{};
    return zeros;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Smallest buffer the writer gathers blocks and content in before handing them to the sink.
constexpr std::size_t kMinBufferBytes = std::size_t{128} << 10;

Result::Error shrunk_or_failed() {
    return make_archive_error(ArchiveErrorCode::IoError, "Archive::create_archive: source file shrunk or read failed");
}

// Gathers headers, records, content and padding in one large buffer and hands it to the sink only
// when full and once at the end, so that neither a small file nor a block costs a sink write of
// its own. The sink sees the same bytes in the same order as if each piece were written at once.
class BufferedSink {
  public:
    BufferedSink(ByteSink& sink, std::size_t capacity) : sink_(sink), buffer_(capacity) {}

    Result::Result<void> write(std::span<const std::uint8_t> data) {
        // Data as large as the whole buffer exceeds the free space unless the buffer is empty, so
        // earlier bytes have always left before the direct write below.
        if (data.size() > free_bytes()) ZARN_TRY(flush());
        // Content larger than the whole buffer goes to the sink as it is, without a copy.
        if (data.size() >= buffer_.size()) return sink_.write(data);
        if (!data.empty()) std::memcpy(buffer_.data() + used_, data.data(), data.size());
        used_ += data.size();
        return {};
    }

    // Zero bytes that bring `size` up to a multiple of the block size.
    Result::Result<void> pad(std::uint64_t size) {
        // A size of 1000 leaves a remainder of 488, so 24 zero bytes follow.
        const std::size_t remainder = size % kTarBlock;
        if (remainder == 0) return {};
        return write({zero_blocks().data(), kTarBlock - remainder});
    }

    // Reads exactly `size` bytes of `fd` straight into the buffer. A file that ends early or fails
    // hands what was read so far to the sink before the error, as a writer without a buffer would.
    Result::Result<void> copy_from(int fd, std::uint64_t size) {
        for (std::uint64_t remaining = size; remaining > 0;) {
            if (free_bytes() == 0) ZARN_TRY(flush());
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(free_bytes(), remaining));
            const ssize_t got = ::read(fd, buffer_.data() + used_, want);
            if (got < 0 && errno == EINTR) continue;
            // End of file counts as failure too, because the header already written promises
            // `size` bytes.
            if (got <= 0) {
                ZARN_TRY(flush());
                return Result::failure(shrunk_or_failed());
            }
            used_ += static_cast<std::size_t>(got);
            remaining -= static_cast<std::uint64_t>(got);
        }
        return {};
    }

    // Must be called explicitly, as destruction does not do it. The count is reset before the
    // write, so bytes of a failed write are not sent again by a later flush.
    Result::Result<void> flush() {
        if (used_ == 0) return {};
        const std::size_t count = std::exchange(used_, 0);
        return sink_.write({buffer_.data(), count});
    }

  private:
    std::size_t free_bytes() const noexcept { return buffer_.size() - used_; }

    ByteSink& sink_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};

Result::Result<void> cancelled() {
    return Result::failure(make_archive_error(ArchiveErrorCode::Cancelled, "Archive::create_archive: cancelled"));
}

struct HeaderValues {
    std::uint64_t mtime = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Called once per archive, so all entries share one time. Without deterministic, the uid and gid
// options are ignored and 0 is written. Negative times become 0, since the cast to unsigned would
// turn them into huge values.
HeaderValues header_values(const CreationOptions& options) {
    if (options.deterministic) {
        return {static_cast<std::uint64_t>(std::max<std::int64_t>(options.mtime, 0)), options.uid, options.gid};
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)), 0, 0};
}

Result::Result<void> write_pax_header(BufferedSink& sink, const BuiltinCreateItem& item, std::string_view entry_name,
                                      bool name_fits) {
    std::string records;
    if (!name_fits) records += make_pax_record("path", entry_name);
    if (item.size > kMaxUstarSize) records += make_pax_record("size", std::to_string(item.size));
    HeaderBlock block;
    // The 13 bytes of the literal and at most 87 of the path make 100, so this name fits the name
    // field without a split.
    const std::string pax_name = "PaxHeaders.0/" + item.path.substr(0, std::min<std::size_t>(87, item.path.size()));
    build_ustar_header(block, pax_name, 'x', 0644, 0, 0, records.size(), 0);
    ZARN_TRY(sink.write(block));
    ZARN_TRY(sink.write(as_bytes(records)));
    return sink.pad(records.size());
}

}  // namespace

void build_ustar_header(HeaderBlock& block, std::string_view name, char typeflag, std::uint32_t mode, std::uint32_t uid,
                        std::uint32_t gid, std::uint64_t size, std::uint64_t mtime) {
    // Callers pass an uninitialised block, and the text fields rely on zeros after their last
    // byte.
    block.fill(0);
    if (const auto split = split_name(name)) {
        put_text(block, 0, split->name);
        put_text(block, 345, split->prefix);
    } else {
        // A shortened name is only a fallback; write_builtin_tar has then already written the full
        // one in a PAX path record.
        put_text(block, 0, name.substr(0, kNameBytes));
    }
    put_octal(block, 100, 7, mode & 07777);
    put_octal(block, 108, 7, uid);
    put_octal(block, 116, 7, gid);
    // Likewise, a size beyond 11 octal digits is written as 0 and its real value stands in the PAX
    // size record.
    put_octal(block, 124, 11, size > kMaxUstarSize ? 0 : size);
    put_octal(block, 136, 11, mtime);
    block[156] = static_cast<std::uint8_t>(typeflag);
    put_text(block, 257, std::string_view("ustar\0", 6));
    put_text(block, 263, "00");
    put_octal(block, 329, 7, 0);
    put_octal(block, 337, 7, 0);
    // The checksum is taken with its own field counted as eight spaces, so this comes after every
    // other field is set. The sum is at most 512 * 255 = 130560, which fits six octal digits.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const std::uint8_t byte : block) sum += byte;
    put_octal(block, 148, 6, sum);
    block[155] = ' ';
}

std::string make_pax_record(std::string_view key, std::string_view value) {
    const std::size_t base = key.size() + value.size() + 3;
    std::size_t length = base + 1;
    // The length counts its own digits, so it is recomputed until it stops changing. With key
    // "path" and a value of 91 bytes, base is 98 and length goes 99, 100, 101, then stays.
    for (;;) {
        const std::size_t next = base + fmt::formatted_size("{}", length);
        if (next == length) break;
        length = next;
    }
    return fmt::format("{} {}={}\n", length, key, value);
}

Result::Result<void> copy_exact(int fd, std::uint64_t size, std::span<std::uint8_t> buffer,
                                const std::function<Result::Result<void>(std::span<const std::uint8_t>)>& write) {
    for (std::uint64_t remaining = size; remaining > 0;) {
        // The buffer must not be empty: a read of 0 bytes returns 0 and would be reported as a
        // shrunk file.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
        const ssize_t got = ::read(fd, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Result::failure(shrunk_or_failed());
        ZARN_TRY(write(buffer.first(static_cast<std::size_t>(got))));
        remaining -= static_cast<std::uint64_t>(got);
    }
    return {};
}

Result::Result<void> write_builtin_tar(ByteSink& target, std::span<const BuiltinCreateItem> items,
                                       const CreationOptions& options) {
    const HeaderValues values = header_values(options);
    BufferedSink sink(target, std::max<std::size_t>(options.limits.io_chunk_bytes, kMinBufferBytes));
    for (const BuiltinCreateItem& item : items) {
        // Checked only between items, so a copy under way runs to its end. The flush hands over
        // the finished entries, without the closing zero blocks.
        if (options.stop.stop_requested()) {
            ZARN_TRY(sink.flush());
            return cancelled();
        }
        // The slash is added before the fit test because it counts towards the name's length.
        const std::string entry_name = item.is_directory ? item.path + "/" : item.path;
        const bool name_fits = split_name(entry_name).has_value();
        if (!name_fits || item.size > kMaxUstarSize) ZARN_TRY(write_pax_header(sink, item, entry_name, name_fits));
        HeaderBlock block;
        build_ustar_header(block, entry_name, item.is_directory ? '5' : '0', item.mode, values.uid, values.gid,
                           item.size, values.mtime);
        ZARN_TRY(sink.write(block));
        // No content follows a directory, yet its header carries item.size, so that size has to be
        // 0.
        if (item.is_directory) continue;
        if (item.fd >= 0) {
            ZARN_TRY(sink.copy_from(item.fd, item.size));
        } else {
            // Header and padding go by item.size, so data must hold exactly that many bytes.
            ZARN_TRY(sink.write(item.data));
        }
        ZARN_TRY(sink.pad(item.size));
    }
    ZARN_TRY(sink.write(zero_blocks()));
    return sink.flush();
}

}  // namespace Zarn::Archive::Detail
