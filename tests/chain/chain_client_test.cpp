/*
 * Tests how chain clients are opened: the defaults an RPC ledger and an identity client receive,
 * the post room each one reports, and that every opening gets its own transport. It also covers
 * how program ids are parsed and how they are taken from environment variables, with a fallback to
 * the defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "chain/chain_client.hpp"
#include "chain/posting.hpp"
#include "tests/chain/chain_fixture.hpp"

namespace tessary::chain {
namespace {

using namespace testing;

TEST(ChainClientOpening, PostLedgerAndIdentitySourceSettings) {
  const auto ledger = open_rpc_ledger("http://127.0.0.1:9/", filled(0x70), keypair(0x21));
  EXPECT_EQ(ledger->client.program, filled(0x70));
  EXPECT_TRUE(ledger->client.v1_enabled);
  EXPECT_EQ(ledger->client.page_limit, 1000u);
  EXPECT_EQ(ledger->client.max_listed, 1'000'000u);
  EXPECT_EQ(ledger->client.confirm_timeout, std::chrono::seconds(90));
  EXPECT_EQ(ledger->client.poll_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(ledger->client.resend_interval, std::chrono::seconds(4));
  EXPECT_EQ(ledger->payer.public_key(), keypair(0x21).public_key());
  // With v1 enabled the ledger reports a post room of 3881; the end-to-end tests show that 3882
  // bytes of data are refused.
  EXPECT_EQ(LedgerHandle(ledger).post_room(), 3881u);

  const auto identity = open_chain_identity_client("http://127.0.0.1:9/", filled(0x90));
  EXPECT_EQ(identity->program, filled(0x90));
  EXPECT_FALSE(identity->v1_enabled);
  // The identity client has v1 disabled, so its room for the same payer is smaller.
  EXPECT_EQ(rpc_post_room(*identity, keypair(0x21).public_key()), 1029u);

  // Each opening has its own transport.
  const auto other = open_rpc_ledger("http://127.0.0.1:9/", filled(0x70), keypair(0x21));
  EXPECT_NE(other->client.transport.get(), ledger->client.transport.get());
}

TEST(ChainClientOpening, ProgramAddresses) {
  EXPECT_TRUE(default_identity_program());
  // "0" lies outside the base58 alphabet, while "1111" decodes to only four zero bytes.
  EXPECT_EQ(parse_program_id("0").error(), LedgerError::invalid_request("program id: not base58"));
  EXPECT_EQ(parse_program_id("1111").error(), LedgerError::invalid_request("program id: not 32 bytes"));

  ::setenv("CORVANE_POST_PROGRAM", address_text(filled(0x70)).c_str(), 1);
  EXPECT_EQ(post_program(), filled(0x70));
  ::setenv("CORVANE_POST_PROGRAM", "", 1);
  EXPECT_EQ(post_program(), parse_program_id(kDefaultPostProgram));
  ::setenv("CORVANE_IDENTITY_PROGRAM", "not an address", 1);
  EXPECT_EQ(identity_program().error(), LedgerError::invalid_request("program id: not base58"));
  ::unsetenv("CORVANE_POST_PROGRAM");
  ::unsetenv("CORVANE_IDENTITY_PROGRAM");
  EXPECT_EQ(identity_program(), default_identity_program());
}

}  // namespace
}  // namespace tessary::chain
