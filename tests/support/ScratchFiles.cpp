// Small file helpers for tests.
#include "support/ScratchFiles.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ZarnTest {

// Writes, reads and lists files so that tests can compare contents, names and modes. Failures
// surface differently: write_text throws, read_text returns a marker text, mode_of records a
// failed expectation, and the listings throw when the directory cannot be opened. Listings are
// sorted because directory iteration has no defined order.
void write_text(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("write_text failed for " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<unreadable>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // When lstat fails, st stays zeroed and the result is 0.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask strips the file type: 0100644 for a regular file becomes 0644.
    return st.st_mode & 07777;
}

std::string errno_suffix(int error_number) {
    return " (errno=" + std::to_string(error_number) + ": " + std::strerror(error_number) + ")";
}

std::vector<std::string> list_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> list_tree(const std::filesystem::path& dir) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // symlink_status describes the link itself, so a link to a directory is listed as "l" and
        // not "d".
        const std::filesystem::file_status status = entry.symlink_status();
        const char* kind = std::filesystem::is_directory(status)      ? "d"
                           : std::filesystem::is_regular_file(status) ? "f"
                           : std::filesystem::is_symlink(status)      ? "l"
                                                                      : "o";
        // A regular file a.txt in sub gives "sub/a.txt f 0644"; the path comes first, so sorting
        // the lines groups them by path.
        lines.push_back(fmt::format("{} {} {:04o}", entry.path().lexically_relative(dir).native(), kind,
                                    static_cast<unsigned>(status.permissions())));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> names_containing(const std::filesystem::path& dir, std::string_view fragment) {
    std::vector<std::string> names = list_names(dir);
    // An empty fragment is found in every name and so removes nothing.
    std::erase_if(names, [&](const std::string& name) { return name.find(fragment) == std::string::npos; });
    return names;
}

}  // namespace ZarnTest
