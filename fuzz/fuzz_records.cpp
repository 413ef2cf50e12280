// Reading arbitrary bytes never crashes, and whatever reads writes back to text that reads to the
// same value and writes to the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "store/records_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::store;
  const auto records = decode_records({data, size});
  if (!records) return 0;
  const auto text = encode_records(*records);
  if (!text) std::abort();
  const auto again = decode_records(*text);
  if (!again || *again != *records) std::abort();
  const auto text_again = encode_records(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
