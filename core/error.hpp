#pragma once
// The core primitives' one error type. The kind order is part of the interface: callers match on it.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::core {

// Why a chunked blob cannot be put together.
struct ChunkSetError {
  enum class Kind : std::uint8_t { Incomplete, IndexOutOfRange, Link, NoChunks, Length, Hash, OverLimit };
  Kind kind = Kind::NoChunks;
  // Incomplete: missing; IndexOutOfRange: index, chunks; Link: index; OverLimit: chunks.
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  // Length: expected, got; OverLimit: length.
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  static ChunkSetError incomplete(std::uint16_t missing) { return {Kind::Incomplete, missing, 0, 0, 0}; }
  static ChunkSetError index_out_of_range(std::uint16_t index, std::uint16_t chunks) {
    return {Kind::IndexOutOfRange, index, chunks, 0, 0};
  }
  static ChunkSetError link(std::uint16_t index) { return {Kind::Link, index, 0, 0, 0}; }
  static ChunkSetError no_chunks() { return {Kind::NoChunks, 0, 0, 0, 0}; }
  static ChunkSetError length(std::uint32_t expected, std::uint32_t got) { return {Kind::Length, 0, 0, expected, got}; }
  static ChunkSetError hash() { return {Kind::Hash, 0, 0, 0, 0}; }
  static ChunkSetError over_limit(std::uint16_t chunks, std::uint32_t length) {
    return {Kind::OverLimit, chunks, 0, length, 0};
  }
  bool operator==(const ChunkSetError&) const = default;
};

enum class OrderingError : std::uint8_t { Conflict };

struct CoreError {
  enum class Kind : std::uint8_t {
    EmptyInstruction,
    TooShort,
    BadLength,
    UnknownVersion,
    WrongClass,
    NotOpened,
    FrameLength,
    Padding,
    OverLimit,
    Blob,
    CipherSuite,
    Ordering,
    SlotOverflow,
    TimeOverflow,
    KeyPackageLifetime,
    Library,
  };

  Kind kind = Kind::EmptyInstruction;
  std::string_view what;  // static noun of TooShort, BadLength, UnknownVersion, OverLimit
  // TooShort: need, got. BadLength: length. UnknownVersion: version. WrongClass: expected, got.
  // FrameLength: declared, available. OverLimit: size, limit. CipherSuite: suite.
  // KeyPackageLifetime: at, not_before, not_after.
  std::uint64_t n1 = 0;
  std::uint64_t n2 = 0;
  std::uint64_t n3 = 0;
  ChunkSetError blob{};
  OrderingError ordering = OrderingError::Conflict;
  std::string text;  // Library

  static CoreError empty_instruction() { return make(Kind::EmptyInstruction); }
  static CoreError too_short(std::string_view what, std::uint64_t need, std::uint64_t got);
  static CoreError bad_length(std::string_view what, std::uint64_t length);
  static CoreError unknown_version(std::string_view what, std::uint8_t version);
  static CoreError wrong_class(std::uint8_t expected, std::uint8_t got);
  static CoreError not_opened() { return make(Kind::NotOpened); }
  static CoreError frame_length(std::uint64_t declared, std::uint64_t available);
  static CoreError padding() { return make(Kind::Padding); }
  static CoreError over_limit(std::string_view what, std::uint64_t size, std::uint64_t limit);
  static CoreError blob_rejected(ChunkSetError e);
  static CoreError cipher_suite(std::uint16_t suite);
  static CoreError ordering_rejected(OrderingError e);
  static CoreError slot_overflow() { return make(Kind::SlotOverflow); }
  static CoreError time_overflow() { return make(Kind::TimeOverflow); }
  static CoreError key_package_lifetime(std::uint64_t at, std::uint64_t not_before, std::uint64_t not_after);
  static CoreError library(std::string text);

  bool operator==(const CoreError&) const = default;

 private:
  static CoreError make(Kind k) {
    CoreError e;
    e.kind = k;
    return e;
  }
};

void describe_chunk_set_error(std::string& sink, const ChunkSetError& e);
void describe_ordering_error(std::string& sink, OrderingError e);
void describe_core_error(std::string& sink, const CoreError& e);
std::string to_string(const CoreError& e);

}  // namespace tessary::core
