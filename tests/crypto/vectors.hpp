#pragma once
// Reads the known-answer vectors the crypto and MLS tests check against.
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace tessary::crypto::test {

// The whole of tests/vectors/<path>.
inline nlohmann::json read_vectors(const std::string& path) {
  std::ifstream in(std::string(TESSARY_VECTORS_DIR) + "/" + path);
  EXPECT_TRUE(in.good()) << path;
  return nlohmann::json::parse(in);
}

// The "vectors" array of tests/vectors/crypto/<name>.
inline nlohmann::json load_vectors(const std::string& name) { return read_vectors("crypto/" + name).at("vectors"); }

inline Bytes hx(std::string_view s) { return *from_hex(s); }
inline Bytes field(const nlohmann::json& v, const char* name) { return hx(v.at(name).get<std::string>()); }
inline std::string hex_of(BytesView b) { return to_hex(b); }

}  // namespace tessary::crypto::test
