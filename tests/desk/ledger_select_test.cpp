// Ledger and key selection: program addresses, key pair files and the openers' refusals.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "chain/chain_client.hpp"
#include "core/base58.hpp"
#include "src/desk/ledger_select.hpp"
#include "tools/temp_dir.hpp"

namespace tessary::desk {
namespace {

// Writes a key pair file as a JSON array of the 32 seed bytes followed by the 32 public key bytes,
// and returns its path. The first seed byte comes from seed_byte.
std::string keypair_file(const std::filesystem::path& dir, const std::string& name, std::uint8_t seed_byte) {
  SecretArray<32> seed;
  seed[0] = seed_byte;
  const auto pair = crypto::payer_from_seed(seed);
  nlohmann::json bytes = nlohmann::json::array();
  for (std::size_t i = 0; i < 32; ++i) bytes.push_back(seed[i]);
  for (const auto b : pair.public_key()) bytes.push_back(b);
  std::ofstream(dir / name) << bytes.dump();
  return (dir / name).native();
}

// Uses the same seed as keypair_file, so a test can compare a loaded key with the key it expects
// without reading the file.
chain::Address public_of(std::uint8_t seed_byte) {
  SecretArray<32> seed;
  seed[0] = seed_byte;
  return crypto::payer_from_seed(seed).public_key();
}

TEST(LedgerSelect, AddressesAndPrograms) {
  const auto text = core::base58_encode(public_of(3));
  EXPECT_EQ(parse_solana_address(text), public_of(3));
  // These are refused: an empty text, a leading space (the parser does not trim), characters
  // outside the base58 alphabet, and a valid encoding of only 31 bytes.
  for (const std::string& bad : std::vector<std::string>{"", " " + text, "0OIl", core::base58_encode(Bytes(31, 1))})
    EXPECT_EQ(parse_solana_address(bad).error(), "that is not a Solana address") << bad;
  // The longest address is 44 characters; one character more never decodes to 32 bytes.
  const auto longest = core::base58_encode(Bytes(32, 0xFF));
  ASSERT_EQ(longest.size(), 44u);
  const struct {
    std::string text;
    bool parses;
  } lengths[] = {{longest, true}, {std::string(44, 'z'), false}, {"1" + longest, false}, {longest + "1", false}};
  for (const auto& c : lengths) EXPECT_EQ(parse_solana_address(c.text).has_value(), c.parses) << c.text;

  const auto post_default = parse_solana_address(chain::kDefaultPostProgram);
  // An unset or blank CORVANE_POST_PROGRAM gives the default program. Surrounding spaces are
  // trimmed, and an invalid address is refused.
  EXPECT_EQ(post_program_address(MapEnv()), post_default);
  EXPECT_EQ(post_program_address(MapEnv(MapEnv::Vars{{"CORVANE_POST_PROGRAM", "  \t"}})), post_default);
  EXPECT_EQ(post_program_address(MapEnv(MapEnv::Vars{{"CORVANE_POST_PROGRAM", " " + text + " "}})), public_of(3));
  EXPECT_EQ(post_program_address(MapEnv(MapEnv::Vars{{"CORVANE_POST_PROGRAM", "nope0"}})).error(),
            "that is not a Solana address");

  // A blank identity program is refused, not read as unset.
  const LedgerSpec rpc{LedgerSpec::Kind::Rpc, "http://127.0.0.1:9"};
  // With no variable set, the RPC identity source opens. A blank CORVANE_IDENTITY_PROGRAM is an
  // error, unlike a blank CORVANE_POST_PROGRAM.
  EXPECT_TRUE(open_identity_source(rpc, std::nullopt, MapEnv()).has_value());
  EXPECT_EQ(open_identity_source(rpc, std::nullopt, MapEnv(MapEnv::Vars{{"CORVANE_IDENTITY_PROGRAM", "  "}})).error(),
            "that is not a Solana address");
}

TEST(LedgerSelect, KeysAndOpeners) {
  test_support::TempDir dir("tessary-select");
  const auto wallet_file = keypair_file(dir.path(), "wallet.json", 1);
  const auto payer_file = keypair_file(dir.path(), "payer.json", 2);
  LaunchConfig config;
  config.profile_dir = dir.path() / "p";
  const LedgerSpec rpc{LedgerSpec::Kind::Rpc, "http://127.0.0.1:9"};

  SecretArray<32> seed;
  seed[0] = 5;
  struct Case {
    std::string name;
    MapEnv::Vars env;
    KeyRole role;
    const SecretArray<32>* seed;
    std::string want;  // the key's public key in base58, or the error
  };
  // The variable is used before the seed, and its spaces are trimmed. An empty variable counts as
  // unset, so the seed gives key 5. A blank one is not treated as unset and fails to load. The
  // error names both the role and the variable.
  const std::vector<Case> cases = {
      {"the variable wins over the seed", {{"CORVANE_PAYER_KEYPAIR", " " + payer_file + " "}}, KeyRole::FeePayer, &seed,
       core::base58_encode(public_of(2))},
      {"an empty variable counts as unset", {{"CORVANE_WALLET_KEYPAIR", ""}}, KeyRole::Wallet, &seed,
       core::base58_encode(public_of(5))},
      {"blanks name no file", {{"CORVANE_PAYER_KEYPAIR", "  "}}, KeyRole::FeePayer, &seed,
       "the fee payer keypair file named by CORVANE_PAYER_KEYPAIR could not be loaded"},
      {"a missing file", {{"CORVANE_WALLET_KEYPAIR", (dir.path() / "none.json").native()}}, KeyRole::Wallet, nullptr,
       "the wallet keypair file named by CORVANE_WALLET_KEYPAIR could not be loaded"},
  };
  for (const auto& c : cases) {
    const auto got = load_profile_key(c.role, config, c.seed, MapEnv(c.env));
    EXPECT_EQ(got ? core::base58_encode(got->public_key()) : got.error(), c.want) << c.name;
  }
  // With no seed and no variable, the error names the unset variable.
  EXPECT_EQ(read_env_keypair("CORVANE_WALLET_KEYPAIR", "wallet", MapEnv()).error(), "CORVANE_WALLET_KEYPAIR is not set");

  // An existing profile's RPC ledger refuses a fee payer that is its own wallet; creation does not judge.
  const MapEnv payer_env(MapEnv::Vars{{"CORVANE_PAYER_KEYPAIR", payer_file}});
  // The payer file holds key 2, the same as the wallet address here, so opening the existing
  // profile is refused.
  EXPECT_EQ(open_profile_ledger(rpc, public_of(2), config, public_of(2), payer_env).error(),
            "the wallet and the fee payer must be two different keys");
  EXPECT_TRUE(open_profile_ledger(rpc, public_of(1), config, public_of(1 + 0), payer_env).has_value());
  // Creating a profile ledger with the same pair opens anyway, because creation does not compare
  // the keys.
  EXPECT_TRUE(create_profile_ledger(rpc, public_of(2), config, nullptr, payer_env).has_value());

  // A file ledger reads no key and no variable.
  const LedgerSpec file{LedgerSpec::Kind::File, (dir.path() / "ledger").native()};
  // Both variables are unusable, yet the file ledger opens, so neither is read.
  const MapEnv broken(MapEnv::Vars{{"CORVANE_PAYER_KEYPAIR", "/nowhere"}, {"CORVANE_POST_PROGRAM", "bad0"}});
  const auto handle = open_profile_ledger(file, public_of(1), config, public_of(1), broken);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  // A non-null file() shows the handle is backed by the file ledger.
  EXPECT_NE(handle->file(), nullptr);
}

}  // namespace
}  // namespace tessary::desk
