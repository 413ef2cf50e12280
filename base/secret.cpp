/*
 * Implements the wiping helpers and SecretBytes' out-of-line members; the paths here that drop or
 * reallocate storage wipe the old buffer first.
 */
#include "base/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>

namespace tessary {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void wipe_vector(Bytes& b) noexcept {
  // Wipes capacity, not size, so bytes left past size by an earlier shrink are cleared too.
  wipe(b.data(), b.capacity());
  b.clear();
}

SecretBytes SecretBytes::take(Bytes&& b) {
  SecretBytes s;
  s.data_.swap(b);
  return s;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    clear();
    data_.assign(o.data_.begin(), o.data_.end());
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    clear();
    data_.swap(o.data_);
    o.clear();
  }
  return *this;
}

void SecretBytes::resize(std::size_t n) {
  // Within capacity the vector keeps its buffer, so only the cut tail needs wiping. Growing copies
  // into a new buffer and wipes the old one, since a reallocation by the vector itself would free
  // the old bytes unwiped.
  if (n <= data_.capacity()) {
    if (n < data_.size()) wipe(data_.data() + n, data_.size() - n);
    data_.resize(n, 0);
    return;
  }
  Bytes grown(n, 0);
  std::copy(data_.begin(), data_.end(), grown.begin());
  clear();
  data_.swap(grown);
}

void SecretBytes::append(BytesView b) {
  const std::size_t old = data_.size();
  resize(old + b.size());
  std::copy(b.begin(), b.end(), data_.begin() + static_cast<std::ptrdiff_t>(old));
}

bool SecretBytes::operator==(const SecretBytes& o) const noexcept {
  return data_.size() == o.data_.size() && CRYPTO_memcmp(data_.data(), o.data_.data(), data_.size()) == 0;
}

}  // namespace tessary
