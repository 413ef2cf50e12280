#pragma once
// A random source for tests and fuzz targets: deterministic and never repeating (SHA-256 over a
// seed and a counter), so runs replay exactly and two draws never collide.
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/rng.hpp"
#include "crypto/primitives.hpp"

namespace tessary::tools {

class HashRng : public Rng {
 public:
  explicit HashRng(std::uint8_t seed) : seed_(seed) {}
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    std::size_t i = 0;
    while (i < out.size()) {
      Bytes input{seed_};
      put_be(input, counter_++, 8);
      const auto block = crypto::sha256(input);
      for (std::size_t j = 0; j < block.size() && i < out.size(); ++j) out[i++] = block[j];
    }
    return {};
  }

 private:
  std::uint8_t seed_;
  std::uint64_t counter_ = 0;
};

}  // namespace tessary::tools
