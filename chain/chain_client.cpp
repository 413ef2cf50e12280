/*
 * Resolves the post and identity program addresses, and builds clients bound to one program over a
 * new RPC transport for a URL. An environment variable overrides each built-in address. Both
 * program lookups parse through parse_program_id, so a bad address always comes back as an invalid
 * request. The ledger client pairs its ChainClient with the fee payer, while the identity client
 * turns v1 off.
 */
#include "chain/chain_client.hpp"

#include <cstdlib>

#include "chain/solana_codec.hpp"

namespace tessary::chain {
namespace {

Result<Address, LedgerError> program_from_env(std::string_view variable, std::string_view fallback) {
  const char* value = std::getenv(std::string(variable).c_str());
  // Only an unset or empty variable falls back; a set but unparsable value is an error, not the
  // default.
  if (value != nullptr && *value != '\0') return parse_program_id(value);
  return parse_program_id(fallback);
}

}  // namespace

Result<Address, LedgerError> parse_program_id(std::string_view text) {
  auto address = parse_address(text);
  // The decoder's message is kept after the prefix, so the caller sees why the text was refused.
  if (!address) return unexpected(LedgerError::invalid_request("program id: " + address.error()));
  return *address;
}

Result<Address, LedgerError> post_program() { return program_from_env(kPostProgramVariable, kDefaultPostProgram); }

Result<Address, LedgerError> identity_program() {
  return program_from_env(kIdentityProgramVariable, kDefaultIdentityProgram);
}

Result<Address, LedgerError> default_identity_program() { return parse_program_id(kDefaultIdentityProgram); }

std::shared_ptr<RpcLedger> open_rpc_ledger(const std::string& url, const Address& program, crypto::PayerKeypair payer) {
  ChainClient client;
  client.transport = new_rpc_client(url);
  client.program = program;
  return std::make_shared<RpcLedger>(std::move(client), std::move(payer));
}

std::shared_ptr<ChainClient> open_chain_identity_client(const std::string& url, const Address& program) {
  auto client = std::make_shared<ChainClient>();
  client->transport = new_rpc_client(url);
  client->program = program;
  client->v1_enabled = false;
  return client;
}

void reset_rpc_round(ChainClient& c) {
  // A client with no transport has nothing to reset, so this is a no-op rather than a null
  // dereference.
  if (c.transport) c.transport->reset_give_up();
}

void reset_rpc_round(RpcLedger& l) { reset_rpc_round(l.client); }

}  // namespace tessary::chain
