/*
 * Gives the MLS tests their interop vectors: files are read from the mls folder of the shared
 * crypto vector reader, and hex strings in the JSON become Bytes.
 */
#pragma once
// Loads the interop vectors the tests check against.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "tests/crypto/vectors.hpp"

namespace tessary::mls::test {

inline nlohmann::json load_vectors(const std::string& name) { return crypto::test::read_vectors("mls/" + name); }

using crypto::test::hx;
// get_ref throws if the JSON value is not a string, so a vector field of another type stops the
// test.
inline Bytes hx(const nlohmann::json& j) { return hx(std::string_view(j.get_ref<const std::string&>())); }
// Copies a view into owned Bytes so it can be compared with EXPECT_EQ.
inline Bytes bytes_of(BytesView v) { return Bytes(v.begin(), v.end()); }

}  // namespace tessary::mls::test
