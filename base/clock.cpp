/*
 * Backs the abstract Clock and Sleeper with the standard system clock, the steady clock and this
 * thread's sleep. Each is one function-local static, built on first use and shared by every
 * caller.
 */
#include "base/clock.hpp"

#include <thread>

namespace tessary {
namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t wall_millis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::int64_t Clock::wall_seconds() const {
  // For example, -1500 ms gives -((1500 + 999) / 1000) = -2 s and 1500 ms gives 1 s, where plain
  // division would give -1 for the first.
  const std::int64_t ms = wall_millis();
  // Floor, so a time just before 1970 stays negative.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

Clock& system_clock() {
  static SystemClock c;
  return c;
}

Sleeper& system_sleeper() {
  static SystemSleeper s;
  return s;
}

}  // namespace tessary
