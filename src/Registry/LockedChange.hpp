// LockedChange: the service mutex held for a request or an operation that may change the tables.
#pragma once

#include <mutex>

#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry::Detail {

// Taken where a change may begin; as it ends, on every way out and before the mutex is released (so
// before the answer leaves), it publishes the head snapshot and writes the staged audit trail lines.
// The snapshot is thus published from this one place whatever table a route changed: a route never
// publishes it itself. It costs what the section changed: nothing when no table it mirrors changed.
class LockedChange {
  public:
    explicit LockedChange(RegistryService& service) : service_(service), hold_(service.mutex) {}
    ~LockedChange() {
        service_.republish_head_snapshot_locked();
        service_.flush_audit_trail_locked();
    }
    LockedChange(const LockedChange&) = delete;
    LockedChange& operator=(const LockedChange&) = delete;

  private:
    RegistryService& service_;
    std::lock_guard<std::mutex> hold_;
};

}  // namespace Zarn::Build::Registry::Detail
