// Parsing arbitrary bytes as a transaction never crashes; whatever parses has its signed bytes
// inside the input, and a legacy transaction written back from its parts parses to the same parts.
#include <cstdint>
#include <cstdlib>

#include "chain/solana_codec.hpp"

using namespace tessary;
using namespace tessary::chain;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView bytes(data, size);
  const auto tx = parse_transaction(bytes);
  const auto message = signed_message_bytes(bytes);
  if (tx.has_value() != message.has_value()) std::abort();
  if (!tx) return 0;
  if (message->data() < bytes.data() || message->data() + message->size() > bytes.data() + bytes.size()) std::abort();
  if (tx->version != TransactionVersion::Legacy) return 0;

  const CompiledMessage parts{tx->account_keys, tx->header, tx->instructions};
  const auto encoded = encode_legacy_message(parts, tx->header, tx->recent_blockhash);
  if (!encoded) return 0;
  const auto again = encode_legacy_transaction({tx->first_signature}, *encoded);
  if (!again) std::abort();
  const auto reparsed = parse_transaction(*again);
  if (!reparsed || reparsed->account_keys != tx->account_keys || reparsed->header != tx->header ||
      reparsed->instructions != tx->instructions || reparsed->recent_blockhash != tx->recent_blockhash ||
      reparsed->first_signature != tx->first_signature) {
    std::abort();
  }
  return 0;
}
