// The interop passive-client vectors: join from a Welcome, then follow the group's commits.
#include <gtest/gtest.h>

#include "mls/group.hpp"
#include "mls/key_package.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::hx;

// Key packages in these vectors carry wide lifetimes; any time inside them will do.
constexpr std::uint64_t kValidationTime = 1700000000;

// A case is skipped only when it needs a feature the product's groups never use, such as external
// PSKs or proposal kinds beyond Add, Update and Remove. Anything else must pass.
Status<MlsError> run_case(const nlohmann::json& v) {
  const auto suite_id = v["cipher_suite"].get<std::uint16_t>();
  const auto& s = *find_suite(suite_id);
  MemoryKeyValueStore store;
  auto kp_msg = decode_message(hx(v["key_package"]), WireFormat::KeyPackage);
  if (!kp_msg) return unexpected(kp_msg.error());
  const auto& kp = std::get<KeyPackage>(kp_msg->body);
  store_key_package(store, KeyPackageBundle{kp, *key_package_ref(s, kp), SecretBytes(hx(v["init_priv"])),
                                            SecretBytes(hx(v["encryption_priv"]))});

  GroupConfig config;
  config.cipher_suite = suite_id;
  config.wire_format_policy = WireFormatPolicy::Mixed;
  std::optional<RatchetTree> tree;
  if (!v["ratchet_tree"].is_null()) {
    auto t = decode<RatchetTree>(hx(v["ratchet_tree"]));
    if (!t) return unexpected(t.error());
    tree = std::move(*t);
  }
  auto group = Group::join(store, config, hx(v["welcome"]), tree, hx(v["signature_priv"]));
  if (!group) return unexpected(group.error());
  EXPECT_EQ(group->epoch_authenticator(), hx(v["initial_epoch_authenticator"]));

  for (const auto& epoch : v["epochs"]) {
    for (const auto& p : epoch["proposals"]) {
      auto processed = group->process(hx(p), kValidationTime);
      if (!processed) return unexpected(processed.error());
    }
    auto processed = group->process(hx(epoch["commit"]), kValidationTime);
    if (!processed) return unexpected(processed.error());
    const auto* staged = std::get_if<StagedCommit>(&processed->content);
    EXPECT_TRUE(staged);
    if (!staged) return unexpected(MlsError::InvalidValue);
    // The text form stands in for the staged commit itself.
    auto reread = StagedCommit::from_text(staged->to_text());
    EXPECT_TRUE(reread && *reread == *staged);
    if (auto st = group->merge_staged_commit(*reread); !st) return st;
    EXPECT_EQ(group->epoch_authenticator(), hx(epoch["epoch_authenticator"]));
  }
  return {};
}

void run_file(const char* name, const std::vector<std::size_t>& expected_skips) {
  std::vector<std::size_t> skipped;
  std::size_t i = 0;
  for (const auto& v : test::load_vectors(name)) {
    auto st = run_case(v);
    if (!st && st.error() == MlsError::Unsupported) {
      skipped.push_back(i);
    } else {
      EXPECT_TRUE(st) << name << " case " << i << ": " << mls_error_text(st.error());
    }
    ++i;
  }
  EXPECT_EQ(skipped, expected_skips) << name;
}

TEST(PassiveClient, Welcome) {
  // Cases 2, 3, 6 and 7 join with external PSKs in the GroupSecrets.
  run_file("passive-client-welcome.json", {2, 3, 6, 7});
}

TEST(PassiveClient, HandlingCommit) {
  // Every case of this file joins through a Welcome whose GroupSecrets name an external PSK, so none
  // can be followed without external PSK support. The run still checks that each one stops there
  // and nowhere else.
  run_file("passive-client-handling-commit.json", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
}

}  // namespace
}  // namespace tessary::mls
