// The extraction worker program: isolated extraction starts it once per archive.
#include "Zarn/Archive/ExtractionWorker.hpp"

int main(int argc, char** argv) { return Zarn::Archive::run_isolated_worker_main(argc, argv); }
