// Writing the project description document of a synthetic project: 10k and 20k targets with
// about fifty entries each (sources, options, defines, links, environment, labels, ...), some
// texts with escapes and non-ASCII characters, tens of MB of JSON.
//
// Without arguments it runs the Google Benchmark cases. With "--measure TARGETS FILE [REPEATS]"
// it declares the project, writes its document to FILE and prints one JSON line with the best
// to_json time in seconds and the document's size; bench/project-document.py drives that mode and
// compares it with jq and Python on the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;

Project synthetic_project(std::int64_t targets) {
    ProfileContext context;
    context.name = "release";
    context.os = "linux";
    context.architecture = "x86_64";
    context.compile_options = {"-O2", "-g"};
    Project project(std::move(context));
    auto zlib = project.dependency("zlib").git("https://example.org/zlib.git", Commit{std::string(40, 'a')});
    zlib.cmake({{"BUILD_SHARED_LIBS", false}, {"ZLIB_COMPAT", "ON"}});
    std::optional<Target> previous;
    for (std::int64_t index = 0; index < targets; ++index) {
        const std::string name = "module_" + std::to_string(index);
        auto target = project.static_library(name);
        for (int file = 0; file < 14; ++file) {
            target.sources(SourceSet::file("src/" + name + "/part_" + std::to_string(file) + ".cpp"));
        }
        target.include_directory("include/" + name, Visibility::public_)
            .include_directory("src/" + name)
            .system_include_directory("/usr/include/\xC3\xA9l\xC3\xA9ments")
            .compile_option("-Wall")
            .compile_option("-Wextra")
            .compile_option("-fvisibility=hidden", Visibility::public_)
            .compile_option("-DMODULE_INDEX=" + std::to_string(index), Visibility::interface)
            .define("NAME=\"" + name + "\"", Visibility::public_)
            .define("FEATURE_A=1")
            .define("FEATURE_B=2")
            .link_option("-Wl,--as-needed")
            .link_option("-pthread", Visibility::interface)
            .link(zlib.target("zlib::zlib"), Visibility::private_)
            .env("LANG", "C.UTF-8")
            .env("TZ", "UTC")
            .env("PATH", "/usr/bin:/bin")
            .label("unit")
            .label("fast")
            .per_file_option("src/" + name + "/part_0.cpp", "-O0")
            .per_file_option("src/" + name + "/part_1.cpp", "-fno-exceptions")
            .command({"gen-tool", "--in", "schema\tv2.json"})
            .inputs({"schema/" + name + ".json", "schema/common.json"})
            .outputs({"gen/" + name + ".hpp"})
            .cxx_standard(CxxStandard::cxx23)
            .lto(LtoMode::thin);
        if (previous) target.depends_on(*previous).link(*previous, Visibility::public_);
        previous = target;
    }
    return project;
}

void to_json(benchmark::State& state) {
    const Project project = synthetic_project(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string document = project.to_json();
        bytes = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

int measure(std::int64_t targets, const char* path, int repeats) {
    const Project project = synthetic_project(targets);
    double best = 1e300;
    std::string document;
    for (int round = 0; round < repeats; ++round) {
        const auto start = std::chrono::steady_clock::now();
        document = project.to_json();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::ofstream(path, std::ios::binary) << document;
    std::printf("{\"seconds\":%.6f,\"bytes\":%zu}\n", best, document.size());
    return 0;
}

}  // namespace

BENCHMARK(to_json)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) {
        return measure(std::atoll(argv[2]), argv[3], argc >= 5 ? std::atoi(argv[4]) : 3);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
