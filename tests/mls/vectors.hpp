#pragma once
// Loads the interop vectors the tests check against.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace tessary::mls::test {

inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(TESSARY_VECTORS_DIR) + "/mls/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

inline Bytes hx(const nlohmann::json& j) { return *from_hex(j.get<std::string>()); }
inline Bytes hx(std::string_view s) { return *from_hex(s); }
inline Bytes bytes_of(BytesView v) { return Bytes(v.begin(), v.end()); }

}  // namespace tessary::mls::test
