// Helpers for tests that start the process_fixture child program and read its pipes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Zarn/System/Process/SpawnOptions.hpp"

namespace ZarnTest {

// The fixture child program built next to the tests.
[[nodiscard]] std::filesystem::path process_fixture_path();

// SpawnOptions running the fixture with the given steps.
[[nodiscard]] Zarn::Process::SpawnOptions fixture_options(std::vector<std::string> steps);

// Reads a descriptor until end of file (blocking; EINTR repeated).
[[nodiscard]] std::string read_to_end(int fd);

// Reads one line (without its newline) byte by byte, so nothing after it is consumed.
[[nodiscard]] std::string read_line(int fd);

// The names in /proc/self/fd of this process, ascending (the listing's own descriptor excluded).
[[nodiscard]] std::vector<int> open_descriptors();

}  // namespace ZarnTest

namespace ZarnTest {

// The bytes the fixture's out-bytes/err-bytes steps write: byte i is i % 251.
[[nodiscard]] std::string fixture_pattern(std::size_t count);

}  // namespace ZarnTest
