/*
 * Reads single chain objects through the client's transport, always asking for finalized
 * commitment. Any JSON that is missing or of the wrong shape becomes a malformed LedgerError
 * rather than a throw, and transport failures go through rpc_error_to_ledger_error.
 * read_transaction walks a getTransaction answer through several checks: slot, meta and err,
 * base64 decoding, parsing, and the signature check. It then widens the account list with any
 * loaded addresses and keeps the instructions of c.program that name the tag.
 * rpc_fetch_transaction builds on it, asking for a signature status only when no transaction came
 * back.
 */
#include "chain/chain_reads.hpp"

#include <limits>

#include "chain/posting.hpp"
#include "chain/solana_codec.hpp"
#include "crypto/ed25519.hpp"

namespace tessary::chain {
namespace {

using nlohmann::json;

// An integer that fits a signed 64-bit value.
std::optional<std::int64_t> as_i64(const json& v) {
  // An unsigned value above the int64 maximum, such as 2^63, is refused instead of being cast to a
  // negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Static keys, then the loaded writable addresses, then the loaded read-only ones.
Status<LedgerError> append_loaded(std::vector<Address>& accounts, const json& meta) {
  // A missing or non-object loadedAddresses adds nothing and is not an error.
  const auto loaded = meta.find("loadedAddresses");
  if (loaded == meta.end() || !loaded->is_object()) return {};
  // Instruction account indexes run past the static keys into this combined list, so the writable
  // addresses must come before the read-only ones.
  for (const char* name : {"writable", "readonly"}) {
    const auto list = loaded->find(name);
    if (list == loaded->end() || list->is_null()) continue;
    if (!list->is_array()) return unexpected(ledger_malformed("loadedAddresses is not a list"));
    for (const auto& item : *list) {
      if (!item.is_string()) return unexpected(ledger_malformed("loaded address is not a string"));
      auto address = parse_address(item.get_ref<const std::string&>());
      if (!address) return unexpected(ledger_malformed("loaded address: " + address.error()));
      accounts.push_back(*address);
    }
  }
  return {};
}

}  // namespace

LedgerError ledger_malformed(std::string text) { return LedgerError::malformed(std::move(text)); }

std::optional<std::uint64_t> json_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Signed integers pass only when non-negative, so -1 gives none rather than wrapping to 2^64-1.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const nlohmann::json* json_at(const nlohmann::json& doc, const char* pointer) {
  try {
    // Building a pointer from bad syntax throws; the catch turns that, and any lookup failure,
    // into null.
    const json::json_pointer p(pointer);
    if (!doc.contains(p)) return nullptr;
    return &doc.at(p);
  } catch (const json::exception&) {
    return nullptr;
  }
}

Result<std::uint64_t, LedgerError> rpc_current_slot(ChainClient& c) {
  auto result = c.transport->call("getSlot", json::array({json::object({{"commitment", "finalized"}})}));
  if (!result) return unexpected(rpc_error_to_ledger_error(result.error()));
  const auto slot = json_u64(*result);
  if (!slot) return unexpected(ledger_malformed("getSlot is not an integer"));
  return *slot;
}

Result<std::optional<std::int64_t>, LedgerError> rpc_block_time(ChainClient& c, std::uint64_t slot) {
  auto result = c.transport->call("getBlockTime", json::array({slot}));
  if (!result) return unexpected(rpc_error_to_ledger_error(result.error()));
  // A null answer means the node has no time for that slot, which is reported as none rather than
  // as an error.
  if (result->is_null()) return std::optional<std::int64_t>{};
  const auto t = as_i64(*result);
  if (!t) return unexpected(ledger_malformed("getBlockTime is not an integer"));
  return std::optional<std::int64_t>{*t};
}

Result<std::optional<std::vector<LedgerPost>>, LedgerError> read_transaction(ChainClient& c, const Address& tag,
                                                                             const Signature& signature,
                                                                             std::optional<std::uint64_t> expected_slot) {
  using Posts = std::optional<std::vector<LedgerPost>>;
  const json params = json::array(
      {signature_text(signature),
       json::object({{"commitment", "finalized"}, {"encoding", "base64"}, {"maxSupportedTransactionVersion", 1}})});
  auto result = c.transport->call("getTransaction", params);
  if (!result) return unexpected(rpc_error_to_ledger_error(result.error()));
  const json& tx = *result;
  // A null answer means no finalized transaction for the signature, which is not an error.
  if (tx.is_null()) return Posts{};
  if (!tx.is_object()) return unexpected(ledger_malformed("transaction has no slot"));

  const auto slot_it = tx.find("slot");
  const auto slot_value = slot_it == tx.end() ? std::nullopt : json_u64(*slot_it);
  if (!slot_value) return unexpected(ledger_malformed("transaction has no slot"));
  const std::uint64_t slot = *slot_value;
  // The expected slot comes from an earlier listing, so a differing slot means the node's answers
  // disagree.
  if (expected_slot && slot != *expected_slot) {
    return unexpected(ledger_malformed("transaction slot differs from the signature list"));
  }

  const auto meta = tx.find("meta");
  if (meta == tx.end() || !meta->is_object()) return unexpected(ledger_malformed("transaction has no meta"));
  const auto err = meta->find("err");
  // A missing err field is malformed, while a present null means success; the two are not treated
  // alike.
  if (err == meta->end()) return unexpected(ledger_malformed("meta has no err field"));
  // A transaction that failed on chain carries no posts.
  if (!err->is_null()) return Posts{std::vector<LedgerPost>{}};

  std::optional<std::int64_t> block_time;
  // An absent or null blockTime leaves the posts without a time, but a non-integer value refuses
  // the whole transaction.
  if (const auto bt = tx.find("blockTime"); bt != tx.end() && !bt->is_null()) {
    block_time = as_i64(*bt);
    if (!block_time) return unexpected(ledger_malformed("blockTime is not an integer"));
  }

  // The transaction field must be a pair of the encoded text and the word base64.
  const json* encoded = json_at(tx, "/transaction/0");
  if (encoded == nullptr || !encoded->is_string()) return unexpected(ledger_malformed("transaction is not a base64 pair"));
  const json* encoding = json_at(tx, "/transaction/1");
  if (encoding == nullptr || *encoding != "base64") return unexpected(ledger_malformed("transaction is not base64"));
  const auto bytes = base64_decode(encoded->get_ref<const std::string&>());
  if (!bytes) return unexpected(ledger_malformed("transaction is not valid base64"));

  auto parsed = parse_transaction(*bytes);
  if (!parsed) return unexpected(ledger_malformed("transaction: " + parsed.error()));
  // This check ensures the node answered the transaction that was asked for.
  if (parsed->first_signature != signature) {
    return unexpected(ledger_malformed("transaction signature differs from the one asked for"));
  }
  auto message = signed_message_bytes(*bytes);
  if (!message) return unexpected(ledger_malformed("transaction: " + message.error()));
  // Account 0 is the fee payer; with no keys there is nothing to verify against, so the
  // transaction is refused.
  if (parsed->account_keys.empty() ||
      !crypto::ed25519_verify(parsed->account_keys[0], *message, parsed->first_signature)) {
    return unexpected(ledger_malformed("the first signature does not verify under the fee payer"));
  }

  std::vector<Address> accounts = parsed->account_keys;
  if (auto loaded = append_loaded(accounts, *meta); !loaded) return unexpected(loaded.error());
  if (accounts.empty()) return unexpected(ledger_malformed("transaction has no accounts"));

  std::vector<LedgerPost> posts;
  for (std::size_t i = 0; i < parsed->instructions.size(); ++i) {
    const auto& ix = parsed->instructions[i];
    // The program index is checked before it is used, because it may point past both the static
    // and the loaded keys.
    if (ix.program_index >= accounts.size()) {
      return unexpected(ledger_malformed("instruction names a missing program account"));
    }
    if (accounts[ix.program_index] != c.program) continue;
    bool names_tag = false;
    for (const auto index : ix.accounts) {
      if (index >= accounts.size()) return unexpected(ledger_malformed("instruction names a missing account"));
      // The loop keeps bounds-checking every index even after a match, so a bad index anywhere
      // refuses the transaction.
      names_tag = names_tag || accounts[index] == tag;
    }
    if (!names_tag) continue;
    // Pos holds the instruction number in 16 bits; index 65535 fits, but 65536 would wrap to 0.
    if (i > 0xFFFF) return unexpected(ledger_malformed("transaction has too many instructions"));
    LedgerPost post;
    post.pos = Pos{slot, signature, static_cast<std::uint16_t>(i)};
    post.signer = accounts[0];
    post.data = ix.data;
    post.block_time = block_time;
    posts.push_back(std::move(post));
  }
  // A found transaction with nothing at the tag still answers a list, which is empty rather than
  // none.
  return Posts{std::move(posts)};
}

Result<FetchResult, LedgerError> rpc_fetch_transaction(ChainClient& c, const Address& tag, const Signature& signature) {
  auto posts = read_transaction(c, tag, signature, std::nullopt);
  if (!posts) return unexpected(posts.error());
  if (*posts) return FetchResult::found(std::move(**posts));
  // This is reached only when no finalized transaction came back. A status then marks the
  // signature as pending, and no status marks it as unknown.
  auto status = signature_status(c, signature, true);
  if (!status) return unexpected(status.error());
  return *status ? FetchResult::pending() : FetchResult::unknown();
}

}  // namespace tessary::chain
