// Declaring targets through the build model, beside a standard-library baseline in the same run:
// 10k and 100k targets with ten settings each, either through Project and its Target handles
// (every argument checked, duplicates refused) or as the same records pushed into a std::vector
// with duplicate names caught by a std::unordered_set<std::string>. Printed at the end as a
// model/baseline rate ratio per size; it should stay flat as the project grows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "RatioReporter.hpp"
#include "Zarn/Build/Model/Project.hpp"

namespace {

using namespace Zarn::Build;

// The values are fixed rather than read from the host, so the model side declares the same project
// on every machine.
ProfileContext bench_context() {
    ProfileContext context;
    context.name = "release";
    context.os = "linux";
    context.architecture = "x86_64";
    return context;
}

// A new Project is made in each iteration because duplicate names are refused: a second round on
// the same one would declare "target0" again. Its destruction falls inside the loop too and is
// part of the time.
void declare_with_model(benchmark::State& state, std::int64_t targets) {
    for (auto _ : state) {
        Project project(bench_context());
        for (std::int64_t index = 0; index < targets; ++index) {
            // These ten settings are mirrored by hand in declare_with_vector. Add, drop or change
            // one there as well, or the two sides no longer do the same work and the ratio loses
            // its meaning.
            project.static_library("target" + std::to_string(index))
                .sources(SourceSet{"main.cpp"})
                .compile_option("-O2")
                .define("FEATURE=1", Visibility::public_)
                .include_directory("include", Visibility::public_)
                .link_option("-pthread", Visibility::interface)
                .cxx_standard(CxxStandard::cxx23)
                .lto(LtoMode::thin)
                .sanitizer(Sanitizer::address)
                .env("LANG", "C")
                .label("unit");
        }
        // back() needs at least one target; main registers only 10,000 and 100,000.
        benchmark::DoNotOptimize(project.targets().back());
    }
    state.SetItemsProcessed(state.iterations() * targets);
}

// The baseline keeps the duplicate check but leaves out the model's argument checks. Both
// containers are created and destroyed within each iteration, matching the lifetime of the Project
// on the other side.
void declare_with_vector(benchmark::State& state, std::int64_t targets) {
    for (auto _ : state) {
        // Nothing is reserved, so the cost of the vector growing and moving its records is part of
        // the baseline.
        std::vector<TargetRecord> records;
        std::unordered_set<std::string> names;
        for (std::int64_t index = 0; index < targets; ++index) {
            std::string name = "target" + std::to_string(index);
            // insert copies the name into the set, which leaves the local string intact for the
            // message here and for the move into the record below. The check must therefore stay
            // ahead of that move.
            if (!names.insert(name).second) throw std::invalid_argument("duplicate target '" + name + "'");
            // The reference holds only until the next emplace_back, which may reallocate the
            // vector, so it must not outlive this round.
            TargetRecord& record = records.emplace_back();
            record.name = std::move(name);
            record.kind = TargetKind::static_library;
            record.sources.push_back({SourceKind::file, "main.cpp"});
            record.compile_options.push_back("-O2");
            // The same option is stored twice, once in the plain list and once with its
            // visibility.
            record.scoped_compile_options.push_back({"-O2", Visibility::private_});
            record.defines.push_back({"FEATURE=1", Visibility::public_});
            record.include_directories.push_back({"include", Visibility::public_, false});
            record.link_options.push_back({"-pthread", Visibility::interface});
            record.cxx_standard = CxxStandard::cxx23;
            record.lto = LtoMode::thin;
            record.sanitizers.push_back(Sanitizer::address);
            record.environment.insert_or_assign("LANG", "C");
            record.labels.push_back("unit");
        }
        benchmark::DoNotOptimize(records.back());
    }
    // One item is one whole target with all its settings, the same unit as on the model side, so
    // the two rates can be divided.
    state.SetItemsProcessed(state.iterations() * targets);
}

}  // namespace

int main(int argc, char** argv) {
    for (const std::int64_t targets : {10000, 100000}) {
        // For 10,000 targets the two names are "DeclareTargets/10000/model" and
        // "DeclareTargets/10000/std". They differ only in the suffix, and those suffixes must
        // match the ones handed to the reporter below.
        const std::string base = "DeclareTargets/" + std::to_string(targets);
        benchmark::RegisterBenchmark((base + "/model").c_str(), declare_with_model, targets)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "/std").c_str(), declare_with_vector, targets)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ZarnBench::RatioReporter reporter("/model", "/std", "model / std-baseline rate ratio (above 1: model faster)");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
