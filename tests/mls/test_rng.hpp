#pragma once
// A deterministic stand-in for the kernel random source.
#include <cstdint>

#include "base/rng.hpp"

namespace tessary::mls::test {

class CountingRng : public Rng {
 public:
  explicit CountingRng(std::uint8_t seed = 1) : next_(seed) {}
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_;
};

}  // namespace tessary::mls::test
