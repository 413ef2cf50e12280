// Launch configuration: options against the environment, the order of the errors, and the web data
// folder names.
#include <gtest/gtest.h>

#include "src/desk/launch_config.hpp"
#include "src/desk/ledger_spec.hpp"
#include "src/desk/text.hpp"

namespace tessary::desk {
namespace {

// The application's data folder; the expected profile paths below are built under it.
const std::filesystem::path kApp = "/home/u/.local/share/app.id";

struct ConfigCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> env;
  // Expected: an error text, or the fields of the configuration.
  std::string error;
  std::string profile;
  LedgerSpec ledger;
  // None when null. Not an optional text: g++ 12 at -O3 then takes `ledger` above for uninitialized.
  const char* identities;
};

TEST(LaunchConfig, OptionsAgainstTheEnvironment) {
  const LedgerSpec devnet{LedgerSpec::Kind::Rpc, default_devnet_rpc_url()};
  // As the cases show, an option overrides its variable and a later option overrides an earlier
  // one. An option takes the next argument as its value whatever that is. The ledger option and
  // the RPC URL are trimmed, including non-ASCII spaces, but CORVANE_PROFILE is kept exactly, and
  // an empty one gives an empty path, not the default. CORVANE_IDENTITIES is dropped on an RPC
  // ledger, while --identities there is an error.
  const ConfigCase cases[] = {
      {"defaults", {"tessary"}, {}, "", "/home/u/.local/share/app.id/profile", devnet, {}},
      {"blank rpc url falls back", {"t"}, {{"CORVANE_RPC_URL", " \t "}}, "", kApp / "profile", devnet, {}},
      {"rpc url trimmed", {"t"}, {{"CORVANE_RPC_URL", " http://h:1 "}}, "", kApp / "profile",
       {LedgerSpec::Kind::Rpc, "http://h:1"}, {}},
      {"ledger option trimmed, profile variable kept exactly",
       {"t", "--ledger", "\u00a0 file:/l \n"}, {{"CORVANE_PROFILE", " /p "}}, "", " /p ",
       {LedgerSpec::Kind::File, "/l"}, {}},
      {"empty profile variable counts", {"t"}, {{"CORVANE_PROFILE", ""}, {"CORVANE_LEDGER", "file:/l"}}, "", "",
       {LedgerSpec::Kind::File, "/l"}, {}},
      {"second --profile wins", {"t", "--profile", "/a", "--profile", "/b"}, {}, "", "/b", devnet, {}},
      {"an option takes the next argument whatever it is", {"t", "--profile", "--ledger", "x"}, {}, "", "--ledger",
       devnet, {}},
      {"option overrides variable", {"t", "--ledger", "file:/o"}, {{"CORVANE_LEDGER", "file:/v"}}, "", kApp / "profile",
       {LedgerSpec::Kind::File, "/o"}, {}},
      {"equals form and case are not options", {"t", "--profile=/x", "--PROFILE", "/y"}, {}, "", kApp / "profile",
       devnet, {}},
      {"identities from the variable on a file ledger", {"t"},
       {{"CORVANE_LEDGER", "file:/l"}, {"CORVANE_IDENTITIES", "/ids"}}, "", kApp / "profile",
       {LedgerSpec::Kind::File, "/l"}, "/ids"},
      {"identities option on a file ledger", {"t", "--identities", "/i2", "--ledger", "file:/l"}, {}, "",
       kApp / "profile", {LedgerSpec::Kind::File, "/l"}, "/i2"},
      {"identities variable dropped on rpc", {"t"}, {{"CORVANE_IDENTITIES", "/ids"}}, "", kApp / "profile", devnet,
       {}},
      {"identities option refused on rpc", {"t", "--identities", "/ids"}, {}, 
       "--identities is for file: ledgers; with rpc: the records are read from the chain", "", {}, {}},
      {"missing value", {"t", "--ledger", "bad", "--profile"}, {}, "--profile needs a value", "", {}, {}},
      // A missing value is reported before a bad ledger, and a bad ledger before --identities on rpc.
      {"missing value first", {"t", "--identities", "/i", "--ledger", "bogus", "--ledger"}, {},
       "--ledger needs a value", "", {}, {}},
      {"bad ledger before identities", {"t", "--identities", "/i", "--ledger", "bogus"}, {},
       "unknown ledger: this build knows file:<dir>, rpc:<url> and rpc:env", "", {}, {}},
      {"unusable rpc url", {"t"}, {{"CORVANE_RPC_URL", "ftp://x"}}, "the ledger rpc: needs an http or https address",
       "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MapEnv env(c.env);
    // args[0] is the program name, so the options start after it.
    const auto got = read_launch_config(c.args, kApp, env);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->profile_dir.native(), c.profile);
    EXPECT_EQ(got->ledger_spec, c.ledger);
    EXPECT_EQ(got->identities_dir.has_value(), c.identities != nullptr);
    if (c.identities) {
      EXPECT_EQ(got->identities_dir->native(), c.identities);
    }
    // None of these inputs chooses a key store, so every accepted configuration uses the system
    // store.
    EXPECT_EQ(got->key_store.kind(), store::KeyKeeperChoice::Kind::SystemStore);
  }
}

// "--automation" counts only where the scan skips it, so it can still name a folder or a ledger.
TEST(LaunchConfig, AutomationOnlyAsAnArgumentOfItsOwn) {
  // The scan skips args[0] and each option's value. So "--profile --profile --automation" sets
  // automation: the second --profile is the first one's value, which leaves --automation on its
  // own. A match is exact; case changes and the "=" form do not count.
  const struct {
    std::vector<std::string> args;
    bool automation;
  } cases[] = {
      {{"t", "--automation"}, true},
      {{"t", "--profile", "/p", "--automation", "--ledger", "file:/l"}, true},
      {{"--automation"}, false},
      {{"t", "--profile", "--automation"}, false},
      {{"t", "--ledger", "--automation"}, false},
      {{"t", "--identities", "--automation"}, false},
      {{"t", "--profile", "--profile", "--automation"}, true},
      {{"t", "--AUTOMATION", "--automation=1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asks_for_automation(c.args), c.automation) << ::testing::PrintToString(c.args);
  }
}

TEST(LaunchConfig, DefaultLedgerUsesTheBuildSetHost) {
  // The default URL is https, then the host set at build time by the macro, then a fixed path.
  EXPECT_EQ(default_devnet_rpc_url(), std::string("https://") + TESSARY_DEVNET_HOST + "/api/devnet-rpc");
}

TEST(LaunchConfig, ApplicationFolder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;  // empty: an error
  };
  // An absolute XDG_DATA_HOME is used as it is. An empty or relative one falls back to
  // HOME/.local/share, and a relative one with no HOME set is an error.
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data/app.id"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/app.id"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/h"}}, "/h/.local/share/app.id"},
      {{{"XDG_DATA_HOME", "rel"}}, ""},
  };
  for (const auto& c : cases) {
    const auto got = application_folder("app.id", MapEnv(c.env));
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->native(), c.want);
    }
  }
}

TEST(WebviewFolderName, NamesAndHashes) {
  // A trailing slash, "." parts and the relative form all give the same result as "/data/alice",
  // and an empty path still gets a hash part after the dash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/alice", "alice-e845a04dbaaa74a5"},
      {"/data/alice/", "alice-e845a04dbaaa74a5"},
      {"data/alice", "alice-e845a04dbaaa74a5"},
      {"data/./alice/.", "alice-e845a04dbaaa74a5"},
      {"", "-bd60acb658c79e45"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(webview_folder_name(path), want) << path;

  // Letters and digits only, at most 32, in order; no name for a root or a trailing "..".
  EXPECT_TRUE(webview_folder_name("/d/My Profile (2)!").starts_with("MyProfile2-"));
  // 20 a's, a dash and 20 b's lose the dash, leaving 40 characters. These are cut to 32: 20 a's
  // and then 12 b's.
  EXPECT_TRUE(webview_folder_name("/d/" + std::string(20, 'a') + "-" + std::string(20, 'b'))
                  .starts_with(std::string(20, 'a') + std::string(12, 'b') + "-"));
  EXPECT_TRUE(webview_folder_name("/").starts_with("-"));
  // A trailing ".." leaves the name part empty, as the root does, yet the next line shows the hash
  // still tells this path apart from "/d/alice".
  EXPECT_TRUE(webview_folder_name("/d/alice/..").starts_with("-"));
  EXPECT_NE(webview_folder_name("/d/alice/.."), webview_folder_name("/d/alice"));
  EXPECT_NE(webview_folder_name("/a/alice"), webview_folder_name("/b/alice"));
}

TEST(LedgerSpecText, ParsingAndNetworks) {
  const MapEnv env(MapEnv::Vars{{"CORVANE_RPC_URL", "  https://r.example  "}});
  const MapEnv blank(MapEnv::Vars{{"CORVANE_RPC_URL", "  "}});
  const MapEnv none;
  struct Case {
    std::string text;
    const Env* env;
    std::string want;  // "file:" / "rpc:" + location, or the error
  };
  // The prefix is case sensitive and needs its colon. The location after "file:" keeps its leading
  // space. The scheme after "rpc:" must be lowercase http or https followed by "://", though
  // nothing more is required. rpc:env reads CORVANE_RPC_URL trimmed, refuses a blank value and
  // gives its own error when the variable is unset.
  const std::vector<Case> cases = {
      {"file:", &none, "the ledger file: needs a directory"},
      {"file", &none, "unknown ledger: this build knows file:<dir>, rpc:<url> and rpc:env"},
      {"File:/x", &none, "unknown ledger: this build knows file:<dir>, rpc:<url> and rpc:env"},
      {"file: x", &none, "file: x"},
      {"rpc:", &none, "the ledger rpc: needs an http or https address"},
      {"rpc:ftp://x", &none, "the ledger rpc: needs an http or https address"},
      {"rpc:HTTP://x", &none, "the ledger rpc: needs an http or https address"},
      {"rpc:http://", &none, "rpc:http://"},
      {"rpc:https:/", &none, "the ledger rpc: needs an http or https address"},
      {"rpc:env", &none, "CORVANE_RPC_URL is not set"},
      {"rpc:env", &env, "rpc:https://r.example"},
      {"rpc:env", &blank, "the ledger rpc: needs an http or https address"},
  };
  for (const auto& c : cases) {
    const auto got = parse_ledger_spec(c.text, *c.env);
    // A success is written as its prefix and location, so a success and an error text can be
    // compared the same way.
    const std::string text =
        got ? (got->is_rpc() ? "rpc:" : "file:") + got->location : got.error();
    EXPECT_EQ(text, c.want) << c.text;
  }

  // Only the host decides the network; user information, path and query do not, as the mainnet,
  // testnet and "@" cases show. A devnet label wins over testnet in the same host and makes
  // "devnet.localhost" devnet. A host that only starts with "localhost" is unknown, and matching
  // LOCALHOST shows the comparison ignores case.
  const std::vector<std::pair<LedgerSpec, std::string>> networks = {
      {{LedgerSpec::Kind::File, "/x"}, "file"},
      {{LedgerSpec::Kind::Rpc, default_devnet_rpc_url()}, "devnet"},
      {{LedgerSpec::Kind::Rpc, "http://127.0.0.1:8899"}, "localnet"},
      {{LedgerSpec::Kind::Rpc, "http://LOCALHOST/"}, "localnet"},
      {{LedgerSpec::Kind::Rpc, "http://localhost.example"}, "unknown"},
      {{LedgerSpec::Kind::Rpc, "http://devnet.localhost:4000"}, "devnet"},
      {{LedgerSpec::Kind::Rpc, "https://api.mainnet.x/devnet"}, "mainnet"},
      {{LedgerSpec::Kind::Rpc, "https://testnet.devnet.x"}, "devnet"},
      {{LedgerSpec::Kind::Rpc, "https://api.testnet.x?devnet"}, "testnet"},
      // User information is not the host.
      {{LedgerSpec::Kind::Rpc, "https://devnet@mainnet.host"}, "mainnet"},
      {{LedgerSpec::Kind::Rpc, "https://devnet:pw@h.example:1/"}, "unknown"},
  };
  for (const auto& [spec, want] : networks) EXPECT_EQ(network_name(spec), want) << spec.location;
}

TEST(Text, WhiteSpaceAndUtf8) {
  // Unicode spaces count as white space in trim_space and is_blank: no-break, ideographic,
  // paragraph separator and next line.
  EXPECT_EQ(trim_space("\u3000\u00a0 a b\u2029\t"), "a b");
  EXPECT_TRUE(is_blank(" \t\r\n\u00a0\u3000\u0085"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  // The invalid byte becomes U+FFFD and the bytes around it are kept.
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\uFFFDz");
}

}  // namespace
}  // namespace tessary::desk
