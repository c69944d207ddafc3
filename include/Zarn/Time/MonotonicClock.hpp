// Replaceable steady clocks for operations that compare readings with deadlines.
#pragma once

#include <chrono>

namespace Zarn::Time {

class MonotonicClock {
  public:
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual ~MonotonicClock() = default;
};

// The real steady clock; one stateless instance serves the whole process.
class SystemMonotonicClock final : public MonotonicClock {
  public:
    [[nodiscard]] static SystemMonotonicClock& instance();
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
};

// A clock that reads exactly what its owner last set; time never advances by itself.
class ManualClock final : public MonotonicClock {
  public:
    explicit ManualClock(std::chrono::steady_clock::time_point start = {}) : now_(start) {}
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override { return now_; }
    void set(std::chrono::steady_clock::time_point value) { now_ = value; }
    void advance(std::chrono::steady_clock::duration by) { now_ += by; }

  private:
    std::chrono::steady_clock::time_point now_;
};

}  // namespace Zarn::Time
