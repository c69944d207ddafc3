// Fuzzes the built-in tar stream with arbitrary bytes, draining every entry: no crash, and
// the counters and held metadata stay within the limits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Archive/BuiltinTarStream.hpp"

namespace {

// Opens a tar stream over the input, then asks for entries in turn, reading or skipping each
// file's data before moving on. A failed open ends the run at once; any later failure only leaves
// the loop, so the byte counters are still checked.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Zarn::Archive::ReadLimits limits;
    limits.max_compressed_bytes = 1 << 20;
    limits.max_metadata_bytes = 64 << 10;
    limits.max_path_bytes = 1024;
    limits.io_chunk_bytes = 4096;
    Zarn::Archive::SpanByteSource source({data, size});
    Zarn::Archive::Detail::BuiltinTarStream stream(source, limits, {}, std::nullopt,
                                                   Zarn::Time::SystemMonotonicClock::instance());
    if (!stream.open()) return 0;
    // 700 is no multiple of the 512-byte tar block, so full buffers do not line up with block
    // boundaries.
    std::vector<std::uint8_t> buffer(700);
    // The cap bounds the time spent on one input.
    for (int entries = 0; entries < 10000; ++entries) {
        auto entry = stream.next_entry();
        if (!entry || !*entry) break;
        check((*entry)->path.size() <= 2 * limits.max_metadata_bytes + 512);
        check((*entry)->mode <= 07777);
        if ((*entry)->type != Zarn::Archive::EntryType::File) {
            check((*entry)->size == 0);
            continue;
        }
        bool failed = false;
        // Even positions are read to the end and odd ones skipped, so one input mixes both ways of
        // reaching the next header. Entries that are not files count too.
        if (entries % 2 == 0) {
            for (;;) {
                auto count = stream.read_entry_data(buffer);
                if (!count) {
                    failed = true;
                    break;
                }
                if (*count == 0) break;
            }
        } else {
            failed = !stream.skip_entry_data();
        }
        if (failed) break;
    }
    check(stream.compressed_bytes() <= limits.max_compressed_bytes);
    check(stream.compressed_bytes() <= size);
    return 0;
}
