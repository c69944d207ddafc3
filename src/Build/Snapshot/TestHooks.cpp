// The per-thread test seams of snapshot capture and tree publication.
#include <utility>

#include "Zarn/Build/Snapshot/Detail.hpp"

namespace Zarn::Build::Snapshot::Detail {

namespace {

thread_local TestHooks installed_hooks;

}  // namespace

ScopedTestHooks::ScopedTestHooks(TestHooks hooks) : previous_(std::exchange(installed_hooks, std::move(hooks))) {}

ScopedTestHooks::~ScopedTestHooks() { installed_hooks = std::move(previous_); }

const TestHooks& test_hooks() noexcept { return installed_hooks; }

}  // namespace Zarn::Build::Snapshot::Detail
