// Judging commit candidates. The acceptability rule is shown on staged commits read from their text
// form, since the MLS layer will not make some of them (a commit that removes its own committer).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "core/device.hpp"
#include "engine/candidates.hpp"
#include "mls/codec.hpp"
#include "tests/engine/epoch_fixture.hpp"
#include "tools/filled.hpp"

namespace tessary::engine {

using tools::filled;
namespace {

// Packs the wallet into the first 32 bytes of the identity and the device into the next 32, the
// same pairing the credential carries, so that it can name the committer of a staged commit.
CredentialIdentity identity_of(const ByteArray<32>& wallet, const ByteArray<32>& device) {
  CredentialIdentity id{};
  std::copy(wallet.begin(), wallet.end(), id.begin());
  std::copy(device.begin(), device.end(), id.begin() + 32);
  return id;
}

// The leaf's signature key is the device bytes unless `key` is given; passing a different key
// makes the credential and the key disagree, which some cases below rely on.
mls::LeafNode leaf_of(const ByteArray<32>& wallet, const ByteArray<32>& device, std::optional<ByteArray<32>> key = {}) {
  mls::LeafNode leaf;
  leaf.credential = core::make_credential(wallet, device).credential;
  const auto k = key.value_or(device);
  leaf.signature_key = Bytes(k.begin(), k.end());
  return leaf;
}

// Wraps such a leaf in a key package and offers it as an Add proposal.
mls::Proposal add_of(const ByteArray<32>& wallet, const ByteArray<32>& device, std::optional<ByteArray<32>> key = {}) {
  mls::KeyPackage kp;
  kp.leaf_node = leaf_of(wallet, device, key);
  return mls::Add{kp};
}

// The staged commit's text form, written field by field as the MLS layer keeps it.
mls::StagedCommit staged(const std::vector<mls::Proposal>& proposals, std::optional<mls::LeafNode> path_leaf,
                         std::uint32_t committer = 1) {
  // The path is set only when a leaf is given, so commits without a path carry proposals alone.
  mls::Commit commit;
  if (path_leaf) commit.path = mls::UpdatePath{*path_leaf, {}};
  mls::AuthenticatedContent ac;
  ac.wire_format = mls::WireFormat::PrivateMessage;
  ac.content.group_id = Bytes(16, 9);
  ac.content.epoch = 4;
  ac.content.sender = mls::Sender{mls::SenderType::Member, committer};
  ac.content.content = commit;
  ac.auth.signature = Bytes(64, 1);
  ac.auth.confirmation_tag = Bytes(48, 2);
  // The writer lays out a version byte of 1, the group id, epoch 4 (matching the content's epoch),
  // the committer's leaf index, the authenticated content, the proposal count, each proposal
  // followed by the committer as its proposer, and a trailing u64.
  mls::Writer w;
  w.u8(1);
  w.opaque(ac.content.group_id);
  w.u64(4);
  w.u32(committer);
  mls::tls_write(w, ac);
  w.u32(static_cast<std::uint32_t>(proposals.size()));
  for (const auto& p : proposals) {
    mls::tls_write(w, p);
    w.u32(committer);
  }
  w.u64(1500);
  // Reading the hex text back gives the same path the MLS layer uses for staged commits it stored
  // itself.
  auto read = mls::StagedCommit::from_text(to_hex(w.bytes()));
  EXPECT_TRUE(read) << "staged text";
  return *read;
}

// Leaf 0 holds the own wallet and leaf 1 the peer's, and the commit comes from the peer's old
// device at leaf 1. A commit passes only if, after it applies, each of the two wallets has at most
// one device and no other wallet is present. For example, Remove{1} plus an Add of peer_new leaves
// one peer device and is accepted, while the same Add without the Remove leaves two and is
// refused.
TEST(CommitAcceptable, AtMostOneDeviceOfEachWalletAndNoOtherWallet) {
  const auto own = filled(0xA1);
  const auto peer = filled(0xB2);
  const auto stranger = filled(0xC3);
  const auto peer_old = filled(0x11);
  const auto peer_new = filled(0x12);
  const WalletPair wallets{own, peer};
  const std::vector<std::pair<std::uint32_t, ByteArray<32>>> members{{0, own}, {1, peer}};
  const auto committer = identity_of(peer, peer_old);

  struct Case {
    const char* name;
    std::vector<mls::Proposal> proposals;
    std::optional<mls::LeafNode> path;
    bool acceptable;
  };
  const Case cases[] = {
      {"key update", {}, leaf_of(peer, peer_old), true},
      {"second peer device beside the first", {add_of(peer, peer_new)}, leaf_of(peer, peer_old), false},
      {"peer device replaced", {mls::Remove{1}, add_of(peer, peer_new)}, leaf_of(peer, peer_old), true},
      {"device of a third wallet", {mls::Remove{1}, add_of(stranger, peer_new)}, leaf_of(peer, peer_old), false},
      {"added key is not the credential's device", {mls::Remove{1}, add_of(peer, peer_new, filled(0x13))}, std::nullopt,
       false},
      {"update proposal", {mls::Update{leaf_of(peer, peer_old)}}, std::nullopt, false},
      {"path leaf of another device", {}, leaf_of(peer, peer_new), false},
      {"path leaf key differs from its credential", {}, leaf_of(peer, peer_old, filled(0x14)), false},
      {"second own device", {add_of(own, filled(0x22))}, leaf_of(peer, peer_old), false},
  };
  for (const auto& c : cases) {
    // Every case is staged with the default committer, leaf 1.
    EXPECT_EQ(commit_acceptable(staged(c.proposals, c.path), committer, wallets, members), c.acceptable) << c.name;
  }
  // A member of a third wallet already in the group is refused whatever the commit does.
  EXPECT_FALSE(commit_acceptable(staged({}, std::nullopt), committer, wallets, {{0, own}, {1, peer}, {2, stranger}}));
}

// Bob's key update at slot 60, judged on Alice's side against what his identity record says of
// the device that made it.
class CommitterDevice : public testing::EpochTest {
 protected:
  // The states of Bob's identity record that the verdict depends on: a current entry, no file,
  // revoked at slot 60, active only from slot 61, or text that does not parse.
  enum class Record { Active, Absent, RevokedAtTheSlot, ActiveOnlyLater, Unreadable };

  // An absent record deletes the file; an unreadable one writes plain text. Otherwise it writes
  // one entry for Bob's device key, active from slot 1, or from 61 for ActiveOnlyLater, and
  // revoked at 60 only for RevokedAtTheSlot (0 otherwise).
  void write_bobs_record(Record r) {
    const auto path = chain::record_path(dir.path() / "identities", bob->wallet());
    if (r == Record::Absent) {
      std::filesystem::remove(path);
      return;
    }
    std::string text = "not a record";
    if (r != Record::Unreadable) {
      const std::uint64_t active = r == Record::ActiveOnlyLater ? 61 : 1;
      const std::uint64_t revoked = r == Record::RevokedAtTheSlot ? 60 : 0;
      text = chain::encode_identity_record(chain::IdentityRecord{
          bob->wallet(), chain::IdentityKind::Person, {chain::DeviceEntry{bob->device_key(), active, active, revoked, 0}}});
    }
    test_support::write_raw(path, Bytes(text.begin(), text.end()));
  }
};

// The commit is judged at slot 60 with the current slot at 400. A verified peer needs a record
// that shows the device active at slot 60, so an absent record, a revocation at 60 or activation
// at 61 makes it Invalid. An unverified peer is refused only for a revocation. An unreadable
// record is an Identity error on both sides rather than a verdict.
TEST_F(CommitterDevice, VerifiedConversationsNeedAnActiveDeviceOthersRefuseOnlyARevokedOne) {
  const auto data = key_update_post(bob);
  fake.set_slot(400);
  enum class Verdict { Valid, Invalid, IdentityError };
  struct Case {
    bool verified;
    Record record;
    Verdict verdict;
  };
  const Case cases[] = {
      {true, Record::Active, Verdict::Valid},
      {true, Record::Absent, Verdict::Invalid},
      {true, Record::RevokedAtTheSlot, Verdict::Invalid},
      {true, Record::ActiveOnlyLater, Verdict::Invalid},
      {true, Record::Unreadable, Verdict::IdentityError},
      {false, Record::Active, Verdict::Valid},
      {false, Record::Absent, Verdict::Valid},
      {false, Record::RevokedAtTheSlot, Verdict::Invalid},
      {false, Record::ActiveOnlyLater, Verdict::Valid},
      {false, Record::Unreadable, Verdict::IdentityError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "verified " << c.verified << ", record " << static_cast<int>(c.record));
    // Judging stages the commit in the group, so every case starts from the saved group.
    ASSERT_TRUE(reload_state(*alice));
    write_bobs_record(c.record);
    auto& conversation = conv_of(*alice);
    conversation.peer_verified = c.verified;
    auto ctx = make_context(*alice);
    auto group = load_group(alice->storage(), conv);
    ASSERT_TRUE(ctx && group);
    const WalletPair wallets{alice->wallet(), bob->wallet()};
    // The empty list stands for the unknown chunk slots noted so far, and 400 is the current slot.
    auto status = handle_commit_candidate(*ctx, *group, conversation, wallets, 60, data, {}, 400);
    if (c.verdict == Verdict::IdentityError) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), EngineError::Kind::Identity);
      continue;
    }
    ASSERT_TRUE(status) << to_string(status.error());
    // Valid and Invalid are checked separately, so a status that is neither, such as Unresolved,
    // fails both cases.
    EXPECT_EQ(std::holds_alternative<store::CandStatus::Valid>(status->value), c.verdict == Verdict::Valid);
    EXPECT_EQ(std::holds_alternative<store::CandStatus::Invalid>(status->value), c.verdict == Verdict::Invalid);
  }
}

}  // namespace
}  // namespace tessary::engine
