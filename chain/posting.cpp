/*
 * Builds, sends and confirms post transactions through the chain client's RPC transport. rpc_post
 * compiles the instructions, fetches a blockhash and encodes a legacy message when it fits its
 * limit, else a v1 message if the client allows v1. It signs the message with the payer and passes
 * the bytes to send_and_confirm. send_and_confirm sends once, then polls signature_status until
 * the transaction is finalized, fails on chain or times out, re-sending at the resend interval.
 * rpc_post_room repeats the same size choice offline to find the largest data length that fits.
 */
#include "chain/posting.hpp"

#include <fmt/format.h>

#include "chain/chain_reads.hpp"
#include "chain/solana_codec.hpp"

namespace tessary::chain {
namespace {

using nlohmann::json;

// Rounds up, so an interval of 1.2 ms sleeps 2 ms and a sub-millisecond interval never becomes a
// zero sleep.
std::chrono::milliseconds as_sleep(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// The first of four fixed addresses that is neither the payer nor the program.
Address dummy_tag(const Address& payer, const Address& program) {
  // The tag used only for sizing; it is picked to differ from both the payer and the program.
  for (std::uint8_t b = 0; b < 3; ++b) {
    Address a;
    a.fill(b);
    if (a != payer && a != program) return a;
  }
  Address a;
  a.fill(3);
  return a;
}

}  // namespace

Result<Address, LedgerError> latest_blockhash(ChainClient& c) {
  // Confirmed commitment gives a more recent blockhash than finalized would.
  auto result = c.transport->call("getLatestBlockhash", json::array({json::object({{"commitment", "confirmed"}})}));
  if (!result) return unexpected(rpc_error_to_ledger_error(result.error()));
  const json* text = json_at(*result, "/value/blockhash");
  if (text == nullptr || !text->is_string()) return unexpected(ledger_malformed("getLatestBlockhash has no blockhash"));
  auto blockhash = parse_address(text->get_ref<const std::string&>());
  if (!blockhash) return unexpected(ledger_malformed("blockhash: " + blockhash.error()));
  return *blockhash;
}

Result<json, RpcError> send_transaction(ChainClient& c, BytesView transaction) {
  // Preflight runs at confirmed and is not skipped, so a transaction that would fail comes back as
  // an RPC error at send time.
  const json params = json::array(
      {base64_encode(transaction),
       json::object({{"encoding", "base64"}, {"preflightCommitment", "confirmed"}, {"skipPreflight", false}})});
  return c.transport->call("sendTransaction", params);
}

Result<std::optional<SignatureStatus>, LedgerError> signature_status(ChainClient& c, const Signature& signature,
                                                                    bool search_history) {
  // Asks about one signature; the node answers with a list holding one status or null per
  // signature asked.
  const json params = json::array({json::array({signature_text(signature)}),
                                   json::object({{"searchTransactionHistory", search_history}})});
  auto result = c.transport->call("getSignatureStatuses", params);
  if (!result) return unexpected(rpc_error_to_ledger_error(result.error()));
  const json* value = json_at(*result, "/value");
  if (value == nullptr || !value->is_array()) return unexpected(ledger_malformed("getSignatureStatuses has no value list"));
  if (value->empty()) return unexpected(ledger_malformed("getSignatureStatuses value list is empty"));
  const json& first = (*value)[0];
  // Null means the node has no status for the signature yet, which is not an error.
  if (first.is_null()) return std::optional<SignatureStatus>{};
  if (!first.is_object()) return unexpected(ledger_malformed("status has no slot"));
  const auto slot = first.find("slot");
  const auto slot_value = slot == first.end() ? std::nullopt : json_u64(*slot);
  if (!slot_value) return unexpected(ledger_malformed("status has no slot"));
  const auto confirmation = first.find("confirmationStatus");
  if (confirmation == first.end() || !confirmation->is_string()) {
    return unexpected(ledger_malformed("status has no confirmationStatus"));
  }
  SignatureStatus status;
  status.slot = *slot_value;
  // Any other status, such as confirmed, counts as not finalized.
  status.finalized = *confirmation == "finalized";
  if (const auto err = first.find("err"); err != first.end() && !err->is_null()) status.err = *err;
  return std::optional{std::move(status)};
}

Result<PostReceipt, LedgerError> send_and_confirm(ChainClient& c, BytesView transaction, const Signature& expected) {
  const std::string expected_text = signature_text(expected);
  auto sent = send_transaction(c, transaction);
  if (!sent) {
    const auto& e = sent.error();
    // A JSON-RPC error at send means the node refused the transaction, so it did not land; other
    // failures keep their usual mapping.
    if (e.kind == RpcError::Kind::Rpc) {
      return unexpected(LedgerError::not_landed(fmt::format("rejected by the node ({}): {}", e.code, e.message)));
    }
    return unexpected(rpc_error_to_ledger_error(e));
  }
  // The node must echo the payer's signature; any other reply is not for this transaction.
  if (!sent->is_string() || sent->get_ref<const std::string&>() != expected_text) {
    return unexpected(ledger_malformed("sendTransaction returned a different signature"));
  }

  // Each round polls, stops on a chain failure, finality or timeout, then sleeps and may re-send.
  const auto start = c.clock->monotonic();
  auto last_send = start;
  for (;;) {
    auto status = signature_status(c, expected, false);
    if (!status) return unexpected(status.error());
    if (*status) {
      const SignatureStatus& s = **status;
      if (s.err) return unexpected(LedgerError::not_landed("failed on chain: " + s.err->dump()));
      if (s.finalized) return PostReceipt{expected, s.slot};
    }
    // On timeout the transaction can still finalize later, so the caller must check the chain
    // before posting again.
    if (c.clock->monotonic() - start >= c.confirm_timeout) {
      return unexpected(LedgerError::not_landed("not finalized in time; it may still land, so read before sending again"));
    }
    c.sleeper->sleep(as_sleep(c.poll_interval));
    const auto now = c.clock->monotonic();
    // Re-sends once resend_interval of monotonic time has passed since the last send, so with
    // polls shorter than that interval several polls pass between sends.
    if (now - last_send >= c.resend_interval) {
      // The answer does not matter; a failed re-send must not stop the status polls.
      if (!send_transaction(c, transaction)) c.transport->reset_give_up();
      last_send = now;
    }
  }
}

Result<PostReceipt, LedgerError> rpc_post(ChainClient& c, const crypto::PayerKeypair& payer,
                                          const std::vector<PostInstruction>& instructions) {
  auto message = compile_post_message(payer.public_key(), c.program, instructions);
  if (!message) return unexpected(message.error());
  auto blockhash = latest_blockhash(c);
  if (!blockhash) return unexpected(blockhash.error());
  // The header's last field is n - 1 and must fit one byte: 256 accounts give 255 and pass, while
  // 257 are refused.
  const std::size_t n = message->account_keys.size();
  if (n - 1 > 255) return unexpected(LedgerError::invalid_request("too many accounts"));
  const MessageHeader header{1, 0, static_cast<std::uint8_t>(n - 1)};
  auto legacy = encode_legacy_message(*message, header, *blockhash);
  if (!legacy) return unexpected(legacy.error());

  // The transaction is a count byte, the 64-byte signature and the message, which is why the
  // legacy size reported below adds 65.
  if (legacy->size() <= kLegacyMessageLimit) {
    const Signature sig = payer.sign(*legacy);
    Bytes tx{1};
    append(tx, sig);
    append(tx, *legacy);
    return send_and_confirm(c, tx, sig);
  }
  // v1 is tried only when the legacy message is too long and the client enables it.
  if (c.v1_enabled) {
    auto v1 = encode_v1_message(*message, *blockhash);
    if (!v1) return unexpected(v1.error());
    if (v1->size() <= kV1MessageLimit) {
      const Signature sig = payer.sign(*v1);
      return send_and_confirm(c, encode_v1_transaction(*v1, sig), sig);
    }
    // Adding 64 for the signature gives the size of the whole v1 transaction.
    return unexpected(LedgerError::invalid_request(fmt::format("post of {} bytes does not fit in a v1 transaction (limit {})",
                                                               v1->size() + 64, kV1TransactionLimit)));
  }
  return unexpected(LedgerError::invalid_request(
      fmt::format("post of {} bytes does not fit in a legacy transaction (limit {}) and v1 is not enabled",
                  legacy->size() + 65, kLegacyTransactionLimit)));
}

std::uint64_t rpc_post_room(const ChainClient& c, const Address& payer) {
  const Address tag = dummy_tag(payer, c.program);
  // Only sizes are compared, so no blockhash is fetched.
  const Address blockhash{};
  // Mirrors rpc_post's choice: legacy when its message fits, else v1 when enabled.
  const auto fits = [&](std::uint64_t length) {
    const auto message = compile_post_message(payer, c.program, {PostInstruction{{tag}, Bytes(length, 0)}});
    if (!message) return false;
    const std::size_t n = message->account_keys.size();
    if (n - 1 <= 255) {
      const auto legacy = encode_legacy_message(*message, {1, 0, static_cast<std::uint8_t>(n - 1)}, blockhash);
      if (legacy && legacy->size() <= kLegacyMessageLimit) return true;
    }
    if (!c.v1_enabled) return false;
    const auto v1 = encode_v1_message(*message, blockhash);
    return v1 && v1->size() <= kV1MessageLimit;
  };
  // Binary search: lo is the largest length taken to fit and hi the smallest known not to fit, and
  // the search stops when they are adjacent. If lengths up to 900 fit, it ends with lo 900 and hi
  // 901. This relies on a longer post never fitting where a shorter one does not.
  std::uint64_t lo = 0;
  std::uint64_t hi = kV1TransactionLimit;
  while (hi - lo >= 2) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo;
}

}  // namespace tessary::chain
