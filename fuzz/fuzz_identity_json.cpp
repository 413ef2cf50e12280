// Reading arbitrary text as an identity record never crashes, and a record that reads writes JSON
// that reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = tessary::chain::decode_identity_record(text);
  if (!record) return 0;
  const auto again = tessary::chain::decode_identity_record(tessary::chain::encode_identity_record(*record));
  if (!again || *again != *record) std::abort();
  return 0;
}
