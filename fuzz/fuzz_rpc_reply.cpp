// Judging an arbitrary reply body never crashes, and an accepted reply only ever answers the
// request id it was judged against.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = tessary::chain::parse_rpc_reply(body, 1);
  if (reply || reply.error().kind != tessary::chain::RpcError::Kind::Malformed) {
    const auto doc = tessary::chain::parse_json_reply(body);
    if (!doc || !doc->is_object()) std::abort();
    const auto id = doc->find("id");
    if (id == doc->end() || *id != 1) std::abort();
    if (tessary::chain::parse_rpc_reply(body, 2).has_value()) std::abort();
  }
  return 0;
}
