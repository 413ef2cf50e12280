#pragma once
// The one buffer type for keys and plaintext: wiped on destruction, and before reuse on copy and move.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace tessary {

// Overwrites memory in a way the optimiser may not remove.
void wipe(void* p, std::size_t n) noexcept;
inline void wipe(std::span<std::uint8_t> b) noexcept { wipe(b.data(), b.size()); }

// Wipes a plain byte vector's whole capacity, then empties it.
void wipe_vector(Bytes& b) noexcept;

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n, 0) {}
  explicit SecretBytes(BytesView b) : data_(b.begin(), b.end()) {}
  SecretBytes(std::initializer_list<std::uint8_t> il) : data_(il) {}
  // Takes the bytes' storage itself, so no copy is left behind; the source is left empty.
  static SecretBytes take(Bytes&& b);

  SecretBytes(const SecretBytes& o) : data_(o.data_) {}
  // Takes the storage itself, so no copy of the secret is left behind.
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { clear(); }

  void clear() noexcept { wipe_vector(data_); }
  // Grows or shrinks without leaving old copies behind.
  void resize(std::size_t n);
  void append(BytesView b);

  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  BytesView view() const noexcept { return {data_.data(), data_.size()}; }
  std::span<std::uint8_t> span() noexcept { return {data_.data(), data_.size()}; }
  operator BytesView() const noexcept { return view(); }

  // Constant-time comparison.
  bool operator==(const SecretBytes& o) const noexcept;

 private:
  Bytes data_;
};

// A fixed-size secret, wiped on destruction.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(BytesView b) {
    for (std::size_t i = 0; i < N && i < b.size(); ++i) data_[i] = b[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { wipe(data_.data(), N); }

  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  BytesView view() const noexcept { return {data_.data(), N}; }
  std::span<std::uint8_t> span() noexcept { return {data_.data(), N}; }
  operator BytesView() const noexcept { return view(); }

 private:
  ByteArray<N> data_{};
};

}  // namespace tessary
