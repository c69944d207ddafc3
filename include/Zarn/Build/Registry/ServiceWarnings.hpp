// ServiceWarnings: what the registry library notes with no caller to tell, on a program's standard error.
//
//   Zarn::Build::Registry::report_service_warnings("registry-backup");
//   auto service = ZARN_TRY(RegistryService::open(std::move(config)));  // its warnings now reach the operator
#pragma once

#include <string>

namespace Zarn::Build::Registry {

// Turns logging on for warnings and errors, each written as one line on standard error:
// "<program>: warning: <message>" or "<program>: error: <message>". One write a line keeps lines of
// concurrent threads whole, and control characters (a request path may carry them) become '?', so
// that no line can forge another. The file layer's own notes stay off: they repeat what the failing
// caller returns or reports. Call it once, before the service opens.
void report_service_warnings(std::string program);

}  // namespace Zarn::Build::Registry
