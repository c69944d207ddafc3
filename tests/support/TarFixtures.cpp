// Tar fixtures: raw header encoding, GNU tar runs and file helpers.
#include "support/TarFixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "Zarn/System/TempDir.hpp"
#include "support/Forked.hpp"

// Builds tar archives in memory from 512-byte blocks, and makes reference files by running
// external programs. The entry methods fill a TarHeader, which raw encodes and appends to data_
// with its padded content, so entries follow call order until finish copies them out with the
// terminator. make_gnu_tar and compress_with instead write input to disk and start a tool through
// run_command, which captures its stdout and reports a failed start in its outcome rather than by
// throwing.
extern char** environ;

namespace ZarnTest {
namespace {

constexpr std::size_t kBlock = 512;

// Longer text is cut to the field and shorter text leaves the remaining bytes alone, so callers
// start from a zeroed block. No terminator is added: a 100-character name fills its field.
void put_text(Bytes& block, std::size_t offset, std::size_t length, std::string_view text) {
    std::memcpy(block.data() + offset, text.data(), std::min(length, text.size()));
}

// Pads with zeros to length - 1 digits and leaves the last byte alone, which is the closing NUL in
// a zeroed block. Mode 0644 in an 8-byte field becomes "0000644". The value has to fit in those
// digits.
void put_octal(Bytes& block, std::size_t offset, std::size_t length, std::uint64_t value) {
    const std::string digits = fmt::format("{:0{}o}", value, length - 1);
    put_text(block, offset, length - 1, digits);
}

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The checksum field itself counts as eight spaces, so it is blanked before summing: an all-zero
// block gives 8 * 32 = 256, stored as "000400", NUL, space. Six digits suffice, since 512 * 255 is
// 377000 in octal. The archive must hold 512 bytes from offset on.
void fix_checksum(Bytes& archive, std::size_t offset) {
    std::memset(archive.data() + offset + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += archive[offset + i];
    const std::string field = fmt::format("{:06o}", sum);
    std::memcpy(archive.data() + offset + 148, field.data(), 6);
    archive[offset + 154] = 0;
    archive[offset + 155] = ' ';
}

Bytes encode_header(const TarHeader& header) {
    Bytes block(kBlock, 0);
    put_text(block, 0, 100, header.name);
    put_octal(block, 100, 8, header.mode);
    put_octal(block, 108, 8, 0);
    put_octal(block, 116, 8, 0);
    put_octal(block, 124, 12, header.size);
    put_octal(block, 136, 12, static_cast<std::uint64_t>(header.mtime));
    block[156] = static_cast<std::uint8_t>(header.typeflag);
    put_text(block, 157, 100, header.linkname);
    // Without the magic, everything from byte 257 on stays zero, as in a v7 header, and
    // header.prefix is dropped.
    if (header.ustar_magic) {
        put_text(block, 257, 6, std::string_view("ustar\0", 6));
        put_text(block, 263, 2, "00");
        put_octal(block, 329, 8, 0);
        put_octal(block, 337, 8, 0);
        put_text(block, 345, 155, header.prefix);
    }
    // Has to come last, because the sum covers every field written above.
    fix_checksum(block, 0);
    return block;
}

std::string pax_record(std::string_view key, std::string_view value) {
    const std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // space, key, '=', value, newline
    // The length counts its own digits, so the search climbs from the smallest candidate until
    // both sides agree. For path=ab the body is 9: 10 fails, as 2 + 9 is 11, and then 11 holds.
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return fmt::format("{} {}={}\n", length, key, value);
}

void TarBuilder::append_padded(std::string_view content) {
    data_.insert(data_.end(), content.begin(), content.end());
    // The outer modulo keeps content that already ends on a block boundary from gaining a block: 6
    // bytes get 506 zeros, 0 or 512 bytes get none.
    data_.resize(data_.size() + (kBlock - content.size() % kBlock) % kBlock, 0);
}

TarBuilder& TarBuilder::raw(const TarHeader& header, std::string_view content) {
    // header.size is encoded as given and not compared with content, so a test can declare a size
    // that disagrees with the bytes that follow.
    const Bytes block = encode_header(header);
    data_.insert(data_.end(), block.begin(), block.end());
    append_padded(content);
    return *this;
}

namespace {

TarHeader header_for(std::string_view name, char typeflag, std::uint64_t size = 0) {
    TarHeader header;
    header.name = std::string(name);
    header.typeflag = typeflag;
    header.size = size;
    return header;
}

}  // namespace

TarBuilder& TarBuilder::file(std::string_view name, std::string_view content, std::uint32_t mode) {
    TarHeader header = header_for(name, '0', content.size());
    header.mode = mode;
    return raw(header, content);
}

TarBuilder& TarBuilder::directory(std::string_view name, std::uint32_t mode) {
    TarHeader header = header_for(name, '5');
    header.mode = mode;
    return raw(header);
}

TarBuilder& TarBuilder::symlink(std::string_view name, std::string_view target) {
    TarHeader header = header_for(name, '2');
    header.mode = 0777;
    header.linkname = std::string(target);
    return raw(header);
}

TarBuilder& TarBuilder::hardlink(std::string_view name, std::string_view target) {
    TarHeader header = header_for(name, '1');
    header.linkname = std::string(target);
    return raw(header);
}

TarBuilder& TarBuilder::fifo(std::string_view name) { return raw(header_for(name, '6')); }

TarBuilder& TarBuilder::char_device(std::string_view name) { return raw(header_for(name, '3')); }

TarBuilder& TarBuilder::pax(std::string_view records, bool global) {
    return raw(header_for("PaxHeaders/x", global ? 'g' : 'x', records.size()), records);
}

TarBuilder& TarBuilder::gnu_long(char typeflag, std::string_view name) {
    std::string payload(name);
    // The NUL belongs to the payload and is counted in the declared size: a 120-character name
    // declares 121 bytes.
    payload.push_back('\0');
    return raw(header_for("././@LongLink", typeflag, payload.size()), payload);
}

TarBuilder& TarBuilder::bytes(const Bytes& data) {
    data_.insert(data_.end(), data.begin(), data.end());
    return *this;
}

Bytes TarBuilder::finish() const {
    Bytes out = data_;
    out.resize(out.size() + 2 * kBlock, 0);
    return out;
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("read_file: cannot open " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("write_file: cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, std::string_view content, std::uint32_t mode) {
    write_file(path, to_bytes(content));
    // Set after writing, because the umask filters the permissions of a newly created file and an
    // existing file keeps its old ones.
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("write_file: chmod failed " + path.string());
}

CommandOutcome run_command(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
    CommandOutcome outcome;
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the started program, while the dup2 action below
    // gives it a stdout copy without that flag. A failure here or in the spawn leaves exit_code at
    // -1.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return outcome;
    }
    // The parent has closed its own write end by now; otherwise the pipe would not reach end of
    // file when the child exits.
    outcome.exit_code = collect_child(pid, pipe_fds[0], outcome.output);
    return outcome;
}

std::string gnu_tree_b_bin() {
    std::string content;
    for (int i = 0; i < 300; ++i) content.push_back(static_cast<char>('a' + i % 26));
    return content;
}

std::filesystem::path make_gnu_tar(const std::filesystem::path& work_dir, std::string_view format,
                                   std::string_view compression) {
    const auto tree = work_dir / "tree";
    // Calls with the same work_dir share one tree, while the archive name carries format and
    // compression, as in pax-gzip.tar, so their results stay apart.
    if (!std::filesystem::exists(tree)) {
        std::filesystem::create_directories(tree / "top" / "sub");
        write_file(tree / "top" / "a.txt", "alpha\n", 0644);
        write_file(tree / "top" / "run.sh", "#!/bin/sh\n", 0755);
        write_file(tree / "top" / "sub" / "b.bin", gnu_tree_b_bin(), 0600);
    }
    const auto archive = work_dir / fmt::format("{}-{}.tar", format, compression.empty() ? "plain" : compression);
    // Sorted names and fixed numeric owners keep member order and ownership the same on each
    // machine. With -C the stored names start at top instead of carrying the work_dir path.
    std::vector<std::string> argv{
        "tar", "--format=" + std::string(format), "--sort=name", "--owner=0", "--group=0", "--numeric-owner"};
    if (compression == "gzip") argv.emplace_back("-z");
    if (compression == "zstd") argv.emplace_back("--zstd");
    argv.insert(argv.end(), {"-cf", archive.string(), "-C", tree.string(), "top"});
    if (run_command(argv).exit_code != 0) throw std::runtime_error("make_gnu_tar: tar failed");
    return archive;
}

Bytes compress_with(std::string_view program, const Bytes& input) {
    Zarn::FileSystem::TempDir dir("compress_");
    const auto path = dir / "input";
    write_file(path, input);
    const auto outcome = run_command({std::string(program), "-c", "-q", path.string()});
    if (outcome.exit_code != 0) throw std::runtime_error("compress_with: compressor failed");
    return to_bytes(outcome.output);
}

Bytes zstd_raw_frame(const Bytes& content, std::uint8_t window_descriptor) {
    Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, window_descriptor};           // magic, descriptor, window
    // Bit 0 marks the last block, the two type bits stay 0 for raw, and the size starts at bit 3.
    // Six bytes give 1 | 48 = 0x31, stored little-endian as 31 00 00.
    const auto block = static_cast<std::uint32_t>(1 | (content.size() << 3));  // last block, raw, its size
    for (int shift = 0; shift < 24; shift += 8) frame.push_back(static_cast<std::uint8_t>(block >> shift));
    frame.insert(frame.end(), content.begin(), content.end());
    return frame;
}

}  // namespace ZarnTest
