/*
 * Converts Records to and from JSON text. Writing runs a Writer over a Sink that lays the text
 * straight into a caller's SecretBytes from an offset, walking each record's fields in schema
 * order; text that is not UTF-8 fails the encode, and the bytes written are wiped. Reading runs a
 * Reader, a pull parser that fills a Records as it lexes. It takes records either as objects keyed
 * by field name or as arrays in field order, and enumerations either as a bare name or as a
 * one-member object. Every failure is reported as one RecordsError category, and a failed decode
 * wipes the partly filled records.
 */
#include "store/records_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/records_schema.hpp"

namespace tessary::store {
namespace {

using namespace records_schema;

// The deepest container nesting accepted. The root value is level 1, so more than 128 nested
// arrays or objects are refused as a syntax error before they can deepen the recursion of read and
// skip_value.
constexpr int kMaxDepth = 128;

// The length of the UTF-8 sequence at p: positive when well-formed, 0 when not, -1 when `end` cuts
// it short.
int utf8_sequence(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t b = *p;
  if (b < 0x80) return 1;
  int n = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // The first byte chooses the length and narrows the range of the second byte only: E0 needs
  // A0..BF, ED needs 80..9F, F0 needs 90..BF and F4 needs 80..8F. A stray continuation byte 80..BF
  // and the bytes C0, C1 and F5..FF fall to the final else.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b == 0xE0) {
    n = 3;
    lo = 0xA0;  // no overlong forms
  } else if (b == 0xED) {
    n = 3;
    hi = 0x9F;  // no surrogates
  } else if (b >= 0xE1 && b <= 0xEF) {
    n = 3;
  } else if (b == 0xF0) {
    n = 4;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    n = 4;
  } else if (b == 0xF4) {
    n = 4;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    // A sequence cut short is told apart from a bad byte, so the reader can call it an early end
    // rather than a syntax error.
    if (p + i >= end) return -1;
    const std::uint8_t c = p[i];
    // Example: E2 82 AC takes n=3 with 80..BF for both continuations; 82 and AC both fall inside,
    // so 3 is returned.
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

// ---- Writing -------------------------------------------------------------------------------------

// Writes straight into the caller's buffer from an offset on; the buffer's size is the room to
// write in, kept from one save to the next. Running out grows it, and the buffer it leaves is wiped.
class Sink {
 public:
  // The buffer is grown to at least 64 KiB past `at` before anything is written, so small records
  // never reach grow; the bytes before `at` are not written here.
  Sink(SecretBytes& out, std::size_t at) : out_(out) {
    if (out_.size() < at + kMinRoom) out_.resize(at + kMinRoom);
    start_ = p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  // Counts only what was written from `at`, not the bytes before it.
  std::size_t size() const { return static_cast<std::size_t>(p_ - start_); }

  // Room for `max` more bytes; `used` says how many were written there.
  char* room(std::size_t max) {
    // room may move the buffer, so a pointer it returned holds only until the next room or put.
    if (static_cast<std::size_t>(end_ - p_) < max) grow(max);
    return reinterpret_cast<char*>(p_);
  }
  void used(std::size_t k) { p_ += k; }

  void put(char c) {
    *room(1) = c;
    ++p_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    p_ += s.size();
  }

 private:
  static constexpr std::size_t kMinRoom = 1 << 16;

  // Takes double the current size or exactly enough, whichever is larger, then rebuilds the three
  // pointers from their offsets, because resize may have moved the data. Example: a 65,536-byte
  // buffer with 65,530 bytes used and 10 needed grows to 131,072.
  [[gnu::noinline]] void grow(std::size_t need) {
    const auto at = static_cast<std::size_t>(start_ - out_.data());
    const auto n = static_cast<std::size_t>(p_ - out_.data());
    out_.resize(std::max(2 * out_.size(), n + need));
    start_ = out_.data() + at;
    p_ = out_.data() + n;
    end_ = out_.data() + out_.size();
  }

  SecretBytes& out_;
  std::uint8_t* start_ = nullptr;
  std::uint8_t* p_ = nullptr;
  std::uint8_t* end_ = nullptr;
};

// Every byte value's decimal digits with a comma after them, padded to four, and how many of those
// four count: an array's bytes are written four at a time and the last comma becomes the bracket.
struct ByteDigits {
  char text[4];
  std::uint8_t size;
};
// Example: 7 gives "7," with size 2, 42 gives "42," with size 3, and 200 gives "200," with size 4.
// The padding lets bytes() copy all four characters every time and advance only by size.
constexpr std::array<ByteDigits, 256> kByteDigits = [] {
  std::array<ByteDigits, 256> t{};
  for (int b = 0; b < 256; ++b) {
    auto& d = t[static_cast<std::size_t>(b)];
    const auto digit = [](int v) { return static_cast<char>('0' + v); };
    if (b >= 100) d = {{digit(b / 100), digit(b / 10 % 10), digit(b % 10), ','}, 4};
    else if (b >= 10) d = {{digit(b / 10), digit(b % 10), ',', 0}, 3};
    else d = {{digit(b), ',', 0, 0}, 2};
  }
  return t;
}();

// `{"name":` before a record's first field and `,"name":` before each other one, made at compile
// time so each is written in one piece.
template <Record R, std::size_t I>
struct Key {
  static constexpr std::string_view name = std::get<I>(Schema<R>::fields).name;
  // For a field named "id" the text is {"id": at index 0 and ,"id": at any later index: four
  // characters beyond the name, namely the opener, two quotes and the colon.
  static constexpr std::array<char, name.size() + 4> text = [] {
    std::array<char, name.size() + 4> t{};
    t[0] = I == 0 ? '{' : ',';
    t[1] = '"';
    std::copy(name.begin(), name.end(), t.begin() + 2);
    t[name.size() + 2] = '"';
    t[name.size() + 3] = ':';
    return t;
  }();
};

// Text bytes written as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Control bytes below 0x20 and every byte from 0x80 up stay false, so text() sends them through
  // the escape path or the UTF-8 check.
  for (int b = 0x20; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
  return t;
}();

// Writes one value by its C++ type, chosen at compile time. Invalid text is only flagged, so the
// whole value is still walked and the caller decides at the end.
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  bool texts_ok() const { return texts_ok_; }

  template <class T>
  void write(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      if (v) {
        sink_.put(std::string_view("true"));
      } else {
        sink_.put(std::string_view("false"));
      }
    } else if constexpr (std::is_unsigned_v<T>) {
      // digits10 + 1 is the most decimal digits a T can need (20 for a 64-bit value, 3 for a
      // byte), so to_chars always has room.
      constexpr std::size_t kMax = std::numeric_limits<T>::digits10 + 1;
      char* const p = sink_.room(kMax);
      sink_.used(static_cast<std::size_t>(std::to_chars(p, p + kMax, v).ptr - p));
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v);
    } else if constexpr (std::is_same_v<T, ConvState>) {
      // ConvState is written as its quoted name, looked up in conv_state_names by the enum's
      // numeric value.
      name(conv_state_names[static_cast<std::size_t>(v)]);
    } else if constexpr (std::is_same_v<T, Bytes> || is_byte_array<T>) {
      // Byte strings and fixed byte arrays become arrays of decimal numbers, never JSON strings.
      bytes(BytesView(v.data(), v.size()));
    } else if constexpr (is_vector<T> || is_byte_array<T>) {
      sink_.put('[');
      bool first = true;
      for (const auto& x : v) {
        if (!first) sink_.put(',');
        first = false;
        write(x);
      }
      sink_.put(']');
    } else if constexpr (is_optional<T>) {
      if (v) {
        write(*v);
      } else {
        // An absent optional is the literal null; a present one is written as its bare value, with
        // no wrapper.
        sink_.put("null");
      }
    } else if constexpr (is_pair<T>) {
      // A pair is a two-element array.
      sink_.put('[');
      write(v.first);
      sink_.put(',');
      write(v.second);
      sink_.put(']');
    } else if constexpr (Enumeration<T>) {
      std::visit([&](const auto& a) { variant(a); }, v.value);
    } else {
      static_assert(Record<T>, "every stored value kind is written");
      record(v);
    }
  }

 private:
  void name(std::string_view n) {
    sink_.put('"');
    sink_.put(n);
    sink_.put('"');
  }

  template <Record R>
  void record(const R& r) {
    if constexpr (field_count<R> == 0) {
      sink_.put(std::string_view("{}"));
    } else {
      // The fold writes each field's key text and then its value, in schema order. The first key
      // carries the opening brace, so only the closing one is put after.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((sink_.put(std::string_view(Key<R, I>::text.data(), Key<R, I>::text.size())),
          write(r.*std::get<I>(Schema<R>::fields).member)),
         ...);
      }(std::make_index_sequence<field_count<R>>{});
      sink_.put('}');
    }
  }

  template <class A>
  void variant(const A& a) {
    // An alternative with no data is its bare quoted name. One with data is an object with one
    // member keyed by that name, holding either the alternative's single inner value or the whole
    // alternative as a record.
    if constexpr (UnitAlt<A>) {
      name(Alt<A>::name);
    } else {
      sink_.put('{');
      name(Alt<A>::name);
      sink_.put(':');
      if constexpr (NewtypeAlt<A>) {
        write(a.*Alt<A>::inner);
      } else {
        record(a);
      }
      sink_.put('}');
    }
  }

  // "[1,2,3]": at most four characters a byte, so the room is asked for once.
  void bytes(BytesView v) {
    // Two brackets plus four characters a byte is the most the digits can take. Empty input writes
    // [] and returns, because the bracket swap after the loop needs at least one byte written.
    char* const start = sink_.room(2 + 4 * v.size());
    if (v.empty()) {
      std::memcpy(start, "[]", 2);
      sink_.used(2);
      return;
    }
    char* p = start;
    *p++ = '[';
    for (const std::uint8_t b : v) {
      const ByteDigits& d = kByteDigits[b];
      std::memcpy(p, d.text, 4);
      p += d.size;
    }
    // The trailing comma of the last byte becomes the closing bracket. Example: bytes 5 and 200
    // first write [5,200, and then [5,200].
    p[-1] = ']';
    sink_.used(static_cast<std::size_t>(p - start));
  }

  // At most six characters a byte ("\u001f"), so room is asked for once a slice; a UTF-8 sequence
  // may run three bytes past its slice.
  void text(const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    constexpr std::size_t kSlice = 4096;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* const end = p + s.size();
    sink_.put('"');
    while (p < end) {
      // Input is handled in slices of at most 4096 bytes so that one room request covers a slice:
      // six output characters per input byte, plus three for a UTF-8 sequence that starts in the
      // slice and ends after it.
      const std::size_t slice = std::min<std::size_t>(kSlice, static_cast<std::size_t>(end - p));
      const auto* const stop = p + slice;
      char* const start = sink_.room(6 * slice + 3);
      char* o = start;
      while (p < stop) {
        const auto* run = p;
        while (run != stop && kPlain[*run]) ++run;
        std::memcpy(o, p, static_cast<std::size_t>(run - p));
        o += run - p;
        p = run;
        if (p == stop) break;
        const std::uint8_t b = *p;
        if (b >= 0x80) {
          // The sequence is measured against the end of the whole string, not of the slice. A
          // sequence that straddles the slice boundary is copied whole, and p may pass stop, which
          // ends the slice loop.
          const int n = utf8_sequence(p, end);
          if (n <= 0) {
            // A bad or cut-short sequence sets the flag and skips one byte, so the walk goes on;
            // encode_records_at then wipes the whole output.
            texts_ok_ = false;
            ++p;
            continue;
          }
          std::memcpy(o, p, static_cast<std::size_t>(n));
          o += n;
          p += n;
          continue;
        }
        *o++ = '\\';
        switch (b) {
          case '"': *o++ = '"'; break;
          case '\\': *o++ = '\\'; break;
          case '\b': *o++ = 'b'; break;
          case '\f': *o++ = 'f'; break;
          case '\n': *o++ = 'n'; break;
          case '\r': *o++ = 'r'; break;
          case '\t': *o++ = 't'; break;
          default:
            std::memcpy(o, "u00", 3);
            o[3] = hex[b >> 4];
            o[4] = hex[b & 0xF];
            o += 5;
        }
        ++p;
      }
      sink_.used(static_cast<std::size_t>(o - start));
    }
    sink_.put('"');
  }

  Sink& sink_;
  bool texts_ok_ = true;
};

// ---- Reading -------------------------------------------------------------------------------------

enum class Kind : std::uint8_t { Object, Array, String, Number, True, False, Null };

// One lexed JSON number. The flags record a sign, a fraction and an exponent as they are seen.
// Once overflow is set, value stays at what was built before the integer part passed 64 bits.
struct Number {
  bool negative = false;
  bool fraction = false;
  bool exponent = false;
  bool overflow = false;
  std::uint64_t value = 0;
};

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// A pull reader that builds the records as it goes. Every step returns false at the first fault and
// leaves its category in error(); nothing after that fault is looked at, so the fault that comes
// first in the text decides the category. A scalar token (string, number, literal) is lexed whole
// before its kind is judged; a bracket of the wrong kind is judged where it stands.
class Reader {
 public:
  explicit Reader(BytesView in) : p_(in.data()), end_(in.data() + in.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // key_ may hold a key or variant name from the text, so it is wiped when the reader is
  // destroyed.
  ~Reader() { wipe_value(key_); }

  const RecordsError& error() const { return error_; }

  // The root Records value is level 1; after it, only whitespace may remain.
  bool read_root(Records& records) {
    if (!read(records, 1)) return false;
    skip_ws();
    if (p_ != end_) return syntax("trailing characters");
    return true;
  }

 private:
  bool fail(RecordsCategory category, std::string_view detail) {
    error_ = {category, detail};
    return false;
  }
  bool early_end() { return fail(RecordsCategory::EarlyEnd, "unexpected end"); }
  bool syntax(std::string_view detail) { return fail(RecordsCategory::Syntax, detail); }
  bool data(std::string_view detail) { return fail(RecordsCategory::Data, detail); }

  // Steps that answer 1, 0 or -1 give -1 once a fault is recorded.
  static int refused(bool) { return -1; }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Finds the start of the next value without consuming it.
  bool start(Kind& kind) {
    // Only the first character is looked at, so "tx" is taken as True here. A bad literal is found
    // later, when it is lexed, as a syntax error.
    skip_ws();
    if (p_ == end_) return early_end();
    switch (*p_) {
      case '{': kind = Kind::Object; return true;
      case '[': kind = Kind::Array; return true;
      case '"': kind = Kind::String; return true;
      case 't': kind = Kind::True; return true;
      case 'f': kind = Kind::False; return true;
      case 'n': kind = Kind::Null; return true;
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          kind = Kind::Number;
          return true;
        }
        return syntax("expected a value");
    }
  }

  bool lex_literal(std::string_view word) {
    for (const char c : word) {
      if (p_ == end_) return early_end();
      if (*p_ != static_cast<std::uint8_t>(c)) return syntax("invalid literal");
      ++p_;
    }
    return true;
  }

  bool lex_number(Number& n) {
    // Follows the JSON number grammar: an optional minus, then 0 alone or a run starting with a
    // nonzero digit, then an optional fraction and exponent. The range is judged by read(), not
    // here.
    if (*p_ == '-') {
      n.negative = true;
      ++p_;
    }
    if (p_ == end_) return early_end();
    if (*p_ == '0') {
      ++p_;
      // Example: "012" stops after the 0 and fails here, while "0.5" goes on to the fraction.
      if (p_ != end_ && is_digit(*p_)) return syntax("leading zero");
    } else if (is_digit(*p_)) {
      constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        const std::uint64_t d = *p_ - '0';
        // Overflow is caught before the multiply: value > (max - d) / 10 exactly when value*10 + d
        // would pass max. Example: value 1844674407370955161 with d=5 fits and gives max itself;
        // with d=6 the bound is 1844674407370955160, so overflow is set. The remaining digits are
        // still consumed.
        if (n.overflow || n.value > (max - d) / 10) {
          n.overflow = true;
        } else {
          n.value = n.value * 10 + d;
        }
      }
    } else {
      return syntax("invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
      n.fraction = true;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      n.exponent = true;
      ++p_;
      // The exponent sign is optional, but at least one digit must follow it.
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  // One or more digits of a fraction or an exponent.
  bool digits() {
    if (p_ == end_) return early_end();
    if (!is_digit(*p_)) return syntax("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // A null out means the string is only being checked, as for skipped values and wrong-type
  // lexing.
  static void put(std::string* out, std::uint8_t c) {
    if (out == nullptr) return;
    make_room(*out);
    out->push_back(static_cast<char>(c));
  }

  // Lexes the string at p_, decoding it into *out when out is given.
  bool lex_string(std::string* out) {
    // Called with p_ on the opening quote. Raw bytes are accepted only as well-formed UTF-8 and
    // never as control characters below 0x20; escapes are decoded into UTF-8.
    if (out != nullptr) out->clear();
    ++p_;
    for (;;) {
      if (p_ == end_) return early_end();
      const std::uint8_t b = *p_;
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      if (b < 0x20) return syntax("control character in a string");
      const int n = utf8_sequence(p_, end_);
      // -1 means the text ends inside a sequence, which is an early end rather than invalid UTF-8.
      if (n < 0) return early_end();
      if (n == 0) return syntax("invalid UTF-8");
      for (int i = 0; i < n; ++i) put(out, p_[i]);
      p_ += n;
    }
  }

  // Reads exactly four hex digits of either case, most significant first. Example: "00e9" gives
  // 0xE9.
  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return early_end();
      const std::uint8_t c = *p_;
      std::uint32_t v = 0;
      if (is_digit(c)) {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return syntax("invalid escape");
      }
      unit = unit << 4 | v;
    }
    return true;
  }

  bool escape(std::string* out) {
    if (p_ == end_) return early_end();
    const std::uint8_t c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/': put(out, c); return true;
      case 'b': put(out, '\b'); return true;
      case 'f': put(out, '\f'); return true;
      case 'n': put(out, '\n'); return true;
      case 'r': put(out, '\r'); return true;
      case 't': put(out, '\t'); return true;
      case 'u': break;
      default: return syntax("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate counts only right after a high one, which is handled below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with a low one escaped right after it.
      for (const char c : {'\\', 'u'}) {
        if (p_ == end_) return early_end();
        if (*p_ != c) return syntax("lone surrogate");
        ++p_;
      }
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return syntax("lone surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // The code point is written as one to four bytes of UTF-8. Example: 0xE9 is below 0x800 and
    // gives C3 A9.
    if (cp < 0x80) {
      put(out, static_cast<std::uint8_t>(cp));
    } else if (cp < 0x800) {
      put(out, static_cast<std::uint8_t>(0xC0 | cp >> 6));
      put(out, static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      put(out, static_cast<std::uint8_t>(0xE0 | cp >> 12));
      put(out, static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
      put(out, static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else {
      put(out, static_cast<std::uint8_t>(0xF0 | cp >> 18));
      put(out, static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F)));
      put(out, static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
      put(out, static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  // Consumes a scalar token without keeping it; containers are left to the caller.
  bool lex_scalar(Kind kind) {
    switch (kind) {
      case Kind::String: return lex_string(nullptr);
      case Kind::Number: {
        Number n;
        return lex_number(n);
      }
      case Kind::True: return lex_literal("true");
      case Kind::False: return lex_literal("false");
      case Kind::Null: return lex_literal("null");
      default: return true;
    }
  }

  // A scalar of the wrong type is lexed first, so a malformed token still reports its syntax or
  // early-end fault. A well-formed one, or a container, gives a Data fault. Example: a number
  // field given "tru" fails as a syntax error, and given "true" as the wrong type.
  bool wrong_type(Kind kind) {
    if (kind != Kind::Object && kind != Kind::Array && !lex_scalar(kind)) return false;
    return data("wrong type");
  }

  // Consumes the bracket of a container at nesting level `level`.
  bool open(int level) {
    if (level > kMaxDepth) return syntax("nested too deep");
    ++p_;
    return true;
  }

  // 1 when an element follows, 0 when the array closed, -1 on a fault.
  int next_element(bool& first) {
    // first is cleared by the first element, so every later one needs a comma. In "[1,]" the comma
    // passes, and the ] then fails in start() as "expected a value".
    skip_ws();
    if (p_ == end_) return refused(early_end());
    if (*p_ == ']') {
      ++p_;
      return 0;
    }
    if (first) {
      first = false;
      return 1;
    }
    if (*p_ != ',') return refused(syntax("expected , or ]"));
    ++p_;
    return 1;
  }

  // After the elements a value takes, only its closing bracket may follow.
  bool close_array() {
    // Used for pairs and fixed-size arrays, where a comma after the last expected element is
    // reported as too many elements.
    skip_ws();
    if (p_ == end_) return early_end();
    if (*p_ != ']') return syntax("too many elements");
    ++p_;
    return true;
  }

  // 1 when a member follows (its key lexed into *key when given), 0 when the object closed,
  // -1 on a fault.
  int next_member(bool& first, std::string* key) {
    skip_ws();
    if (p_ == end_) return refused(early_end());
    // A closing brace is taken at once for an empty object or right after a member. After a comma
    // a key is required, so {"a":1,} fails with "expected a key".
    const bool opening = first;
    first = false;
    if (*p_ == '}') {
      ++p_;
      return 0;
    }
    if (!opening) {
      if (*p_ != ',') return refused(syntax("expected , or }"));
      ++p_;
      skip_ws();
      if (p_ == end_) return refused(early_end());
    }
    if (*p_ != '"') return refused(syntax("expected a key"));
    return lex_string(key) ? 1 : -1;
  }

  bool colon() {
    skip_ws();
    if (p_ == end_) return early_end();
    if (*p_ != ':') return syntax("expected :");
    ++p_;
    return true;
  }

  // Any well-formed value, kept nowhere.
  bool skip_value(int level) {
    // Used for the values of unknown keys. It still checks the syntax and the depth in full, so
    // malformed text cannot pass under an unknown key.
    Kind kind{};
    if (!start(kind)) return false;
    bool first = true;
    if (kind == Kind::Array) {
      if (!open(level)) return false;
      for (;;) {
        const int e = next_element(first);
        if (e <= 0) return e == 0;
        if (!skip_value(level + 1)) return false;
      }
    }
    if (kind == Kind::Object) {
      if (!open(level)) return false;
      for (;;) {
        const int m = next_member(first, nullptr);
        if (m <= 0) return m == 0;
        if (!colon() || !skip_value(level + 1)) return false;
      }
    }
    return lex_scalar(kind);
  }

  // Reads a value of kind T; `level` is the nesting level a container read here has.
  template <class T>
  bool read(T& v, int level) {
    Kind kind{};
    if (!start(kind)) return false;
    // A bool accepts only the literals true and false; numbers are not taken as truth values.
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::True && kind != Kind::False) return wrong_type(kind);
      v = kind == Kind::True;
      return lex_literal(v ? "true" : "false");
    } else if constexpr (std::is_unsigned_v<T>) {
      if (kind != Kind::Number) return wrong_type(kind);
      Number n;
      if (!lex_number(n)) return false;
      // Only plain non-negative integers within T's range count. 1.0, 1e2, -0 and 256 for a byte
      // are each a Data fault.
      if (n.negative || n.fraction || n.exponent || n.overflow || n.value > std::numeric_limits<T>::max()) {
        return data("number out of range");
      }
      v = static_cast<T>(n.value);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::String) return wrong_type(kind);
      return lex_string(&v);
    } else if constexpr (is_optional<T>) {
      // null clears the optional. Any other kind is read as the contained value, so a nested
      // optional can never be present yet null.
      if (kind == Kind::Null) {
        v.reset();
        return lex_literal("null");
      }
      return read(v.emplace(), level);
    } else if constexpr (is_vector<T>) {
      if (kind != Kind::Array) return wrong_type(kind);
      if (!open(level)) return false;
      bool first = true;
      for (;;) {
        const int e = next_element(first);
        if (e <= 0) return e == 0;
        make_room(v);
        if (!read(v.emplace_back(), level + 1)) return false;
      }
    } else if constexpr (is_byte_array<T>) {
      if (kind != Kind::Array) return wrong_type(kind);
      if (!open(level)) return false;
      // Sixty-four-byte arrays go to signature(), which counts every element, so a wrong length is
      // one Data fault however long the array runs.
      if constexpr (std::tuple_size_v<T> == 64) {
        return signature(v, level);
      } else {
        bool first = true;
        // Other fixed arrays take exactly their size: too few elements is a Data fault, and an
        // extra one is refused by close_array.
        for (auto& b : v) {
          const int e = next_element(first);
          if (e < 0) return false;
          if (e == 0) return data("too few elements");
          if (!read(b, level + 1)) return false;
        }
        return close_array();
      }
    } else if constexpr (is_pair<T>) {
      if (kind != Kind::Array) return wrong_type(kind);
      if (!open(level)) return false;
      bool first = true;
      int e = next_element(first);
      if (e < 0) return false;
      if (e == 0) return data("too few elements");
      if (!read(v.first, level + 1)) return false;
      e = next_element(first);
      if (e < 0) return false;
      if (e == 0) return data("too few elements");
      if (!read(v.second, level + 1)) return false;
      return close_array();
    } else if constexpr (std::is_same_v<T, ConvState>) {
      // ConvState takes a bare name, or an object whose single member holds null.
      return enumeration(
          kind, level,
          [](std::string_view name) {
            const auto* it = std::find(std::begin(conv_state_names), std::end(conv_state_names), name);
            return it == std::end(conv_state_names) ? -1 : static_cast<int>(it - std::begin(conv_state_names));
          },
          [&](int index) {
            v = static_cast<ConvState>(index);
            return true;
          },
          [&](int index, int) {
            v = static_cast<ConvState>(index);
            return null();
          });
    } else if constexpr (Enumeration<T>) {
      // A unit alternative may come bare or as {"Name":null}. An alternative with data needs the
      // object form, and a bare name for it is a Data fault.
      return enumeration(
          kind, level, [](std::string_view name) { return alt_index<T>(name); },
          [&](int index) {
            return at_alt<T>(static_cast<std::size_t>(index), [&](auto tag) {
              constexpr std::size_t i = decltype(tag)::value;
              if constexpr (UnitAlt<std::variant_alternative_t<i, decltype(T::value)>>) {
                v.value.template emplace<i>();
                return true;
              } else {
                return data("variant needs a value");
              }
            });
          },
          [&](int index, int inner) {
            return at_alt<T>(static_cast<std::size_t>(index), [&](auto tag) {
              constexpr std::size_t i = decltype(tag)::value;
              using A = std::variant_alternative_t<i, decltype(T::value)>;
              // The alternative is built afresh before its content is read, replacing whatever the
              // variant held.
              auto& a = v.value.template emplace<i>();
              if constexpr (UnitAlt<A>) {
                return null();
              } else if constexpr (NewtypeAlt<A>) {
                return read(a.*Alt<A>::inner, inner);
              } else {
                return read(a, inner);
              }
            });
          });
    } else {
      static_assert(Record<T>, "every stored value kind is read");
      // A record may be an object with named fields, or an array with its fields in schema order.
      if (kind == Kind::Object) return object(v, level);
      if (kind == Kind::Array) return array_form(v, level);
      return wrong_type(kind);
    }
  }

  // The only 64-byte value is a signature: read at any length, then held to 64.
  bool signature(ByteArray<64>& sig, int level) {
    std::size_t count = 0;
    bool first = true;
    for (;;) {
      const int e = next_element(first);
      if (e < 0) return false;
      if (e == 0) break;
      std::uint8_t b = 0;
      if (!read(b, level + 1)) return false;
      if (count < sig.size()) sig[count] = b;
      ++count;
    }
    if (count != sig.size()) return data("signature length");
    return true;
  }

  bool null() {
    Kind kind{};
    if (!start(kind)) return false;
    if (kind != Kind::Null) return wrong_type(kind);
    return lex_literal("null");
  }

  // An enumeration value: a bare variant name, or an object with exactly one member keyed by the
  // name. `bare(index)` takes a bare name; `inner(index, level)` reads the member's value.
  template <class Lookup, class Bare, class Inner>
  bool enumeration(Kind kind, int level, Lookup lookup, Bare bare, Inner inner) {
    if (kind == Kind::String) {
      if (!lex_string(&key_)) return false;
      const int index = lookup(key_);
      if (index < 0) return data("unknown variant");
      return bare(index);
    }
    if (kind != Kind::Object) return wrong_type(kind);
    if (!open(level)) return false;
    bool first = true;
    const int m = next_member(first, &key_);
    if (m < 0) return false;
    if (m == 0) return data("variant object with no member");
    const int index = lookup(key_);
    if (index < 0) return data("unknown variant");
    if (!colon() || !inner(index, level + 1)) return false;
    // Only one member is allowed: a comma here is a Data fault, and anything else but } is a
    // syntax fault.
    skip_ws();
    if (p_ == end_) return early_end();
    if (*p_ == ',') return data("variant object with more than one member");
    if (*p_ != '}') return syntax("expected , or }");
    ++p_;
    return true;
  }

  template <Record R>
  static int field_index(std::string_view key) {
    int found = -1;
    int i = 0;
    each_field<R>([&](const auto& f) {
      if (f.name == key) {
        found = i;
        return false;
      }
      ++i;
      return true;
    });
    return found;
  }

  // A field the text did not give.
  template <class T>
  bool missing(T& v, Need need, bool array_form) {
    // The field's Need decides. Required fails; Optional fails in array form and is reset in
    // object form; Default resets to the type's default; DefaultTrue sets a bool to true.
    switch (need) {
      case Need::Required: return data(array_form ? "too few elements" : "missing field");
      case Need::Optional:
        if (array_form) return data("too few elements");
        v = T{};
        return true;
      case Need::Default: v = T{}; return true;
      case Need::DefaultTrue:
        if constexpr (std::is_same_v<T, bool>) v = true;
        return true;
    }
    return data("missing field");
  }

  template <Record R>
  bool object(R& r, int level) {
    // seen is a 32-bit mask of the fields given, bit i for field i, which caps a record at 32
    // fields.
    static_assert(field_count<R> <= 32);
    if (!open(level)) return false;
    std::uint32_t seen = 0;
    // Unknown keys are skipped but remembered, so a repeat of one is still refused.
    std::set<std::string, std::less<>> unknown;  // keys the record does not have, to refuse them twice too
    bool first = true;
    for (;;) {
      const int m = next_member(first, &key_);
      if (m < 0) return false;
      if (m == 0) break;
      const int index = field_index<R>(key_);
      if (index >= 0) {
        const std::uint32_t bit = 1u << index;
        if ((seen & bit) != 0) return data("repeated key");
        seen |= bit;
        if (!colon()) return false;
        if (!at_field<R>(static_cast<std::size_t>(index),
                         [&](const auto& f) { return read(r.*f.member, level + 1); })) {
          return false;
        }
      } else {
        if (!unknown.insert(key_).second) return data("repeated key");
        if (!colon() || !skip_value(level + 1)) return false;
      }
    }
    std::size_t i = 0;
    // After the closing brace, each field not given is settled by its Need in schema order, so the
    // first field that cannot be missing decides the fault.
    return each_field<R>([&](const auto& f) {
      const bool given = (seen & (1u << i++)) != 0;
      return given || missing(r.*f.member, f.need, false);
    });
  }

  // Fields are read in schema order. Once the array closes early, ended is set, and every
  // remaining field must be settled by missing() in array form.
  template <Record R>
  bool array_form(R& r, int level) {
    if (!open(level)) return false;
    bool first = true;
    bool ended = false;
    const bool ok = each_field<R>([&](const auto& f) {
      if (!ended) {
        const int e = next_element(first);
        if (e < 0) return false;
        if (e > 0) return read(r.*f.member, level + 1);
        ended = true;
      }
      return missing(r.*f.member, f.need, true);
    });
    if (!ok) return false;
    // If the array ended early, next_element already consumed its ]. Otherwise every field was
    // read, and only ] may follow.
    return ended || close_array();
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string key_;  // the last key or variant name lexed
  RecordsError error_;
};

}  // namespace

std::string_view records_category_text(RecordsCategory category) {
  switch (category) {
    case RecordsCategory::Io: return "an I/O error";
    case RecordsCategory::EarlyEnd: return "an early end";
    case RecordsCategory::Syntax: return "a syntax error";
    case RecordsCategory::Data: return "data this build does not expect";
  }
  return "data this build does not expect";
}

// side is put in front of the message. Example: a side of "reading" with a syntax fault gives
// "reading the records met a syntax error".
StoreError records_store_error(std::string_view side, const RecordsError& error) {
  return StoreError::bad_records(fmt::format("{} the records met {}", side, records_category_text(error.category)));
}

// Writes the records' JSON into out from offset at and returns its length; out may be resized
// along the way.
Result<std::size_t, RecordsError> encode_records_at(const Records& records, SecretBytes& out, std::size_t at) {
  Sink sink(out, at);
  Writer writer(sink);
  writer.write(records);
  if (!writer.texts_ok()) {
    // Only the bytes written from `at` are wiped; sink.size() measures exactly that span.
    wipe(out.data() + at, sink.size());
    return unexpected(RecordsError{RecordsCategory::Data, "text is not UTF-8"});
  }
  return sink.size();
}

// Encodes into a temporary SecretBytes, then copies the text out into plain Bytes.
Result<Bytes, RecordsError> encode_records(const Records& records) {
  SecretBytes buffer;
  auto size = encode_records_at(records, buffer, 0);
  if (!size) return unexpected(size.error());
  return Bytes(buffer.data(), buffer.data() + *size);
}

// A failed decode wipes the partly filled records, which may already hold epoch keys or message
// texts.
Result<Records, RecordsError> decode_records(BytesView json) {
  Records records;
  Reader reader(json);
  if (!reader.read_root(records)) {
    wipe_records(records);
    return unexpected(reader.error());
  }
  return records;
}

}  // namespace tessary::store
