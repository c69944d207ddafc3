// Fuzzes extract_safe_tar with arbitrary (plain, gzip or zstd) archive bytes into a fresh parent
// that already holds a destination. Success: every published path is a directory or regular file
// inside the destination and `files` lists exactly its regular files. Failure: the earlier
// destination is unchanged. Either way no stage and no set-aside copy is left in the parent.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "Zarn/Build/Package/ArchiveExtract.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerContent = "earlier destination\n";

void check(bool condition) {
    if (!condition) std::abort();
}

// Made afresh for every input and removed after it, so that nothing outlives the run.
fs::path work_root() { return fs::temp_directory_path() / ("fuzz_extract_safe_tar_" + std::to_string(::getpid())); }

void write_bytes(const fs::path& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(data, static_cast<std::streamsize>(size));
    check(out.good());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_leftover(const std::string& name) {
    return name.starts_with(".zarn-stage-") || name.find(".zarn_old_") != std::string::npos;
}

void check_no_leftovers(const fs::path& parent) {
    for (const auto& entry : fs::directory_iterator(parent)) check(!is_leftover(entry.path().filename().string()));
}

void check_published(const fs::path& destination, const Zarn::Build::Package::ArchiveExtractionStats& stats) {
    struct stat info {};
    check(::lstat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    std::set<fs::path> regular;
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
        check(::lstat(entry.path().c_str(), &info) == 0);
        check(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode));
        const fs::path relative = entry.path().lexically_relative(destination);
        check(!relative.empty() && *relative.begin() != "..");
        if (S_ISREG(info.st_mode)) regular.insert(relative);
    }
    const std::set<fs::path> listed(stats.files.begin(), stats.files.end());
    check(listed.size() == stats.files.size());
    check(listed == regular);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = work_root();
    const fs::path parent = root / "parent";
    fs::remove_all(root);
    fs::create_directories(parent / "dest");
    write_bytes(parent / "dest" / "marker", kMarkerContent.data(), kMarkerContent.size());
    const fs::path archive = root / "input.tar";
    write_bytes(archive, reinterpret_cast<const char*>(data), size);

    const Zarn::Build::Package::ArchiveLimits limits{64, 1 << 20, 4 << 20};
    auto stats = Zarn::Build::Package::extract_safe_tar(archive, parent / "dest", limits);
    if (stats) {
        check_published(parent / "dest", *stats);
    } else {
        check(read_text(parent / "dest" / "marker") == kMarkerContent);
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(parent / "dest")) ++count;
        check(count == 1);
    }
    check_no_leftovers(parent);
    fs::remove_all(root);
    return 0;
}
