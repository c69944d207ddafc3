// Where the shared test data lives and whether it is there.
#include "support/TestData.hpp"

#include <cstdlib>
#include <system_error>

namespace ZarnTest {

// Resolves test data paths and tells whether a directory is present, with the environment taking
// precedence and an empty variable treated like an unset one.
std::filesystem::path testdata_path(std::string_view relative) {
    const char* chosen = std::getenv("ZARN_TESTDATA_DIR");
    const std::filesystem::path root = chosen != nullptr && *chosen != '\0' ? chosen : ZARN_TESTDATA_DIR;
    return root / relative;
}

std::string missing_testdata(std::string_view relative) {
    const std::filesystem::path dir = testdata_path(relative);
    std::error_code error;
    // With the error_code overload a failed lookup gives false instead of throwing, so it too is
    // reported as absent.
    if (std::filesystem::is_directory(dir, error)) return {};
    return "the shared test data directory " + dir.lexically_normal().string() + " is absent";
}

bool running_in_ci() {
    const char* value = std::getenv("CI");
    return value != nullptr && *value != '\0';
}

}  // namespace ZarnTest
