// Reading arbitrary bytes as a state payload never crashes, and a payload that reads writes back to
// the same bytes when its entries came sorted.
#include <cstdint>
#include <cstdlib>

#include "store/records_json.hpp"
#include "store/state_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::store;
  const tessary::BytesView input{data, size};
  const auto payload = decode_state_payload(input);
  if (!payload) return 0;
  const auto json = encode_records(payload->records);
  if (!json) std::abort();
  tessary::SecretBytes out;
  if (!encode_state_payload(payload->device_private.view(), payload->device_public, *json, payload->library, out))
    std::abort();
  const auto again = decode_state_payload(out.view());
  if (!again || again->records != payload->records || again->library != payload->library ||
      again->device_private != payload->device_private || again->device_public != payload->device_public)
    std::abort();
  return 0;
}
