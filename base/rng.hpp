#pragma once
// The one source of randomness: getrandom(2) in the program, a replaceable double in tests.
#include <cstdint>
#include <span>

#include "base/io_kind.hpp"
#include "base/result.hpp"

namespace tessary {

class Rng {
 public:
  virtual ~Rng() = default;
  virtual Status<IoKind> fill(std::span<std::uint8_t> out) = 0;
};

// Process-wide kernel random source.
Rng& system_rng();

}  // namespace tessary
