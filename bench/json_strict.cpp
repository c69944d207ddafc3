// Throughput of the strict JSON reader and writer.
//
// Without arguments it runs the Google Benchmark cases over documents generated in memory.
// With "--measure FILE [REPEATS]" it parses and serializes FILE and prints one JSON line with the
// best parse and serialize times in seconds, beside RapidJSON's (parse with UTF-8 validation into
// its DOM, compact write) on the same bytes; bench/json-compare.py and bench/json_strict.sh drive
// that mode.
#include "Zarn/Json/Strict.hpp"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace Json = Zarn::Json::Strict;

namespace {

// Measures parsing and serializing with the strict JSON code, either on generated documents under
// Google Benchmark or on a given file beside RapidJSON. The generated cases build their text once
// and pass it to parse_benchmark or serialize_benchmark. For a file, measure reads it whole, runs
// the two measure_ functions in turn and keeps the smallest times in one Timings for each library.
// Both paths use these options, whose depth of 64 matches the limit given to serialize; floats
// must be allowed because both generated documents contain fractions.
const Json::ParseOptions kOptions{.max_depth = 64, .allow_float = true};

std::string small_objects_document(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i != 0) {
            text += ',';
        }
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"package-" + std::to_string(i) +
                "\",\"private\":false,\"score\":" + std::to_string(i % 97) +
                ".25,\"tags\":[\"net\",\"\\u00e9t\\u00e9\"]}";
    }
    return text + "]";
}

// Appends four number shapes per step: a plain integer, a negative fraction with an exponent, an
// integer too large for 64 bits and a long decimal fraction. For i = 1 these are 7919, -1.0625e-3,
// 212345678901234567890 and the fixed last one.
std::string numbers_document(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i != 0) {
            text += ',';
        }
        text += std::to_string(i * 7919) + ",-" + std::to_string(i) + ".0625e-3," + std::to_string(i + 1) +
                "12345678901234567890,0.1000000000000000055511151231257827";
    }
    return text + "]";
}

void parse_benchmark(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = Json::parse(text, kOptions);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void serialize_benchmark(benchmark::State& state, const std::string& text) {
    // Parsed once outside the loop, so only serializing is timed.
    const Json::Value value = Json::parse(text, kOptions).value();
    for (auto _ : state) {
        auto written = Json::serialize(value, 64);
        benchmark::DoNotOptimize(written);
    }
    // The rate counts bytes of the input text, not of the output, so it has the same base as the
    // parse rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseSmallObjects(benchmark::State& state) {
    // Static, because Google Benchmark may call the function several times while it settles on an
    // iteration count; the text is then built only once.
    static const std::string text = small_objects_document(10'000);
    parse_benchmark(state, text);
}
void BM_SerializeSmallObjects(benchmark::State& state) {
    static const std::string text = small_objects_document(10'000);
    serialize_benchmark(state, text);
}
void BM_ParseNumbers(benchmark::State& state) {
    static const std::string text = numbers_document(10'000);
    parse_benchmark(state, text);
}
void BM_SerializeNumbers(benchmark::State& state) {
    static const std::string text = numbers_document(10'000);
    serialize_benchmark(state, text);
}

BENCHMARK(BM_ParseSmallObjects);
BENCHMARK(BM_SerializeSmallObjects);
BENCHMARK(BM_ParseNumbers);
BENCHMARK(BM_SerializeNumbers);

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timings {
    // Starts above any real time, so the first round's std::min always replaces it.
    double parse = 1e300;
    double serialize = 1e300;
    std::size_t written_bytes = 0;
};

// One round of the strict reader and writer; false after reporting a failure.
bool measure_strict(const std::string& text, Timings& best) {
    auto start = std::chrono::steady_clock::now();
    auto value = Json::parse(text, kOptions);
    // The time is taken before the result is checked. A failed round still lowers best, but
    // measure then returns without printing it.
    best.parse = std::min(best.parse, seconds_since(start));
    if (!value) {
        std::fprintf(stderr, "bench_json_strict: %s at %llu\n", value.error().message.c_str(),
                     static_cast<unsigned long long>(value.error().offset));
        return false;
    }
    start = std::chrono::steady_clock::now();
    auto written = Json::serialize(*value, 64);
    best.serialize = std::min(best.serialize, seconds_since(start));
    if (!written) {
        std::fprintf(stderr, "bench_json_strict: %s\n", written.error().message.c_str());
        return false;
    }
    // Taken from the latest round, not a minimum. The value and the text are destroyed on return,
    // after both clock readings, so freeing them is not measured.
    best.written_bytes = written->size();
    return true;
}

// One round of the reference: RapidJSON's DOM parse with UTF-8 validation and its compact writer.
bool measure_rapidjson(const std::string& text, Timings& best) {
    auto start = std::chrono::steady_clock::now();
    // The document is constructed inside the timed part, so its setup counts as parse time.
    rapidjson::Document document;
    // Passing the length means the text is not read as a NUL-terminated string.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    best.parse = std::min(best.parse, seconds_since(start));
    if (document.HasParseError()) {
        std::fprintf(stderr, "bench_json_strict: RapidJSON cannot parse the input\n");
        return false;
    }
    start = std::chrono::steady_clock::now();
    // The buffer and writer are likewise created on the clock, since serialize also has to produce
    // its own output.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    best.serialize = std::min(best.serialize, seconds_since(start));
    best.written_bytes = buffer.GetSize();
    return true;
}

int measure(const char* path, int repeats) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bench_json_strict: cannot read %s\n", path);
        return 1;
    }
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // Rounds alternate, so that both readers meet the same heap and page-cache state; the best of
    // each counts.
    Timings strict;
    Timings rapidjson;
    for (int i = 0; i < repeats; ++i) {
        // The first failure ends the run with exit code 1 and no JSON line; when the strict round
        // fails, RapidJSON's is not run.
        if (!measure_strict(text, strict) || !measure_rapidjson(text, rapidjson)) {
            return 1;
        }
    }
    std::printf(
        "{\"bytes\":%zu,\"written_bytes\":%zu,\"parse_seconds\":%.6f,\"serialize_seconds\":%.6f,"
        "\"rapidjson_parse_seconds\":%.6f,\"rapidjson_serialize_seconds\":%.6f}\n",
        text.size(), strict.written_bytes, strict.parse, strict.serialize, rapidjson.parse, rapidjson.serialize);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--measure") {
        // Three rounds by default. atoi gives 0 for text that is not a number, and the lower bound
        // of 1 then ensures that at least one round replaces the starting times.
        return measure(argv[2], argc >= 4 ? std::max(1, std::atoi(argv[3])) : 3);
    }
    benchmark::Initialize(&argc, argv);
    // --measure without a file name also arrives here and is rejected as an unknown argument.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
