// Fuzzes the strict Reader (draining every entry) and the forensic listing with arbitrary
// bytes; the counters must stay within the limits whatever the input claims.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Zarn/Archive/Listing.hpp"
#include "Zarn/Archive/Reader.hpp"

namespace {

// Each input takes two paths under the same small limits: a pull loop over the strict reader, then
// one listing call in forensic mode. Each path wraps the bytes in its own source, so the second
// starts again at the first byte. A library error or early end is a normal outcome; only a failed
// check aborts, which the fuzzer records as a crash.
Zarn::Archive::ReadLimits fuzz_limits() {
    Zarn::Archive::ReadLimits limits;
    limits.max_entries = 64;
    limits.max_file_bytes = 1 << 20;
    limits.max_total_bytes = 4 << 20;
    limits.max_compressed_bytes = 1 << 20;
    limits.max_metadata_bytes = 64 << 10;
    limits.io_chunk_bytes = 4096;
    return limits;
}

void check(bool condition) {
    if (!condition) std::abort();
}

void drain_reader(const std::uint8_t* data, std::size_t size, const Zarn::Archive::ReadLimits& limits) {
    Zarn::Archive::SpanByteSource source({data, size});
    auto reader = Zarn::Archive::Reader::open(source, limits);
    if (!reader) return;
    std::vector<std::uint8_t> buffer(limits.io_chunk_bytes);
    for (;;) {
        auto entry = reader->next_entry();
        // An error and an empty result both end the loop, and the counter checks after it still
        // run.
        if (!entry || !*entry) break;
        check((*entry)->accepted);
        if ((*entry)->type != Zarn::Archive::EntryType::File) continue;
        check((*entry)->size <= limits.max_file_bytes);
        bool failed = false;
        for (;;) {
            auto count = reader->read_chunk(buffer);
            if (!count) {
                failed = true;
                break;
            }
            // Zero marks the end of this file's data, so the outer loop goes on to the next entry;
            // an error ends the whole drain.
            if (*count == 0) break;
            check(*count <= buffer.size());
        }
        if (failed) break;
    }
    check(reader->entries_seen() <= limits.max_entries);
    check(reader->total_decompressed_bytes() <= limits.max_total_bytes);
    check(reader->total_compressed_bytes() <= limits.max_compressed_bytes);
}

void list_forensic(const std::uint8_t* data, std::size_t size, const Zarn::Archive::ReadLimits& limits) {
    Zarn::Archive::SpanByteSource source({data, size});
    auto listed = Zarn::Archive::list_entries(source, limits, true);
    if (!listed) return;
    check(listed->size() <= limits.max_entries);
    // Holds both ways: an accepted entry has no note, and a refused one must have one.
    for (const auto& entry : *listed) check(entry.accepted == entry.note.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto limits = fuzz_limits();
    drain_reader(data, size, limits);
    list_forensic(data, size, limits);
    return 0;
}
