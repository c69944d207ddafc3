// run_isolated_worker_main: the whole main function of the extraction worker program that
// extract_staged_isolated starts for every archive.
#pragma once

namespace Zarn::Archive {

// Parses the worker's options, confines the process (RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_NOFILE),
// opens the stage its parent allocated and fills it under a resident-memory cap. Reports only by
// the returned exit status (0 done; 2 bad command line; 3 stage unusable; 4 archive unreadable;
// 42 a limit hit; 5 any other failure) and at most one line on standard error.
//
//   int main(int argc, char** argv) { return Zarn::Archive::run_isolated_worker_main(argc, argv); }
[[nodiscard]] int run_isolated_worker_main(int argc, char** argv);

}  // namespace Zarn::Archive
