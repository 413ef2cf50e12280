/*
 * Parses JSON text into a Value tree with a recursive-descent Parser that moves one byte cursor
 * through the input. document parses a single value and allows only white space after it. value
 * looks at the first byte and hands off to object, array, string, number or a literal, and
 * containers call back into value with a depth count. Numbers are checked against the JSON grammar
 * and kept as text, which as_uint converts later. Every error message carries the byte offset
 * where parsing stopped.
 */
#include "chain/identity_json.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tessary::chain::identity_json {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value, std::string> document() {
    skip_space();
    Value v;
    if (auto ok = value(v, 0); !ok) return unexpected(ok.error());
    skip_space();
    // Anything after the value fails, so `1 2` stops with "trailing characters at byte 2".
    if (at_ != s_.size()) return unexpected(fail("trailing characters"));
    return v;
  }

 private:
  // at_ is the cursor position at the moment of failure, so each message points at the offending
  // byte.
  std::string fail(std::string_view what) const { return fmt::format("{} at byte {}", what, at_); }

  // Skips only the four JSON white-space bytes. Any other byte, such as a form feed, is taken as
  // the start of a value and fails there.
  void skip_space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  bool eat(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // substr clamps at the end of input, so a short tail such as `tru` fails to match and leaves the
  // cursor where it was.
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  Status<std::string> value(Value& out, int depth) {
    if (at_ >= s_.size()) return unexpected(fail("unexpected end of input"));
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      // The outermost container is checked at depth 0 and parsed at depth 1. So 128 nested arrays
      // or objects parse, and a 129th fails here.
      if (depth >= kMaxDepth) return unexpected(fail("nested too deeply"));
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      out.type = Value::Type::String;
      return string(out.text);
    }
    // A number must start with `-` or a digit. A leading `+` or `.` matches no literal and fails
    // as "expected a value".
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    if (literal("true")) {
      out.type = Value::Type::Bool;
      out.boolean = true;
      return {};
    }
    if (literal("false")) {
      out.type = Value::Type::Bool;
      return {};
    }
    if (literal("null")) {
      out.type = Value::Type::Null;
      return {};
    }
    return unexpected(fail("expected a value"));
  }

  // `[]` returns at once. After each element there must be `]` or `,`, so in `[1,]` the trailing
  // comma leads value to `]`, which fails as "expected a value".
  Status<std::string> array(Value& out, int depth) {
    out.type = Value::Type::Array;
    ++at_;
    skip_space();
    if (eat(']')) return {};
    for (;;) {
      skip_space();
      out.items.emplace_back();
      if (auto ok = value(out.items.back(), depth); !ok) return ok;
      skip_space();
      if (eat(']')) return {};
      if (!eat(',')) return unexpected(fail("expected `,` or `]`"));
    }
  }

  Status<std::string> object(Value& out, int depth) {
    out.type = Value::Type::Object;
    ++at_;
    skip_space();
    if (eat('}')) return {};
    for (;;) {
      skip_space();
      if (at_ >= s_.size() || s_[at_] != '"') return unexpected(fail("expected a key"));
      std::string key;
      if (auto ok = string(key); !ok) return ok;
      // Each new key is compared with every earlier key of the same object, so a repeated key
      // fails here with its name.
      for (const auto& m : out.members) {
        if (m.key == key) return unexpected(fail(fmt::format("duplicate field `{}`", key)));
      }
      skip_space();
      if (!eat(':')) return unexpected(fail("expected `:`"));
      skip_space();
      // The member is appended before its value is parsed so the value is built in place. On
      // failure the error is returned with the object only partly filled.
      out.members.push_back(Member{std::move(key), Value{}});
      if (auto ok = value(out.members.back().value, depth); !ok) return ok;
      skip_space();
      if (eat('}')) return {};
      if (!eat(',')) return unexpected(fail("expected `,` or `}`"));
    }
  }

  // Follows the JSON number grammar. A leading 0 may not be followed by more integer digits, so
  // `01` stops after the 0 and the caller then fails on the `1`. A `.` or an exponent must be
  // followed by at least one digit.
  Status<std::string> number(Value& out) {
    const std::size_t start = at_;
    eat('-');
    if (eat('0')) {
    } else if (at_ < s_.size() && s_[at_] >= '1' && s_[at_] <= '9') {
      digits();
    } else {
      return unexpected(fail("invalid number"));
    }
    if (eat('.')) {
      if (digits() == 0) return unexpected(fail("invalid number"));
    }
    if (eat('e') || eat('E')) {
      // The exponent sign is optional, and at most one `+` or `-` is taken.
      if (!eat('+')) eat('-');
      if (digits() == 0) return unexpected(fail("invalid number"));
    }
    out.type = Value::Type::Number;
    out.text.assign(s_.substr(start, at_ - start));
    return {};
  }

  std::size_t digits() {
    const std::size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ - start;
  }

  // Writes a code point as 1 to 4 UTF-8 bytes; for example 0xE9 becomes C3 A9. The largest value
  // string can pass is 0x10FFFF.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits of either case. at_ never exceeds s_.size(), so the subtraction
  // cannot wrap.
  std::optional<std::uint32_t> hex4() {
    if (s_.size() - at_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }

  Status<std::string> string(std::string& out) {
    ++at_;
    for (;;) {
      if (at_ >= s_.size()) return unexpected(fail("unterminated string"));
      const char c = s_[at_++];
      if (c == '"') return {};
      // Raw bytes below 0x20 must be escaped in JSON, so they are refused here. Bytes 0x80 and
      // above are copied unchanged, with no UTF-8 check.
      if (static_cast<unsigned char>(c) < 0x20) return unexpected(fail("control character in a string"));
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) return unexpected(fail("unterminated string"));
      switch (s_[at_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return unexpected(fail("invalid escape"));
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            if (!literal("\\u")) return unexpected(fail("lone surrogate"));
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return unexpected(fail("lone surrogate"));
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            // A low surrogate without a high one before it is refused.
            return unexpected(fail("lone surrogate"));
          }
          put_utf8(out, *cp);
          break;
        }
        default: return unexpected(fail("invalid escape"));
      }
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

Result<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

// from_chars into an unsigned type rejects a leading `-`, and the `end != last` test rejects any
// fraction or exponent, so only plain digit literals pass. Literals beyond 64 bits fail as out of
// range. With max 255, `300` gives none and `255` gives 255.
std::optional<std::uint64_t> as_uint(const Value& v, std::uint64_t max) {
  if (v.type != Value::Type::Number) return std::nullopt;
  std::uint64_t n = 0;
  const auto* first = v.text.data();
  const auto* last = first + v.text.size();
  const auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc{} || end != last || n > max) return std::nullopt;
  return n;
}

std::string_view type_name(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "a boolean";
    case Value::Type::Number: return "a number";
    case Value::Type::String: return "a string";
    case Value::Type::Array: return "an array";
    case Value::Type::Object: return "an object";
  }
  // Reached only when t holds a value outside the listed enumerators.
  return "a value";
}

}  // namespace tessary::chain::identity_json
