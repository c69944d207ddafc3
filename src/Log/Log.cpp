// The process-wide logging state: filtering, guarded delivery and configuration.
#include "Zarn/Log/Log.hpp"

#include <algorithm>

namespace Zarn::Log {
namespace Detail {
namespace {

// Filters log messages and hands those that pass to the current sink, the one registered last. In
// emit a delivery is counted in in_flight under the state lock, and the callback then runs with
// that lock released. To close a sink, close_sink detaches it under the same lock and waits for
// its count to reach zero. A per-thread list of running deliveries lets emit send a message logged
// from inside the same sink's callback to the fallback instead.
constexpr std::size_t kMaxNestedDeliveries = 8;

// Undoes one delivery, also when the callback throws.
class ActiveRegistrationGuard {
  public:
    ActiveRegistrationGuard(std::shared_ptr<SinkRegistration> registration, std::vector<SinkRegistration*>* active)
        : registration_(std::move(registration)), active_(active) {}
    ActiveRegistrationGuard(const ActiveRegistrationGuard&) = delete;
    ActiveRegistrationGuard& operator=(const ActiveRegistrationGuard&) = delete;
    ~ActiveRegistrationGuard() {
        // Deliveries on one thread nest, so the last entry is the one this guard stands for.
        if (!active_->empty()) active_->pop_back();
        // fetch_sub returns the count before the decrement, so 1 means that this was the last
        // delivery running.
        if (registration_->in_flight.fetch_sub(1) == 1) {
            // Taking the mutex keeps the wake-up from falling between close_sink's check of the
            // count and its sleep, where it would be lost.
            std::lock_guard hold(registration_->mutex);
            registration_->drained.notify_all();
        }
    }

  private:
    std::shared_ptr<SinkRegistration> registration_;
    std::vector<SinkRegistration*>* active_;
};

bool passes(const State& s, Level level, std::string_view category) {
    if (!s.enabled.load(std::memory_order_relaxed) || level == Level::Off) return false;
    const auto value = static_cast<std::uint8_t>(level);
    // This flag spares messages the shared lock while no category has a level of its own.
    if (s.has_category_levels.load(std::memory_order_relaxed)) {
        std::shared_lock hold(s.lock);
        if (auto found = s.category_levels.find(category); found != s.category_levels.end()) {
            // A category's level replaces the global minimum instead of adding to it, so it can
            // let through more as well as less.
            return value >= static_cast<std::uint8_t>(found->second);
        }
    }
    return value >= s.min_level.load(std::memory_order_relaxed);
}

}  // namespace

State& state() {
    static State instance;
    return instance;
}

std::vector<SinkRegistration*>& active_registrations_tls() {
    // One list per thread, so two threads delivering to the same sink do not look like re-entry.
    thread_local std::vector<SinkRegistration*> active;
    return active;
}

void emit(Level level, std::string_view category, std::string_view message, const std::source_location& location) {
    State& s = state();
    if (!passes(s, level, category)) return;

    std::shared_lock shared(s.lock);
    std::shared_ptr<SinkRegistration> registration = s.current;
    if (!registration || registration->closed.load() || !registration->callback) return;

    auto& active = active_registrations_tls();
    const bool reentered = std::find(active.begin(), active.end(), registration.get()) != active.end();
    // With eight deliveries already nested on this thread, the ninth is diverted even if its sink
    // is not yet among them.
    if (active.size() >= kMaxNestedDeliveries || reentered) {
        shared.unlock();
        // Counted whether or not a fallback is set.
        s.diverted.fetch_add(1);
        if (FallbackWriter fallback = s.fallback.load()) fallback(message);
        return;
    }
    // Must happen before the lock is released: close_sink needs it exclusively, so it finds this
    // delivery either counted or not begun.
    registration->in_flight.fetch_add(1);
    // Released so that the callback can itself log or register a sink without blocking on this
    // lock.
    shared.unlock();
    active.push_back(registration.get());
    ActiveRegistrationGuard guard(registration, &active);
    registration->callback(level, category, message, location);
}

}  // namespace Detail

bool enabled(Level level, std::string_view category) { return Detail::passes(Detail::state(), level, category); }

void set_enabled(bool on) {
    Detail::state().enabled.store(on);
    Detail::logging_on.store(on);
}

void set_min_level(Level level) { Detail::state().min_level.store(static_cast<std::uint8_t>(level)); }

void set_category_level(std::string category, Level level) {
    auto& s = Detail::state();
    std::unique_lock hold(s.lock);
    s.category_levels.insert_or_assign(std::move(category), level);
    // Set under the lock, after the entry is in place, so a reader that sees the flag also finds
    // the level.
    s.has_category_levels.store(true);
}

void clear_category_levels() {
    auto& s = Detail::state();
    std::unique_lock hold(s.lock);
    s.category_levels.clear();
    s.has_category_levels.store(false);
}

void set_fallback(FallbackWriter writer) { Detail::state().fallback.store(writer); }

std::uint64_t diverted_count() { return Detail::state().diverted.load(); }

std::uint64_t register_sink(SinkCallback callback) {
    auto& s = Detail::state();
    auto registration = std::make_shared<Detail::SinkRegistration>();
    registration->callback = std::move(callback);
    std::unique_lock hold(s.lock);
    registration->id = s.next_registration_id++;
    s.registrations.emplace(registration->id, registration);
    // Replaces the previous sink without closing it. The map holds only weak references, so a
    // replaced sink lives on just while something else, such as a running delivery, holds it.
    s.current = registration;
    return registration->id;
}

void close_sink(std::uint64_t id) {
    auto& s = Detail::state();
    std::shared_ptr<Detail::SinkRegistration> registration;
    {
        std::unique_lock hold(s.lock);
        auto found = s.registrations.find(id);
        // An unknown or already closed id is not an error.
        if (found == s.registrations.end()) return;
        registration = found->second.lock();
        s.registrations.erase(found);
        if (s.current == registration) s.current.reset();
    }
    // A replaced sink that nobody holds any more is already gone, so there is no delivery to wait
    // for.
    if (!registration) return;
    registration->closed.store(true);
    std::unique_lock wait(registration->mutex);
    registration->drained.wait(wait, [&] { return registration->in_flight.load() == 0; });
}

void reset_for_testing() {
    auto& s = Detail::state();
    std::vector<std::uint64_t> ids;
    {
        // The ids are copied first because close_sink takes this lock exclusively and erases from
        // the map being walked.
        std::shared_lock hold(s.lock);
        for (const auto& entry : s.registrations) ids.push_back(entry.first);
    }
    for (auto id : ids) close_sink(id);
    clear_category_levels();
    set_enabled(false);
    // The id counter is not reset, so an id from before the reset does not come to name a later
    // sink.
    s.min_level.store(0);
    s.fallback.store(nullptr);
    s.diverted.store(0);
}

}  // namespace Zarn::Log
