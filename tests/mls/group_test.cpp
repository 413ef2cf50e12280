/*
 * Drives the group API end to end with two or three parties that each own a store: creation,
 * adding by Welcome, joining, message exchange with reordering, self-updates, removes, competing
 * commits, past epochs and storage snapshots. TwoParties holds the shared scenario state, and its
 * helpers must run in order, since each step assumes the epoch and pending-commit state the
 * previous one left. Negative tests feed bad input and then compare the store with a copy taken
 * beforehand, so every refusal is also checked to have written nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/mls/group_fixture.hpp"
#include "tools/map_store.hpp"

namespace tessary::mls {
namespace {

using test::Party;

// Ten units past the key packages' start, so every add and process call at this time falls inside
// their lifetime.
constexpr std::uint64_t kNow = test::kNotBefore + 10;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// State shared by the scenario steps: Alice creates the group and Bob joins at leaf 1.
struct TwoParties {
  Party alice{1};
  Party bob{2};
  std::vector<Bytes> bob_old_messages;  // made in an epoch that is over by the time they are read
  std::optional<Bytes> snapshot_welcome;
  MemoryKeyValueStore alice_snapshot, bob_snapshot;

  // bob_config lets a test give Bob a different wire format policy while Alice keeps the default
  // one.
  void create_and_add(const GroupConfig& bob_config = {}) {
    auto g = Group::create(alice.store, GroupConfig{}, alice.id, kNow, alice.rng);
    ASSERT_TRUE(g);
    alice.group = std::move(*g);
    EXPECT_EQ(alice.g().epoch(), 0u);
    EXPECT_EQ(alice.g().group_id().size(), 16u);
    EXPECT_EQ(alice.g().cipher_suite(), kSuiteXWingAes256Sha384Ed25519);

    const auto kp = bob.key_package();
    auto out = alice.g().commit_add({kp.key_package}, kNow, alice.rng);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->welcome);
    // Before the merge the commit is only pending: its added packages are visible, it carries no
    // path, and it equals what commit_add returned.
    auto pending = alice.g().pending_commit();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->added_key_packages().size(), 1u);
    EXPECT_EQ(pending->added_key_packages()[0].leaf_node.lifetime, kp.key_package.leaf_node.lifetime);
    EXPECT_FALSE(pending->has_path);
    EXPECT_EQ(pending->commit, out->commit);
    EXPECT_EQ(pending->welcome, out->welcome);
    // A second commit is refused while one is pending, so the pending one must be merged or
    // cleared first.
    EXPECT_EQ(alice.g().commit_self_update(alice.rng).error(), MlsError::CommitPending);
    ASSERT_TRUE(alice.g().merge_pending_commit());
    EXPECT_EQ(alice.g().epoch(), 1u);
    EXPECT_FALSE(alice.g().pending_commit());

    // Under the default config the Welcome carries no tree, so Bob is handed the tree Alice
    // exports after her merge.
    auto joined = Group::join(bob.store, bob_config, *out->welcome, alice.g().export_tree(),
                              bob.id.signature_private_key);
    ASSERT_TRUE(joined) << mls_error_text(joined.error());
    bob.group = std::move(*joined);
    EXPECT_EQ(bob.g().own_leaf(), 1u);
    EXPECT_EQ(bob.g().leaves(), alice.g().leaves());
    EXPECT_EQ(bob.g().leaves()[0]->credential, alice.id.credential);
    // The used package's private halves are gone: the same Welcome cannot be opened again.
    EXPECT_FALSE(load_key_package(bob.store, kp.ref));
  }

  // Sends n messages in blocks of six, delivering some blocks out of order within the tolerance.
  void exchange(Party& from, Party& to, int n) {
    int sent = 0;
    int block = 0;
    while (sent < n) {
      // The last block may be shorter: for n = 7 the blocks hold 6 and 1 messages, and for n =
      // 1000 there are 166 full blocks and one of 4.
      const int size = std::min(6, n - sent);
      std::vector<Bytes> plain, wire;
      for (int i = 0; i < size; ++i) {
        plain.push_back(text("message " + std::to_string(sent + i)));
        auto m = from.g().create_message(plain.back(), from.rng);
        ASSERT_TRUE(m);
        wire.push_back(std::move(*m));
      }
      std::vector<int> order(static_cast<std::size_t>(size));
      for (int i = 0; i < size; ++i) order[static_cast<std::size_t>(i)] = i;
      // Reversed blocks deliver indices 5, 4, 3, 2, 1, 0 for six messages.
      if (block % 3 == 1) std::reverse(order.begin(), order.end());
      // std::rotate with the middle at end() - 1 brings the last index to the front, so six
      // messages arrive as 5, 0, 1, 2, 3, 4.
      if (block % 3 == 2) std::rotate(order.begin(), order.end() - 1, order.end());
      for (const int i : order) {
        auto got = to.g().process(wire[static_cast<std::size_t>(i)], kNow);
        ASSERT_TRUE(got) << mls_error_text(got.error());
        EXPECT_EQ(std::get<Bytes>(got->content), plain[static_cast<std::size_t>(i)]);
        EXPECT_EQ(got->sender, from.g().own_leaf());
      }
      sent += size;
      ++block;
    }
  }

  // Processing a commit only stages it, and the caller decides when to merge the returned
  // StagedCommit.
  StagedCommit stage(Party& at, const Bytes& commit) {
    auto got = at.g().process(commit, kNow);
    EXPECT_TRUE(got) << mls_error_text(got.error());
    return std::get<StagedCommit>(got->content);
  }

  // A self-update commits a path with no proposals and needs no Welcome. The receiver merges the
  // staged form, and the sender merges its pending one, after which both must share epoch,
  // authenticator and tree.
  void self_update(Party& from, Party& to) {
    const auto epoch = from.g().epoch();
    auto out = from.g().commit_self_update(from.rng);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->welcome);
    EXPECT_TRUE(from.g().pending_commit()->has_path);
    auto staged = stage(to, out->commit);
    ASSERT_TRUE(staged.path_leaf());
    EXPECT_EQ(staged.committer(), from.g().own_leaf());
    EXPECT_TRUE(staged.proposals().empty());
    ASSERT_TRUE(to.g().merge_staged_commit(staged));
    ASSERT_TRUE(from.g().merge_pending_commit());
    EXPECT_EQ(to.g().epoch(), epoch + 1);
    expect_same_epoch();
  }

  // Two members in the same epoch must agree on the epoch number, the epoch authenticator and the
  // exported tree.
  void expect_same_epoch() {
    EXPECT_EQ(alice.g().epoch(), bob.g().epoch());
    EXPECT_EQ(alice.g().epoch_authenticator(), bob.g().epoch_authenticator());
    EXPECT_EQ(alice.g().export_tree(), bob.g().export_tree());
  }

  // Both sides commit in the same epoch and each processes the other's commit. Merging Alice's
  // commit on both sides makes it the one that counts.
  void compete() {
    auto a = alice.g().commit_self_update(alice.rng);
    auto b = bob.g().commit_self_update(bob.rng);
    ASSERT_TRUE(a && b);
    // Bob's last words in the epoch that is about to end.
    for (int i = 0; i < 2; ++i) bob_old_messages.push_back(*bob.g().create_message(text("late"), bob.rng));
    auto at_alice = stage(alice, b->commit);
    auto at_bob = stage(bob, a->commit);
    // Staging Bob's commit does not drop Alice's own pending one.
    EXPECT_TRUE(alice.g().pending_commit());
    // The staged commit survives its text form.
    auto reread = StagedCommit::from_text(at_bob.to_text());
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, at_bob);
    // Dropping the first two characters must make the text unreadable.
    EXPECT_FALSE(StagedCommit::from_text(at_bob.to_text().substr(2)));
    // Alice's commit wins on both sides; Bob's own commit is dropped.
    ASSERT_TRUE(bob.g().merge_staged_commit(*reread));
    // Merging a received commit clears Bob's own pending commit.
    EXPECT_FALSE(bob.g().pending_commit());
    ASSERT_TRUE(alice.g().merge_pending_commit());
    expect_same_epoch();
    // Bob's staged loser can no longer be merged anywhere.
    EXPECT_EQ(alice.g().merge_staged_commit(at_alice).error(), MlsError::WrongEpoch);
  }

  // Reads one late message from the previous epoch, then discards past epochs so that the second
  // late message can no longer be read.
  void read_past_then_discard() {
    auto got = alice.g().process(bob_old_messages[0], kNow);
    ASSERT_TRUE(got) << mls_error_text(got.error());
    EXPECT_EQ(std::get<Bytes>(got->content), text("late"));
    // The message's epoch is one below the current one, since compete advanced exactly one epoch.
    EXPECT_EQ(got->epoch + 1, alice.g().epoch());
    ASSERT_TRUE(alice.g().discard_past_epochs());
    EXPECT_TRUE(alice.g().past_epochs().empty());
    EXPECT_EQ(alice.g().process(bob_old_messages[1], kNow).error(), MlsError::WrongEpoch);
  }

  // Must follow read_past_then_discard, which has already dropped Alice's past epochs.
  void snapshot() {
    // Neither side keeps a past epoch, so a save of the unchanged state rewrites the same bytes.
    ASSERT_TRUE(bob.g().discard_past_epochs());
    // Plain copies of the stores form the snapshot, and the groups in memory are untouched.
    alice_snapshot = alice.store;
    bob_snapshot = bob.store;
  }

  void restore() {
    alice.store = alice_snapshot;
    bob.store = bob_snapshot;
    // The stores were rolled back, so the groups in memory must be reloaded to match them.
    alice.reload();
    bob.reload();
    // Loading and saving again writes the same bytes.
    ASSERT_TRUE(alice.g().discard_past_epochs());
    ASSERT_TRUE(bob.g().discard_past_epochs());
    EXPECT_TRUE(alice.store == alice_snapshot);
    EXPECT_TRUE(bob.store == bob_snapshot);
    expect_same_epoch();
  }

  // Exported secrets agree between members for equal labels and differ between labels.
  void exporter() {
    const auto a1 = alice.g().export_secret("label one", {}, 32);
    const auto b1 = bob.g().export_secret("label one", {}, 32);
    const auto a2 = alice.g().export_secret("label two", {}, 32);
    ASSERT_TRUE(a1 && b1 && a2);
    EXPECT_EQ(a1->size(), 32u);
    EXPECT_EQ(*a1, *b1);
    EXPECT_FALSE(*a1 == *a2);
  }
};

// Steps run in sequence on one TwoParties and share its state. Each is named in the trace, so a
// failure shows which step broke.
TEST(Group, TwoPartyScenario) {
  struct Step {
    const char* what;
    std::function<void(TwoParties&)> run;
  };
  const Step steps[] = {
      {"create, add with Welcome, join with the exported tree", [](TwoParties& t) { t.create_and_add(); }},
      {"both export the same secrets", [](TwoParties& t) { t.exporter(); }},
      {"1000 messages from Alice", [](TwoParties& t) { t.exchange(t.alice, t.bob, 1000); }},
      {"1000 messages from Bob", [](TwoParties& t) { t.exchange(t.bob, t.alice, 1000); }},
      {"Bob updates", [](TwoParties& t) { t.self_update(t.bob, t.alice); }},
      {"Alice updates", [](TwoParties& t) { t.self_update(t.alice, t.bob); }},
      {"Bob updates again", [](TwoParties& t) { t.self_update(t.bob, t.alice); }},
      {"messages after the updates", [](TwoParties& t) {
         t.exchange(t.alice, t.bob, 7);
         t.exchange(t.bob, t.alice, 7);
       }},
      {"competing commits, Alice's wins", [](TwoParties& t) { t.compete(); }},
      {"a past-epoch message, then none after the discard", [](TwoParties& t) { t.read_past_then_discard(); }},
      {"snapshot the storage", [](TwoParties& t) { t.snapshot(); }},
      {"carry on past the snapshot", [](TwoParties& t) {
         t.exchange(t.alice, t.bob, 3);
         t.self_update(t.alice, t.bob);
       }},
      {"restore the snapshot", [](TwoParties& t) { t.restore(); }},
      {"carry on after the restore", [](TwoParties& t) {
         t.exchange(t.bob, t.alice, 5);
         t.self_update(t.bob, t.alice);
         t.exchange(t.alice, t.bob, 5);
         t.exporter();
       }},
  };
  TwoParties t;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run(t);
    // An ASSERT inside a helper only returns from that helper, so the loop checks for fatal
    // failures itself and stops before later steps run on a broken state.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Measures how many bytes an application message adds to a 100-byte payload and records the figure
// as a test property.
TEST(Group, ApplicationMessageOverhead) {
  TwoParties t;
  t.create_and_add();
  const Bytes plain(100, 'x');
  auto m = t.alice.g().create_message(plain, t.alice.rng);
  ASSERT_TRUE(m);
  // m->size() is the encoded message length, so the difference is everything the message adds
  // around the plaintext.
  const auto overhead = m->size() - plain.size();
  // The group id here is 16 bytes; a 32-byte one adds 16 more to the same message.
  EXPECT_LE(overhead + 16, 256u) << "overhead " << overhead;
  RecordProperty("overhead_bytes", static_cast<int>(overhead));
}

// A forged plaintext commit in Bob's group from the given sender.
Bytes forged_public_commit(const Group& g, Sender sender) {
  PublicMessage pm;
  // Group id and epoch are taken from the target group, so the forgery is not refused as belonging
  // to another group or epoch.
  pm.content = FramedContent{g.group_id(), g.epoch(), sender, {}, Content{Commit{}}};
  pm.auth.signature = Bytes(64, 1);
  pm.auth.confirmation_tag = Bytes(48, 2);
  // Only member senders carry a membership tag, and a new-member commit has none.
  if (sender.sender_type == SenderType::Member) pm.membership_tag = Bytes(48, 3);
  return encode(MlsMessage{kProtocolVersionMls10, std::move(pm)});
}

// Each bad message must fail with its own error and leave Bob's store byte for byte as it was,
// after which the genuine commit must still merge.
TEST(Group, BadInputChangesNothing) {
  // Bob also takes plaintext handshakes here, so that forged senders reach the membership checks.
  GroupConfig mixed;
  mixed.wire_format_policy = WireFormatPolicy::Mixed;
  TwoParties t;
  t.create_and_add(mixed);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // Alice's commit stays pending while the bad inputs are tried, and it is merged only at the end.
  auto update = t.alice.g().commit_self_update(t.alice.rng);
  ASSERT_TRUE(update);
  Party carol(3);
  carol.group = std::move(*Group::create(carol.store, GroupConfig{}, carol.id, kNow, carol.rng));
  // Carol's commit belongs to a group of her own, so Bob sees a foreign group id.
  const auto stranger = carol.g().commit_self_update(carol.rng)->commit;

  auto flipped = update->commit;
  // Flipping one bit in the middle leaves the framing readable, so the message fails at
  // decryption.
  flipped[flipped.size() / 2] ^= 0x01;
  auto cut = update->commit;
  // Dropping the last byte makes decoding run out of input.
  cut.resize(cut.size() - 1);

  // A message from the epoch after the commit, which Bob has not reached.
  Party ahead(1);
  ahead.store = t.alice.store;
  ahead.group = std::move(*Group::load(ahead.store, t.alice.g().group_id()));
  ASSERT_TRUE(ahead.g().merge_pending_commit());
  const auto future = *ahead.g().create_message(text("too early"), ahead.rng);

  struct Case {
    const char* what;
    Bytes message;
    MlsError expected;
  };
  // Leaf 5 is beyond the two-member tree, and 0x80000000 wraps to 0 when doubled in 32 bits. Both
  // must be refused as bad senders.
  const Case cases[] = {
      {"a corrupted commit", flipped, MlsError::DecryptionFailed},
      {"a cut commit", cut, MlsError::Truncated},
      {"a commit of another group", stranger, MlsError::WrongGroup},
      {"a commit from a leaf that holds no member", forged_public_commit(t.bob.g(), {SenderType::Member, 5}),
       MlsError::BadSender},
      {"a commit from a leaf index that wraps when doubled",
       forged_public_commit(t.bob.g(), {SenderType::Member, 0x80000000u}), MlsError::BadSender},
      {"an external commit", forged_public_commit(t.bob.g(), {SenderType::NewMemberCommit, 0}), MlsError::BadSender},
      {"a message of an epoch not reached", future, MlsError::WrongEpoch},
  };
  for (const auto& c : cases) {
    // The store is copied before each case, so a refused message is shown to have written nothing.
    const MemoryKeyValueStore before = t.bob.store;
    auto got = t.bob.g().process(c.message, kNow);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what << ": " << mls_error_text(got.error());
    EXPECT_TRUE(t.bob.store == before) << c.what;
  }
  // Ciphertext-only members refuse plaintext handshakes outright.
  EXPECT_EQ(t.alice.g().process(forged_public_commit(t.alice.g(), {SenderType::Member, 1}), kNow).error(),
            MlsError::WrongWireFormat);

  // None of it used up the genuine commit's key.
  auto staged = t.stage(t.bob, update->commit);
  // Merging on both sides must still bring the two members to the same epoch.
  ASSERT_TRUE(t.bob.g().merge_staged_commit(staged));
  ASSERT_TRUE(t.alice.g().merge_pending_commit());
  t.expect_same_epoch();
}

// Flips one bit in each byte of a genuine message in turn. Every variant must be refused and none
// may change Bob's store.
TEST(Group, EveryAlteredByteOfAMessageIsRefused) {
  TwoParties t;
  t.create_and_add();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto genuine = *t.alice.g().create_message(text("hello"), t.alice.rng);
  const MemoryKeyValueStore before = t.bob.store;
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    auto altered = genuine;
    // XOR with 0x04 changes one bit per byte, touching every position of the encoding once.
    altered[i] ^= 0x04;
    EXPECT_FALSE(t.bob.g().process(altered, kNow)) << "byte " << i;
  }
  EXPECT_TRUE(t.bob.store == before);
  auto got = t.bob.g().process(genuine, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Bytes>(got->content), text("hello"));
  // A second delivery of the same message finds its key used.
  EXPECT_EQ(t.bob.g().process(genuine, kNow).error(), MlsError::GenerationConsumed);
}

// Merging or clearing without a pending commit is an error. Clearing a pending commit keeps the
// epoch, and the clearing is persisted.
TEST(Group, PendingCommitControls) {
  TwoParties t;
  t.create_and_add();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto& a = t.alice.g();
  EXPECT_EQ(a.merge_pending_commit().error(), MlsError::NoPendingCommit);
  EXPECT_EQ(a.clear_pending_commit().error(), MlsError::NoPendingCommit);
  const auto epoch = a.epoch();
  ASSERT_TRUE(a.commit_self_update(t.alice.rng));
  ASSERT_TRUE(a.clear_pending_commit());
  EXPECT_FALSE(a.pending_commit());
  EXPECT_EQ(a.epoch(), epoch);
  // Clearing is stored: a reload sees no pending commit either.
  t.alice.reload();
  EXPECT_FALSE(t.alice.g().pending_commit());
  // Messages still flow in the unchanged epoch.
  t.exchange(t.alice, t.bob, 3);
}

// The lifetime is half-open: with not_before 1000 and span L, times 999 and 1000 + L are refused,
// while 1000 and 1000 + L - 1 are accepted.
TEST(Group, AddRefusesKeyPackagesOutsideTheirLifetime) {
  Party alice(1), bob(2);
  alice.group = std::move(*Group::create(alice.store, GroupConfig{}, alice.id, kNow, alice.rng));
  const auto kp = bob.key_package().key_package;
  const MemoryKeyValueStore before = alice.store;
  for (const std::uint64_t at : {test::kNotBefore - 1, test::kNotBefore + test::kLifetime}) {
    EXPECT_EQ(alice.g().commit_add({kp}, at, alice.rng).error(), MlsError::Lifetime) << at;
    EXPECT_TRUE(alice.store == before);
  }
  for (const std::uint64_t at : {test::kNotBefore, test::kNotBefore + test::kLifetime - 1}) {
    EXPECT_TRUE(alice.g().commit_add({kp}, at, alice.rng)) << at;
    // Clearing the pending commit leaves the group ready for the next add.
    ASSERT_TRUE(alice.g().clear_pending_commit());
  }
}

TEST(Group, ReceivedAddJudgedAtTheGivenTime) {
  // A commit adding a package valid from kNotBefore fails to stage at an earlier time, and the
  // failure leaves the receiver as it was.
  TwoParties t;
  t.create_and_add();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Party carol(3);
  auto out = t.bob.g().commit_add({carol.key_package().key_package}, kNow, t.bob.rng);
  ASSERT_TRUE(out);
  const MemoryKeyValueStore before = t.alice.store;
  // At time 0 Carol's package is not yet valid, so the same commit is refused here and stages
  // successfully only at kNow.
  EXPECT_EQ(t.alice.g().process(out->commit, 0).error(), MlsError::Lifetime);
  EXPECT_TRUE(t.alice.store == before);
  auto staged = t.stage(t.alice, out->commit);
  ASSERT_EQ(staged.added_key_packages().size(), 1u);
  ASSERT_TRUE(t.alice.g().merge_staged_commit(staged));
  ASSERT_TRUE(t.bob.g().merge_pending_commit());
  t.expect_same_epoch();
  EXPECT_EQ(t.alice.g().leaves().size(), 3u);

  // Carol joins from the Welcome with the tree, and reads both others.
  auto joined = Group::join(carol.store, GroupConfig{}, *out->welcome, t.bob.g().export_tree(),
                            carol.id.signature_private_key);
  ASSERT_TRUE(joined) << mls_error_text(joined.error());
  carol.group = std::move(*joined);
  // Carol, at leaf 2, reads messages from both earlier members after her join.
  t.exchange(t.alice, carol, 2);
  t.exchange(t.bob, carol, 2);
}

// Carol is added by Alice and then removed by Bob. After merging her own removal she refuses to
// export, send or commit, and stays that way after a reload.
TEST(Group, RemovedMemberTurnsInactive) {
  TwoParties t;
  t.create_and_add();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Party carol(3);
  auto add = t.alice.g().commit_add({carol.key_package().key_package}, kNow, t.alice.rng);
  ASSERT_TRUE(add);
  ASSERT_TRUE(t.bob.g().merge_staged_commit(t.stage(t.bob, add->commit)));
  ASSERT_TRUE(t.alice.g().merge_pending_commit());
  carol.group = std::move(*Group::join(carol.store, GroupConfig{}, *add->welcome, t.alice.g().export_tree(),
                                       carol.id.signature_private_key));
  ASSERT_EQ(carol.g().own_leaf(), 2u);

  // Bob removes Carol; Alice and Carol both see who goes.
  auto rm = t.bob.g().commit_remove({2}, t.bob.rng);
  ASSERT_TRUE(rm);
  EXPECT_EQ(t.bob.g().pending_commit()->removed_leaves(), std::vector<LeafIndex>{2});
  const auto at_alice = t.stage(t.alice, rm->commit);
  // Carol stages her own removal like any member, and she is out only once she merges it.
  const auto at_carol = t.stage(carol, rm->commit);
  EXPECT_TRUE(at_alice.removes(2));
  // A remove commit carries an update path.
  ASSERT_TRUE(at_alice.path_leaf());
  ASSERT_TRUE(t.alice.g().merge_staged_commit(at_alice));
  ASSERT_TRUE(t.bob.g().merge_pending_commit());
  t.expect_same_epoch();
  EXPECT_EQ(t.alice.g().leaves().size(), 2u);
  // The two remaining members keep exchanging messages in the new epoch.
  t.exchange(t.alice, t.bob, 2);

  ASSERT_TRUE(carol.g().merge_staged_commit(at_carol));
  EXPECT_FALSE(carol.g().active());
  EXPECT_EQ(carol.g().export_secret("x", {}, 32).error(), MlsError::Inactive);
  EXPECT_EQ(carol.g().create_message(text("hi"), carol.rng).error(), MlsError::Inactive);
  EXPECT_EQ(carol.g().commit_self_update(carol.rng).error(), MlsError::Inactive);
  // Stored so: a reload is inactive too.
  carol.reload();
  EXPECT_FALSE(carol.g().active());
  // Nobody may remove the committer itself or a blank leaf.
  EXPECT_EQ(t.alice.g().commit_remove({0}, t.alice.rng).error(), MlsError::InvalidValue);
  EXPECT_EQ(t.alice.g().commit_remove({3}, t.alice.rng).error(), MlsError::InvalidValue);
}

// With ratchet_tree_extension set, the Welcome carries the tree, so Bob joins without being handed
// one and ends with a tree equal to Alice's.
TEST(Group, TreeInsideTheWelcomeWhenConfigured) {
  Party alice(1), bob(2);
  GroupConfig with_tree;
  with_tree.ratchet_tree_extension = true;
  alice.group = std::move(*Group::create(alice.store, with_tree, alice.id, kNow, alice.rng));
  auto out = alice.g().commit_add({bob.key_package().key_package}, kNow, alice.rng);
  ASSERT_TRUE(out);
  ASSERT_TRUE(alice.g().merge_pending_commit());
  auto joined = Group::join(bob.store, GroupConfig{}, *out->welcome, std::nullopt, bob.id.signature_private_key);
  ASSERT_TRUE(joined) << mls_error_text(joined.error());
  EXPECT_EQ(joined->export_tree(), alice.g().export_tree());
}

// Each refused join must leave Bob's store untouched. A join that succeeds with a last-resort
// package keeps that package, so the same Welcome can be opened again.
TEST(Group, JoinRefusesWhatItCannotTrust) {
  Party alice(1), bob(2);
  alice.group = std::move(*Group::create(alice.store, GroupConfig{}, alice.id, kNow, alice.rng));
  const auto kp = bob.key_package(/*last_resort=*/true);
  auto out = alice.g().commit_add({kp.key_package}, kNow, alice.rng);
  ASSERT_TRUE(out);
  ASSERT_TRUE(alice.g().merge_pending_commit());
  const auto tree = alice.g().export_tree();

  auto spoiled = tree;
  // Flipping a bit of the first leaf's signature spoils the tree without changing its shape.
  std::get<LeafNode>(*spoiled[0]).signature.back() ^= 1;
  struct Case {
    const char* what;
    std::optional<RatchetTree> tree;
    SecretBytes signature_key;
    MlsError expected;
  };
  // A signing key other than Bob's must be refused even though the Welcome and the tree are sound.
  const Case cases[] = {
      {"no tree given and none in the GroupInfo", std::nullopt, bob.id.signature_private_key, MlsError::NotFound},
      {"a tree whose leaf signature is spoiled", spoiled, bob.id.signature_private_key, MlsError::InvalidValue},
      {"a signature key that is not the leaf's", tree, SecretBytes(Bytes(32, 9)), MlsError::InvalidValue},
  };
  const MemoryKeyValueStore before = bob.store;
  for (const auto& c : cases) {
    auto got = Group::join(bob.store, GroupConfig{}, *out->welcome, c.tree, c.signature_key);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what;
    EXPECT_TRUE(bob.store == before) << c.what;
  }
  // A last-resort package stays after a join.
  ASSERT_TRUE(Group::join(bob.store, GroupConfig{}, *out->welcome, tree, bob.id.signature_private_key));
  EXPECT_TRUE(load_key_package(bob.store, kp.ref));
  // The kept package opens the same Welcome again, but the group already stored stays as it is.
  const MemoryKeyValueStore joined = bob.store;
  EXPECT_EQ(Group::join(bob.store, GroupConfig{}, *out->welcome, tree, bob.id.signature_private_key).error(),
            MlsError::GroupExists);
  EXPECT_TRUE(bob.store == joined);
  // Deleting the group leaves nothing of it behind.
  Group::erase(bob.store, alice.g().group_id());
  EXPECT_EQ(Group::load(bob.store, alice.g().group_id()).error(), MlsError::NotFound);
  // After erase, Bob's store matches its state before any join, so the kept key package is all
  // that remains.
  EXPECT_TRUE(bob.store == before);
}

// A padding block past the limit would make every message allocate it: refused when a group is
// made or joined, and when a damaged store holds one.
TEST(Group, PaddingPastTheLimitIsRefused) {
  Party alice(1), bob(2);
  GroupConfig over;
  over.padding_block = kMaxPaddingBlock + 1;
  EXPECT_EQ(Group::create(alice.store, over, alice.id, kNow, alice.rng).error(), MlsError::InvalidValue);

  // MapStore exposes its entries, so the stored group can be edited in place below.
  tools::MapStore store;
  GroupConfig widest;
  widest.padding_block = kMaxPaddingBlock;
  auto group = Group::create(store, widest, alice.id, kNow, alice.rng);
  ASSERT_TRUE(group);
  const auto kp = bob.key_package();
  auto added = group->commit_add({kp.key_package}, kNow, alice.rng);
  ASSERT_TRUE(added);
  ASSERT_TRUE(group->merge_pending_commit());
  EXPECT_EQ(Group::join(bob.store, over, *added->welcome, group->export_tree(), bob.id.signature_private_key).error(),
            MlsError::InvalidValue);
  // The widest allowed padding still lets a message be made.
  ASSERT_TRUE(group->create_message(text("fits"), alice.rng));

  // The stored configuration's tail: past epochs, ratchet settings, own leaf lifetime, tree flag, padding.
  const auto tail = [&](std::uint32_t padding) {
    // Each field is big-endian at the width the group stores it. The single 0 byte is the tree
    // flag, which widest leaves off.
    Bytes b;
    put_be(b, widest.past_epochs, 4);
    put_be(b, widest.ratchet.out_of_order_tolerance, 4);
    put_be(b, widest.ratchet.maximum_forward_distance, 4);
    put_be(b, widest.own_leaf_lifetime, 8);
    b.push_back(0);
    put_be(b, padding, 4);
    return b;
  };
  const Bytes stored = tail(kMaxPaddingBlock);
  const Bytes damaged = tail(kMaxPaddingBlock + 1);
  int found = 0;
  // The tail is searched for in every stored value and overwritten in place with the larger
  // padding, keeping the value's length.
  for (auto& [key, value] : store.entries) {
    const auto at = std::search(value.begin(), value.end(), stored.begin(), stored.end());
    if (at == value.end()) continue;
    std::copy(damaged.begin(), damaged.end(), at);
    ++found;
  }
  // Exactly one entry holds the configuration, so exactly one copy is damaged.
  ASSERT_EQ(found, 1);
  // Loading the damaged group is refused with the same error as creating one.
  EXPECT_EQ(Group::load(store, group->group_id()).error(), MlsError::InvalidValue);
}

}  // namespace
}  // namespace tessary::mls
