// The registry's warnings and errors as lines on standard error.
#include "Zarn/Build/Registry/ServiceWarnings.hpp"

#include <unistd.h>

#include <string_view>
#include <utility>

#include "Zarn/Log/Log.hpp"

namespace Zarn::Build::Registry {

void report_service_warnings(std::string program) {
    Log::set_min_level(Log::Level::Warning);
    Log::set_category_level("FileSystem", Log::Level::Off);
    (void)Log::register_sink(
        [program = std::move(program)](Log::Level level, std::string_view, std::string_view message, const auto&) {
            std::string line = program + (level >= Log::Level::Error ? ": error: " : ": warning: ");
            for (const char c : message) line += static_cast<unsigned char>(c) < 0x20 || c == '\x7f' ? '?' : c;
            line += '\n';
            (void)!::write(STDERR_FILENO, line.data(), line.size());  // nowhere left to report a failure
        });
    Log::set_enabled(true);
}

}  // namespace Zarn::Build::Registry
