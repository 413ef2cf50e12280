/*
 * Builds CoreError values and renders them as text. Each factory sets the kind and fills only the
 * fields that kind uses, leaving the rest at their defaults, so the defaulted equality compares
 * errors of one kind by their own values. The describe functions append the matching text to a
 * caller's string, with blob and ordering errors nested under their own prefixes.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace tessary::core {

CoreError CoreError::too_short(std::string_view what, std::uint64_t need, std::uint64_t got) {
  CoreError e = make(Kind::TooShort);
  e.what = what;
  e.n1 = need;
  e.n2 = got;
  return e;
}

CoreError CoreError::bad_length(std::string_view what, std::uint64_t length) {
  CoreError e = make(Kind::BadLength);
  e.what = what;
  e.n1 = length;
  return e;
}

CoreError CoreError::unknown_version(std::string_view what, std::uint8_t version) {
  CoreError e = make(Kind::UnknownVersion);
  e.what = what;
  e.n1 = version;
  return e;
}

CoreError CoreError::wrong_class(std::uint8_t expected, std::uint8_t got) {
  CoreError e = make(Kind::WrongClass);
  e.n1 = expected;
  e.n2 = got;
  return e;
}

CoreError CoreError::frame_length(std::uint64_t declared, std::uint64_t available) {
  CoreError e = make(Kind::FrameLength);
  e.n1 = declared;
  e.n2 = available;
  return e;
}

CoreError CoreError::over_limit(std::string_view what, std::uint64_t size, std::uint64_t limit) {
  CoreError e = make(Kind::OverLimit);
  e.what = what;
  e.n1 = size;
  e.n2 = limit;
  return e;
}

CoreError CoreError::blob_rejected(ChunkSetError b) {
  CoreError e = make(Kind::Blob);
  e.blob = b;
  return e;
}

CoreError CoreError::cipher_suite(std::uint16_t suite) {
  CoreError e = make(Kind::CipherSuite);
  e.n1 = suite;
  return e;
}

CoreError CoreError::ordering_rejected(OrderingError o) {
  CoreError e = make(Kind::Ordering);
  e.ordering = o;
  return e;
}

CoreError CoreError::key_package_lifetime(std::uint64_t at, std::uint64_t not_before, std::uint64_t not_after) {
  CoreError e = make(Kind::KeyPackageLifetime);
  e.n1 = at;
  e.n2 = not_before;
  e.n3 = not_after;
  return e;
}

CoreError CoreError::library(std::string text) {
  CoreError e = make(Kind::Library);
  e.text = std::move(text);
  return e;
}

void describe_chunk_set_error(std::string& sink, const ChunkSetError& e) {
  // Appends to sink rather than replacing it, so a caller can write a prefix first.
  auto out = std::back_inserter(sink);
  using K = ChunkSetError::Kind;
  switch (e.kind) {
    // Doubled braces are fmt's escape for literal braces, so 3 missing chunks print as "Incomplete
    // { missing: 3 }".
    case K::Incomplete: fmt::format_to(out, "Incomplete {{ missing: {} }}", e.a); return;
    case K::IndexOutOfRange: fmt::format_to(out, "IndexOutOfRange {{ index: {}, chunks: {} }}", e.a, e.b); return;
    case K::Link: fmt::format_to(out, "Link {{ index: {} }}", e.a); return;
    case K::NoChunks: sink += "NoChunks"; return;
    case K::Length: fmt::format_to(out, "Length {{ expected: {}, got: {} }}", e.x, e.y); return;
    case K::Hash: sink += "Hash"; return;
    // OverLimit reads its chunk count from a and its length from x, matching the over_limit
    // factory.
    case K::OverLimit: fmt::format_to(out, "OverLimit {{ chunks: {}, length: {} }}", e.a, e.x); return;
  }
}

// Conflict is the only ordering error, so the value is not read.
void describe_ordering_error(std::string& sink, OrderingError) { sink += "Conflict"; }

void describe_core_error(std::string& sink, const CoreError& e) {
  auto out = std::back_inserter(sink);
  using K = CoreError::Kind;
  // The switch has no default, so a kind outside the enum appends nothing.
  switch (e.kind) {
    case K::EmptyInstruction: sink += "empty instruction data"; return;
    case K::TooShort: fmt::format_to(out, "{}: need at least {} bytes, got {}", e.what, e.n1, e.n2); return;
    case K::BadLength: fmt::format_to(out, "{}: length {} is not allowed", e.what, e.n1); return;
    case K::UnknownVersion: fmt::format_to(out, "{}: version {} is not read here", e.what, e.n1); return;
    // Two hex digits each: expected 0 and got 5 print as "expected class 0x00, got 0x05".
    case K::WrongClass: fmt::format_to(out, "expected class 0x{:02x}, got 0x{:02x}", e.n1, e.n2); return;
    case K::NotOpened: sink += "sealed bytes did not open"; return;
    case K::FrameLength: fmt::format_to(out, "frame declares {} body bytes but only {} follow", e.n1, e.n2); return;
    case K::Padding: sink += "padding is not zero or not the minimum"; return;
    case K::OverLimit: fmt::format_to(out, "{}: {} bytes is over the limit of {}", e.what, e.n1, e.n2); return;
    case K::Blob:
      sink += "blob rejected: ";
      describe_chunk_set_error(sink, e.blob);
      return;
    case K::CipherSuite: fmt::format_to(out, "cipher suite 0x{:04x} is not allowed", e.n1); return;
    case K::Ordering:
      sink += "ordering inputs rejected: ";
      describe_ordering_error(sink, e.ordering);
      return;
    case K::SlotOverflow: sink += "slot number overflow"; return;
    case K::TimeOverflow: sink += "time overflow"; return;
    case K::KeyPackageLifetime:
      // The judged time is stored in n1 but printed last: at 50 with bounds 10 and 40 this reads
      // "key package valid from 10 until before 40, judged at 50".
      fmt::format_to(out, "key package valid from {} until before {}, judged at {}", e.n2, e.n3, e.n1);
      return;
    case K::Library: fmt::format_to(out, "library error: {}", e.text); return;
  }
}

std::string to_string(const CoreError& e) {
  // Starts from an empty string, so the result holds only this error's text.
  std::string s;
  describe_core_error(s, e);
  return s;
}

}  // namespace tessary::core
