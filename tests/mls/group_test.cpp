#include <gtest/gtest.h>

#include <functional>

#include "tests/mls/group_fixture.hpp"

namespace tessary::mls {
namespace {

using test::Party;

constexpr std::uint64_t kNow = test::kNotBefore + 10;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct TwoParties {
  Party alice{1};
  Party bob{2};
  std::vector<Bytes> bob_old_messages;  // made in an epoch that is over by the time they are read
  std::optional<Bytes> snapshot_welcome;
  MemoryKeyValueStore alice_snapshot, bob_snapshot;

  void create_and_add() {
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
    auto pending = alice.g().pending_commit();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->added_key_packages().size(), 1u);
    EXPECT_EQ(pending->added_key_packages()[0].leaf_node.lifetime, kp.key_package.leaf_node.lifetime);
    EXPECT_FALSE(pending->has_path);
    EXPECT_EQ(alice.g().commit_self_update(alice.rng).error(), MlsError::CommitPending);
    ASSERT_TRUE(alice.g().merge_pending_commit());
    EXPECT_EQ(alice.g().epoch(), 1u);
    EXPECT_FALSE(alice.g().pending_commit());

    auto joined = Group::join(bob.store, GroupConfig{}, *out->welcome, alice.g().export_tree(),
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
      if (block % 3 == 1) std::reverse(order.begin(), order.end());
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

  StagedCommit stage(Party& at, const Bytes& commit) {
    auto got = at.g().process(commit, kNow);
    EXPECT_TRUE(got) << mls_error_text(got.error());
    return std::get<StagedCommit>(got->content);
  }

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

  void expect_same_epoch() {
    EXPECT_EQ(alice.g().epoch(), bob.g().epoch());
    EXPECT_EQ(alice.g().epoch_authenticator(), bob.g().epoch_authenticator());
    EXPECT_EQ(alice.g().export_tree(), bob.g().export_tree());
  }

  void compete() {
    auto a = alice.g().commit_self_update(alice.rng);
    auto b = bob.g().commit_self_update(bob.rng);
    ASSERT_TRUE(a && b);
    // Bob's last words in the epoch that is about to end.
    for (int i = 0; i < 2; ++i) bob_old_messages.push_back(*bob.g().create_message(text("late"), bob.rng));
    auto at_alice = stage(alice, b->commit);
    auto at_bob = stage(bob, a->commit);
    EXPECT_TRUE(alice.g().pending_commit());
    // The staged commit survives its text form.
    auto reread = StagedCommit::from_text(at_bob.to_text());
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, at_bob);
    EXPECT_FALSE(StagedCommit::from_text(at_bob.to_text().substr(2)));
    // Alice's commit wins on both sides; Bob's own commit is dropped.
    ASSERT_TRUE(bob.g().merge_staged_commit(*reread));
    EXPECT_FALSE(bob.g().pending_commit());
    ASSERT_TRUE(alice.g().merge_pending_commit());
    expect_same_epoch();
    // Bob's staged loser can no longer be merged anywhere.
    EXPECT_EQ(alice.g().merge_staged_commit(at_alice).error(), MlsError::WrongEpoch);
  }

  void read_past_then_discard() {
    auto got = alice.g().process(bob_old_messages[0], kNow);
    ASSERT_TRUE(got) << mls_error_text(got.error());
    EXPECT_EQ(std::get<Bytes>(got->content), text("late"));
    EXPECT_EQ(got->epoch + 1, alice.g().epoch());
    ASSERT_TRUE(alice.g().discard_past_epochs());
    EXPECT_TRUE(alice.g().past_epochs().empty());
    EXPECT_EQ(alice.g().process(bob_old_messages[1], kNow).error(), MlsError::WrongEpoch);
  }

  void snapshot() {
    // Neither side keeps a past epoch, so a save of the unchanged state rewrites the same bytes.
    ASSERT_TRUE(bob.g().discard_past_epochs());
    alice_snapshot = alice.store;
    bob_snapshot = bob.store;
  }

  void restore() {
    alice.store = alice_snapshot;
    bob.store = bob_snapshot;
    alice.reload();
    bob.reload();
    // Loading and saving again writes the same bytes.
    ASSERT_TRUE(alice.g().discard_past_epochs());
    ASSERT_TRUE(bob.g().discard_past_epochs());
    EXPECT_TRUE(alice.store == alice_snapshot);
    EXPECT_TRUE(bob.store == bob_snapshot);
    expect_same_epoch();
  }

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
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Group, ApplicationMessageOverhead) {
  TwoParties t;
  t.create_and_add();
  const Bytes plain(100, 'x');
  auto m = t.alice.g().create_message(plain, t.alice.rng);
  ASSERT_TRUE(m);
  const auto overhead = m->size() - plain.size();
  // The group id here is 16 bytes; a 32-byte one adds 16 more to the same message.
  EXPECT_LE(overhead + 16, 256u) << "overhead " << overhead;
  RecordProperty("overhead_bytes", static_cast<int>(overhead));
}

}  // namespace
}  // namespace tessary::mls
