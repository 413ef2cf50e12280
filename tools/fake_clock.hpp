#pragma once
// A hand-driven Clock and a Sleeper that only advances it: tests never read the wall clock or sleep.
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/clock.hpp"

namespace tessary::tools {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}

  std::int64_t wall_millis() const override { return wall_ms_; }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_));
  }

  void set_wall_millis(std::int64_t ms) { wall_ms_ = ms; }
  // Moves both readings forward.
  void advance(std::chrono::milliseconds d) {
    wall_ms_ += d.count();
    mono_ms_ += d.count();
  }

 private:
  std::int64_t wall_ms_;
  std::int64_t mono_ms_ = 0;
};

// Records each wait and moves the clock by it.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  void sleep(std::chrono::milliseconds d) override {
    slept.push_back(d);
    clock_.advance(d);
  }
  std::vector<std::chrono::milliseconds> slept;

 private:
  FakeClock& clock_;
};

}  // namespace tessary::tools
