#pragma once
// A small strict JSON reader for identity records: repeated keys refused, integers kept as their
// text so they are taken exactly, depth limited to 128, and well-formed numbers of any size accepted
// (they matter only where a field reads them).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tessary::chain::identity_json {

struct Member;

struct Value {
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a number's literal text, or a string's decoded contents
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

inline constexpr int kMaxDepth = 128;

// The whole text must be one value, with white space around it only.
Result<Value, std::string> parse(std::string_view text);

// A non-negative integer literal that fits `max`; none otherwise.
std::optional<std::uint64_t> as_uint(const Value& v, std::uint64_t max);

std::string_view type_name(Value::Type t);

}  // namespace tessary::chain::identity_json
