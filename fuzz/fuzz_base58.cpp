// Decoding arbitrary text never crashes, and whatever decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base58.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = tessary::core::base58_decode(text);
  if (bytes) {
    const auto again = tessary::core::base58_decode(tessary::core::base58_encode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  return 0;
}
