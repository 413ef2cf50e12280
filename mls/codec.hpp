#pragma once
// The TLS presentation-language codec for all of MLS (RFC 9420 §2.1): big-endian integers, and
// variable-length vectors whose length is a QUIC-style varint of 1, 2 or 4 bytes in its shortest
// form. Both sides keep the first failure and ignore everything after it, so encoders and decoders
// read straight through and check once at the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "mls/error.hpp"

namespace tessary::mls {

// Longest vector a varint length can express.
inline constexpr std::uint64_t kMaxVectorLength = (1u << 30) - 1;

class Writer {
 public:
  Writer() = default;
  // Room for `capacity` bytes up front, for an encoding whose size is known.
  explicit Writer(std::size_t capacity) { out_.reserve(capacity); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Encodings often hold secrets; a buffer the writer lets go of is wiped, never left in freed memory.
  ~Writer() { wipe_vector(out_); }

  void u8(std::uint8_t v) {
    room(1);
    out_.push_back(v);
  }
  void u16(std::uint16_t v) { be(v, 2); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  // Fixed-size bytes, no length.
  void raw(BytesView b) {
    room(b.size());
    append(out_, b);
  }
  void varint(std::uint64_t n);
  // opaque data<V>
  void opaque(BytesView b) {
    varint(b.size());
    raw(b);
  }
  // A vector whose body `f(Writer&)` writes.
  template <class F>
  void vector(F&& f) {
    Writer inner;
    f(inner);
    if (!inner.ok_) ok_ = false;
    opaque(inner.out_);
  }

  bool ok() const noexcept { return ok_; }
  const Bytes& bytes() const noexcept { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void be(std::uint64_t v, int width) {
    room(static_cast<std::size_t>(width));
    put_be(out_, v, width);
  }
  // Makes room for n more bytes, doubling so that a long encoding grows in few steps.
  void room(std::size_t n) {
    if (out_.capacity() - out_.size() < n) grow(n);
  }
  void grow(std::size_t n);

  Bytes out_;
  bool ok_ = true;
};

class Reader {
 public:
  explicit Reader(BytesView in) : in_(in) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t u64() { return be(8); }
  Bytes raw(std::size_t n);
  std::uint64_t varint();
  Bytes opaque() { return raw(length()); }
  // Reads a vector's length and calls `f(Reader&)` on its body until the body is used up.
  template <class F>
  void vector(F&& f) {
    const std::size_t n = length();
    if (!ok()) return;
    Reader inner(in_.subspan(pos_, n));
    pos_ += n;
    while (inner.ok() && !inner.at_end()) {
      const auto before = inner.remaining();
      f(inner);
      // An element that reads nothing would never reach the end.
      if (inner.ok() && inner.remaining() == before) inner.fail(MlsError::InvalidValue);
    }
    if (!inner.ok()) fail(inner.error());
  }

  void fail(MlsError e) {
    if (!error_) error_ = e;
  }
  bool ok() const noexcept { return !error_; }
  MlsError error() const noexcept { return error_.value_or(MlsError::InvalidValue); }
  bool at_end() const noexcept { return pos_ == in_.size(); }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  // Unread bytes, without consuming them.
  BytesView rest() const noexcept { return in_.subspan(pos_); }

 private:
  std::uint64_t be(int width);
  // A varint length that must fit in what is left.
  std::size_t length();

  BytesView in_;
  std::size_t pos_ = 0;
  std::optional<MlsError> error_;
};

// Scalars and byte strings. Structures add their own tls_write/tls_read overloads next to them.
inline void tls_write(Writer& w, std::uint8_t v) { w.u8(v); }
inline void tls_write(Writer& w, std::uint16_t v) { w.u16(v); }
inline void tls_write(Writer& w, std::uint32_t v) { w.u32(v); }
inline void tls_write(Writer& w, std::uint64_t v) { w.u64(v); }
inline void tls_write(Writer& w, const Bytes& v) { w.opaque(v); }
inline void tls_write(Writer& w, const SecretBytes& v) { w.opaque(v); }
inline void tls_read(Reader& r, std::uint8_t& v) { v = r.u8(); }
inline void tls_read(Reader& r, std::uint16_t& v) { v = r.u16(); }
inline void tls_read(Reader& r, std::uint32_t& v) { v = r.u32(); }
inline void tls_read(Reader& r, std::uint64_t& v) { v = r.u64(); }
inline void tls_read(Reader& r, Bytes& v) { v = r.opaque(); }
inline void tls_read(Reader& r, SecretBytes& v) { v = SecretBytes::take(r.opaque()); }

template <class T>
void tls_write(Writer& w, const std::vector<T>& v) {
  w.vector([&](Writer& inner) {
    for (const auto& e : v) tls_write(inner, e);
  });
}
template <class T>
void tls_read(Reader& r, std::vector<T>& v) {
  v.clear();
  r.vector([&](Reader& inner) {
    T e{};
    tls_read(inner, e);
    if (inner.ok()) v.push_back(std::move(e));
  });
}

// optional<T>: a presence byte, 0 or 1.
template <class T>
void tls_write(Writer& w, const std::optional<T>& v) {
  w.u8(v ? 1 : 0);
  if (v) tls_write(w, *v);
}
template <class T>
void tls_read(Reader& r, std::optional<T>& v) {
  const auto present = r.u8();
  if (present == 0) {
    v.reset();
  } else if (present == 1) {
    v.emplace();
    tls_read(r, *v);
  } else {
    r.fail(MlsError::InvalidValue);
  }
}

// The whole encoding of a value; fails only on a vector past the varint limit.
template <class T>
Result<Bytes, MlsError> try_encode(const T& v) {
  Writer w;
  tls_write(w, v);
  if (!w.ok()) return unexpected(MlsError::BadLength);
  return w.take();
}

// For values built from bounded parts, where the varint limit cannot be reached.
template <class T>
Bytes encode(const T& v) {
  Writer w;
  tls_write(w, v);
  return w.take();
}

// Decodes a whole message: every byte must belong to it.
template <class T>
Result<T, MlsError> decode(BytesView in) {
  Reader r(in);
  T v{};
  tls_read(r, v);
  if (!r.ok()) return unexpected(r.error());
  if (!r.at_end()) return unexpected(MlsError::TrailingBytes);
  return v;
}

}  // namespace tessary::mls
