#pragma once
// Time and waiting are injected so tests run on a fake clock and never sleep.
#include <chrono>
#include <cstdint>

namespace tessary {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the UNIX epoch; negative before 1970.
  virtual std::int64_t wall_millis() const = 0;
  std::int64_t wall_seconds() const;
  // A monotonic reading, only meaningful as a difference.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// Process-wide real clock and sleeper.
Clock& system_clock();
Sleeper& system_sleeper();

}  // namespace tessary
