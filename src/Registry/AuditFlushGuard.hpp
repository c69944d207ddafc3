// AuditFlushGuard: writes the audit trail lines that a request (or an account operation outside the
// API) staged, on every way out of its scope: answered, refused or thrown.
#pragma once

#include "Zarn/Build/Registry/RegistryService.hpp"

namespace Zarn::Build::Registry::Detail {

// Made right after the service mutex is taken, so that it runs before the mutex is released and before
// the answer leaves the handler.
class AuditFlushGuard {
  public:
    explicit AuditFlushGuard(RegistryService& service) noexcept : service_(service) {}
    ~AuditFlushGuard() { service_.flush_audit_trail_locked(); }
    AuditFlushGuard(const AuditFlushGuard&) = delete;
    AuditFlushGuard& operator=(const AuditFlushGuard&) = delete;

  private:
    RegistryService& service_;
};

}  // namespace Zarn::Build::Registry::Detail
