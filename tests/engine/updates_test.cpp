// Key updates (when one is due, committing one) and closure notices between two conversations of
// the same two devices.
#include <algorithm>

#include <gtest/gtest.h>

#include "engine/requests.hpp"
#include "engine/sending.hpp"
#include "engine/updates.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine::testing {
namespace {

class KeyUpdates : public EpochTest {
 protected:
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wall_millis() / 1000); }
};

TEST_F(KeyUpdates, DueAfterFiftyMessagesADayOrWhenAskedFor) {
  struct Case {
    const char* name;
    std::uint32_t sent;
    std::int64_t age;  // seconds since the last update; negative: the clock was set back
    bool needs;
    bool inviting;
    bool due;
    bool request = false;
  };
  const Case cases[] = {
      {"49 messages", 49, 10, false, false, false},
      {"50 messages", 50, 10, false, false, true},
      {"86399 s", 0, 86399, false, false, false},
      {"86400 s", 0, 86400, false, false, true},
      {"clock set back", 0, -100000, false, false, false},
      {"asked for", 0, 10, true, false, true},
      {"inviting, even when asked for", 60, 90000, true, true, false},
      {"a request, even when asked for", 60, 90000, true, false, false, true},
  };
  for (const auto& c : cases) {
    auto& r = conv_of(*alice);
    r.sent_since_update = c.sent;
    r.last_update = static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) - c.age);
    r.needs_update = c.needs;
    r.pending_invite.reset();
    if (c.inviting) r.pending_invite = store::InviteRec{Bytes{1}, {}};
    r.state = c.request ? store::ConvState::Request : store::ConvState::Active;
    const auto due = key_update_due(*alice, conv);
    ASSERT_TRUE(due) << c.name;
    EXPECT_EQ(*due, c.due) << c.name;
  }
}

TEST_F(KeyUpdates, OneCommitAtATime) {
  conv_of(*alice).needs_update = true;
  ASSERT_TRUE(commit_key_update(*alice, conv));
  EXPECT_FALSE(conv_of(*alice).needs_update);
  EXPECT_EQ(alice->records().outbox.size(), 1u);
  EXPECT_EQ(conv_of(*alice).own_posts.size(), 1u);
  // Pending: not due, and a second commit is refused and changes nothing.
  conv_of(*alice).needs_update = true;
  EXPECT_EQ(key_update_due(*alice, conv), false);
  const auto before = alice->records();
  const auto again = commit_key_update(*alice, conv);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EngineError::refused("a commit of this device is already pending"));
  EXPECT_EQ(alice->records(), before);
  EXPECT_EQ(commit_key_update(*alice, Bytes{1, 2}).error(), EngineError::not_found("conversation"));
}

// A second conversation of the same two devices that replaces the fixture's one.
class Closures : public EpochTest {
 protected:
  Closures() {
    const auto now = static_cast<std::uint64_t>(clock.wall_millis() / 1000);
    fresh = make_conversation(*alice, *bob, now, setup_rng);
    old = conv;
  }
  // Bob's closure list in the fresh conversation, read by Alice.
  void bob_closes(std::vector<std::pair<Bytes, std::uint64_t>> entries, std::uint64_t slot) {
    conv = fresh;
    auto id = queue_message(*bob, fresh, encode_closure_content(entries), "", entries);
    ASSERT_TRUE(id);
    post(bob, bob->records().outbox.back().data, slot);
    bob->records().outbox.pop_back();
    fake.set_slot(slot + 10);
    ASSERT_TRUE(pass(alice));
    conv = old;
  }
  store::ConvRec& in(Engine& e, const Bytes& id) {
    return *std::find_if(e.records().conversations.begin(), e.records().conversations.end(),
                         [&](const store::ConvRec& c) { return c.id == id; });
  }
  const store::MsgRec& notice() {
    const auto& ms = alice->records().messages;
    return *std::find_if(ms.begin(), ms.end(), [&](const store::MsgRec& m) { return m.conv == fresh && m.closes; });
  }
  Bytes fresh;
  Bytes old;
};

TEST_F(Closures, NoticeFromThePeersDeviceClosesTheOldConversationOnly) {
  // Alice's outgoing messages of the old conversation: the peer was last heard in epoch 5 and closes
  // at epoch 6, so only what Alice wrote after epoch 6 went unread.
  in(*alice, old).heard_epoch = 5;
  // The last one never reached the ledger: it is not sent rather than not read.
  for (const auto& [epoch, posted] : {std::pair{6, true}, std::pair{7, true}, std::pair{7, false}}) {
    store::MsgRec m;
    m.conv = old;
    m.outgoing = true;
    m.epoch = static_cast<std::uint64_t>(epoch);
    if (posted) m.pos = store::Pos{m.epoch, {}, 0};
    alice->records().messages.push_back(m);
  }
  bob_closes({{old, 6}}, 50);
  ASSERT_TRUE(notice().closer);
  EXPECT_TRUE(notice().verified);

  // The same notice as if another device of Bob's had sent it closes nothing.
  const auto closer = *notice().closer;
  std::find_if(alice->records().messages.begin(), alice->records().messages.end(), [&](const store::MsgRec& m) {
    return m.conv == fresh && m.closes;
  })->closer = filled(0x77);
  EXPECT_EQ(settle_closures(*alice, fresh), (ClosureSettle{false, false}));
  EXPECT_FALSE(in(*alice, old).retired);

  std::find_if(alice->records().messages.begin(), alice->records().messages.end(), [&](const store::MsgRec& m) {
    return m.conv == fresh && m.closes;
  })->closer = closer;
  EXPECT_EQ(settle_closures(*alice, fresh), (ClosureSettle{false, true}));
  EXPECT_TRUE(in(*alice, old).retired);
  EXPECT_TRUE(in(*alice, old).closed_by_peer);
  EXPECT_FALSE(in(*alice, fresh).retired);
  EXPECT_EQ(notice().closed, 1u);
  EXPECT_FALSE(notice().closed_here);
  std::vector<bool> not_read;
  for (const auto& m : alice->records().messages) {
    if (m.conv == old && m.outgoing) not_read.push_back(m.not_read);
  }
  EXPECT_EQ(not_read, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(load_group(alice->storage(), old).error(), EngineError::not_found("the group's state"));
  // Applied again at the next sync, the closed conversation is skipped.
  EXPECT_EQ(settle_closures(*alice, fresh), (ClosureSettle{false, false}));
}

TEST_F(Closures, EmptyListClosesTheConversationThatCarriesIt) {
  bob_closes({}, 50);
  EXPECT_EQ(settle_closures(*alice, fresh), (ClosureSettle{true, true}));
  EXPECT_TRUE(in(*alice, fresh).retired);
  EXPECT_TRUE(notice().closed_here);
}

TEST_F(Closures, NoticesOfAPeerNotVerifiedCloseNothing) {
  bob_closes({{old, 1}}, 50);
  ASSERT_TRUE(notice().closer);
  in(*alice, fresh).peer_verified = false;
  EXPECT_EQ(settle_closures(*alice, fresh), (ClosureSettle{false, false}));
  EXPECT_FALSE(in(*alice, old).retired);
  EXPECT_EQ(notice().closed, 0u);
  // Verified again, the same notice closes it.
  in(*alice, fresh).peer_verified = true;
  EXPECT_EQ(settle_closures(*alice, fresh), (ClosureSettle{false, true}));
  EXPECT_TRUE(in(*alice, old).retired);
}

// A later notice that closes only another conversation does not reopen the carrier.
TEST_F(Closures, CarrierClosedByAnEarlierNoticeStaysClosedHere) {
  bob_closes({}, 50);
  bob_closes({{old, 1}}, 60);
  EXPECT_EQ(settle_closures(*alice, fresh), (ClosureSettle{true, true}));
  EXPECT_TRUE(in(*alice, fresh).retired);
  EXPECT_TRUE(in(*alice, old).retired);
}

// Alice's group with Bob's device and, last in leaf order, a second device of Bob's wallet whose key
// matches its credential: with more than one other member no device speaks for the peer.
TEST_F(Closures, NoPeerDeviceInAGroupOfThree) {
  EXPECT_EQ(find_peer_device(alice->storage(), in(*alice, old)), std::optional<Bytes32>(bob->device_key()));

  mls::MemoryKeyValueStore elsewhere;
  const auto package = [&](const mls::MemberIdentity& id) { return package_for(id, elsewhere).key_package; };
  const SecretBytes second_seed(Bytes(32, 0x44));
  mls::MemberIdentity second;
  second.credential =
      core::make_credential(bob->wallet(), *crypto::ed25519_public_from_seed(second_seed)).credential;
  second.signature_private_key = second_seed;
  second.capabilities = core::leaf_capabilities();

  auto group = mls::Group::create(alice->storage(), core::group_create_config(), member_identity(*alice), now(),
                                  setup_rng);
  ASSERT_TRUE(group);
  auto added = group->commit_add({package(member_identity(*bob)), package(second)}, now(), setup_rng);
  ASSERT_TRUE(added);
  ASSERT_TRUE(group->merge_pending_commit());
  EXPECT_EQ(find_peer_device(alice->storage(), conversation_record(*group, bob->wallet(), bob->device_key())),
            std::nullopt);
}

TEST_F(Closures, NoticeDeletesARequestOfThePeerAndSkipsAnotherPeersConversation) {
  const Bytes request = make_conversation(*bob, *alice, now(), setup_rng, store::ConvState::Request);
  store::MsgRec waiting;
  waiting.conv = request;
  waiting.sender = bob->wallet();
  waiting.text = "in the request";
  alice->records().messages.push_back(waiting);
  in(*alice, old).peer = filled(0xC3);

  bob_closes({{request, 1}, {old, 1}}, 50);
  EXPECT_EQ(settle_closures(*alice, fresh), (ClosureSettle{false, true}));
  const auto& r = alice->records();
  EXPECT_TRUE(std::none_of(r.conversations.begin(), r.conversations.end(),
                           [&](const store::ConvRec& c) { return c.id == request; }));
  EXPECT_TRUE(std::none_of(r.messages.begin(), r.messages.end(), [&](const store::MsgRec& m) { return m.conv == request; }));
  EXPECT_FALSE(in(*alice, old).retired);
  EXPECT_EQ(notice().closed, 1u);
}

class Requeue : public Closures {
 protected:
  Requeue() { in(*alice, fresh).replaces = {{old, 1}}; }
  std::vector<const store::MsgRec*> closures() {
    std::vector<const store::MsgRec*> out;
    for (const auto& m : alice->records().messages) {
      if (m.conv == fresh && m.outgoing && m.closes) out.push_back(&m);
    }
    return out;
  }
  void lose_it() {
    for (auto& m : alice->records().messages) {
      if (m.conv == fresh && m.closes) m.not_sent = true;
    }
  }
};

TEST_F(Requeue, AClosureIsSentAtMostFourTimes) {
  int sendings = 0;
  for (int round = 0; round < 6; ++round) {
    RequeueGate gate;
    const auto outbox_before = alice->records().outbox.size();
    ASSERT_TRUE(requeue_closure(*alice, fresh, summary, gate));
    if (alice->records().outbox.size() > outbox_before) ++sendings;
    ASSERT_EQ(closures().size(), 1u);
    lose_it();
  }
  EXPECT_EQ(sendings, 4);
  EXPECT_EQ(in(*alice, fresh).closure_requeues, 3u);
  EXPECT_TRUE(summary.faults.empty());
}

TEST_F(Requeue, FailedAttemptLeavesTheRecordsAsTheyWereAndIsNotRepeated) {
  RequeueGate first;
  ASSERT_TRUE(requeue_closure(*alice, fresh, summary, first));
  lose_it();
  const auto before = alice->records();
  // The group is gone: queueing fails after the old closure was taken out.
  mls::Group::erase(alice->storage(), fresh);
  RequeueGate gate;
  ASSERT_TRUE(requeue_closure(*alice, fresh, summary, gate));
  EXPECT_EQ(alice->records(), before);
  ASSERT_EQ(summary.faults.size(), 1u);
  EXPECT_EQ(summary.faults[0].conversation, fresh);
  ASSERT_TRUE(requeue_closure(*alice, fresh, summary, gate));
  EXPECT_EQ(summary.faults.size(), 1u);
}

}  // namespace
}  // namespace tessary::engine::testing
