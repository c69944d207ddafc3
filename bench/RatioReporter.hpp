// RatioReporter: the console table, followed by one ratio per benchmark pair, by default built-in over
// OpenSSL for pairs named "<name>/builtin" and "<name>/openssl".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZarnBench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() = default;
    // Pairs named "<name><ours>" and "<name><theirs>", printed under `heading`.
    RatioReporter(std::string ours, std::string theirs, std::string heading)
        : ours_(std::move(ours)), theirs_(std::move(theirs)), heading_(std::move(heading)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // Items per second where a benchmark counts operations, else bytes per second.
            for (const char* counter : {"items_per_second", "bytes_per_second"}) {
                const auto it = run.counters.find(counter);
                if (it == run.counters.end()) continue;
                rates_[run.benchmark_name()] = it->second.value;
                break;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%s\n", heading_.c_str());
        for (const auto& [name, rate] : rates_) {
            const std::string_view view(name);
            if (!view.ends_with(ours_)) continue;
            const std::string base(view.substr(0, view.size() - ours_.size()));
            const auto other = rates_.find(base + theirs_);
            if (other == rates_.end() || other->second <= 0) continue;
            std::printf("  %-40s %6.2f\n", base.c_str(), rate / other->second);
        }
    }

  private:
    std::string ours_ = "/builtin";
    std::string theirs_ = "/openssl";
    std::string heading_ = "built-in / OpenSSL rate ratio (above 1: built-in faster)";
    std::map<std::string, double> rates_;
};

}  // namespace ZarnBench
