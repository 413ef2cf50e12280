/*
 * Tests how the engine sets conversations aside and settles requests, working directly on a
 * profile's records and storage. Retiring keeps a conversation and its posted messages but drops
 * its queued posts, renewal marks and epoch secrets; deleting removes the conversation, its
 * messages, each outbox entry it queued and its stored group. Accepting a request makes it active
 * and clears the marks on the conversations it renews; declining deletes it and marks them
 * declined. Refused calls are checked to leave the records exactly as they were.
 */
#include <gtest/gtest.h>

#include "engine/requests.hpp"
#include "tests/engine/conversation_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::ConversationTest;
using testing::filled;

// A queued message post: its purpose carries message `id`, and it names no conversation, so only
// that id ties it to one.
store::OutboxRec message_entry(std::uint64_t id, const Bytes32& tag) {
  store::OutboxRec e;
  e.purpose.value = store::OutboxPurpose::Message{id};
  e.tag = tag;
  e.data = Bytes{1, 2, 3};
  return e;
}

// An outbox entry of any purpose; `conv` is the conversation it belongs to, or none, as for a key
// package.
store::OutboxRec entry_of(store::OutboxPurpose purpose, const Bytes32& tag, std::optional<Bytes> conv) {
  store::OutboxRec e;
  e.purpose = std::move(purpose);
  e.tag = tag;
  e.data = Bytes{4, 5};
  e.conv = std::move(conv);
  return e;
}

// An outgoing, verified message of `conv`; without `pos` it counts as still queued, with one as
// posted.
store::MsgRec outgoing(std::uint64_t id, const Bytes& conv, std::optional<store::Pos> pos = {}) {
  store::MsgRec m;
  m.id = id;
  m.conv = conv;
  m.outgoing = true;
  m.text = "m" + std::to_string(id);
  m.pos = pos;
  m.verified = true;
  return m;
}

// A conversation of another peer that only sits beside the one under test.
store::ConvRec bystander(std::uint8_t b) {
  store::ConvRec c;
  c.id = Bytes(16, b);
  c.peer = filled(b);
  c.state = store::ConvState::Active;
  // The tag byte is b + 1, so bystander 0x77 posts at filled(0x78).
  c.epoch.tag = filled(static_cast<std::uint8_t>(b + 1));
  return c;
}

class SetAsideTest : public ConversationTest {
 protected:
  // Alice's conversation: messages 1 and 2 queued, 3 posted, a queued commit of the conversation,
  // a key package, and a bystander's message and commit.
  void queue_traffic() {
    auto& r = alice->records();
    // The bystander goes in first: growing the list would leave a reference into it dangling.
    r.conversations.push_back(bystander(0x77));
    const auto other = r.conversations.back();
    auto& c = conv_of(*alice);
    // Messages 1 and 2 have no position and are still queued; message 3 was posted at slot 40;
    // message 4 belongs to the bystander.
    r.messages = {outgoing(1, conv), outgoing(2, conv), outgoing(3, conv, store::Pos{40, {}, 0}),
                  outgoing(4, other.id)};
    r.outbox = {message_entry(1, c.epoch.tag),
                message_entry(2, c.epoch.tag),
                entry_of(store::OutboxPurpose{store::OutboxPurpose::Commit{}}, c.epoch.tag, conv),
                entry_of(store::OutboxPurpose{store::OutboxPurpose::KeyPackage{}}, filled(0x99), std::nullopt),
                message_entry(4, other.epoch.tag),
                entry_of(store::OutboxPurpose{store::OutboxPurpose::Commit{}}, other.epoch.tag, other.id)};
    r.next_id = 4;
  }
};

TEST_F(SetAsideTest, RetiringStopsTrafficButKeepsWhatWasPosted) {
  queue_traffic();
  auto& c = conv_of(*alice);
  c.needs_update = true;
  c.renewed_by = std::pair{Bytes(16, 0x42), std::uint64_t{9}};
  c.renewal_declined = true;
  c.pending_invite = store::InviteRec{Bytes{1}, {}};
  c.previous = store::PastRec{};
  c.candidates.push_back(store::CandRec{store::Pos{1, {}, 0}, store::CandStatus{store::CandStatus::Own{}}});
  const auto before = alice->records();

  // retire_conversation only edits the records in memory; saving and reopening check that the
  // retired state survives a reload.
  retire_conversation(alice->records(), conv);
  ASSERT_TRUE(save_state(*alice));
  auto& e = reopen(alice);
  const auto& r = e.records();

  const auto& after = conv_of(e);
  EXPECT_TRUE(after.retired);
  EXPECT_FALSE(after.renewed_by);
  EXPECT_FALSE(after.renewal_declined);
  EXPECT_FALSE(after.needs_update);
  EXPECT_FALSE(after.pending_invite);
  EXPECT_EQ(after.epoch.wire, store::Bytes32{}) << "the wire key is not kept";
  EXPECT_FALSE(after.previous);
  EXPECT_TRUE(after.candidates.empty());
  EXPECT_EQ(after.epoch.number, before.conversations[0].epoch.number);
  EXPECT_EQ(after.epoch.tag, before.conversations[0].epoch.tag);

  // Messages 1 and 2 stay but are marked not sent. Outbox entries 0 to 2, both messages and the
  // commit, are gone, leaving the key package and the bystander's two entries in their order.
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_TRUE(r.messages[0].not_sent);
  EXPECT_TRUE(r.messages[1].not_sent);
  EXPECT_EQ(r.messages[2], before.messages[2]) << "a posted message stays as it was";
  EXPECT_EQ(r.messages[3], before.messages[3]);
  ASSERT_EQ(r.outbox.size(), 3u) << "its messages and its commit go, the key package stays";
  EXPECT_EQ(r.outbox[0], before.outbox[3]);
  EXPECT_EQ(r.outbox[1], before.outbox[4]);
  EXPECT_EQ(r.outbox[2], before.outbox[5]);
}

TEST_F(SetAsideTest, RetiringAMissingIdChangesNothing) {
  queue_traffic();
  const auto before = alice->records();
  retire_conversation(alice->records(), Bytes(16, 0x01));
  EXPECT_EQ(alice->records(), before);
}

TEST_F(SetAsideTest, DeletingRemovesTheConversationWithEverythingItQueued) {
  queue_traffic();
  auto& r = alice->records();
  auto& c = conv_of(*alice);
  c.previous = store::PastRec{};
  c.previous->tag = filled(0x50);
  // A message queued two epochs ago: its entry sits at a tag the conversation no longer names.
  r.messages.push_back(outgoing(5, conv));
  r.outbox.push_back(message_entry(5, filled(0x51)));
  // And one still at the previous epoch's tag.
  r.messages.push_back(outgoing(6, conv));
  r.outbox.push_back(message_entry(6, filled(0x50)));
  const auto before = r;

  // Message 5's entry sits at tag 0x51, neither the current nor the previous epoch's tag, and
  // names no conversation, yet it is removed: the match goes through message 5 itself.
  ASSERT_TRUE(delete_conversation(alice->storage(), r, conv));

  // Only the bystander is left, with its message 4 and the outbox's last three entries.
  ASSERT_EQ(r.conversations.size(), 1u);
  EXPECT_EQ(r.conversations[0], before.conversations[1]);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], before.messages[3]);
  ASSERT_EQ(r.outbox.size(), 3u) << "nothing of the deleted conversation is left to post";
  EXPECT_EQ(r.outbox[0], before.outbox[3]);
  EXPECT_EQ(r.outbox[1], before.outbox[4]);
  EXPECT_EQ(r.outbox[2], before.outbox[5]);
  auto group = load_group(alice->storage(), conv);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error(), EngineError::not_found("the group's state"));
}

TEST_F(SetAsideTest, AConversationWhoseGroupIsMissingIsNeitherDeletedNorKeptFromRetiring) {
  queue_traffic();
  // With the stored group erased, delete_conversation fails when loading it, while
  // delete_retired_group still retires the conversation.
  mls::Group::erase(alice->storage(), conv);
  const auto before = alice->records();

  auto deleted = delete_conversation(alice->storage(), alice->records(), conv);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), EngineError::not_found("the group's state"));
  EXPECT_EQ(alice->records(), before) << "a failed delete removes nothing";

  ASSERT_TRUE(delete_retired_group(alice->storage(), alice->records(), conv));
  EXPECT_TRUE(conv_of(*alice).retired) << "a group that does not load is no reason to keep traffic going";
}

TEST_F(SetAsideTest, DeletingARetiredGroupRemovesItFromStorage) {
  ASSERT_TRUE(delete_retired_group(alice->storage(), alice->records(), conv));
  EXPECT_TRUE(conv_of(*alice).retired);
  EXPECT_FALSE(load_group(alice->storage(), conv));
}

TEST_F(SetAsideTest, ConversationTagsNameTheCurrentThenThePreviousEpoch) {
  auto& c = conv_of(*alice);
  EXPECT_EQ(conversation_tags(alice->records(), conv), std::vector<Bytes32>{c.epoch.tag});
  c.previous = store::PastRec{};
  c.previous->tag = filled(0x50);
  EXPECT_EQ(conversation_tags(alice->records(), conv), (std::vector<Bytes32>{c.epoch.tag, filled(0x50)}));
  EXPECT_TRUE(conversation_tags(alice->records(), Bytes{1}).empty());
}

class RequestTest : public ConversationTest {
 protected:
  // Bob's conversation becomes a request; bystanders 0x61 and 0x62 point at it as their renewal,
  // 0x62 already declined, and 0x63 is not linked. Saving lets reopen see this setup.
  RequestTest() {
    auto& r = bob->records();
    conv_of(*bob).state = store::ConvState::Request;
    // Two older conversations that the request renews, and one it does not.
    for (std::uint8_t b : {0x61, 0x62, 0x63}) {
      auto c = bystander(b);
      if (b != 0x63) c.renewed_by = std::pair{conv, std::uint64_t{7}};
      c.renewal_declined = b == 0x62;
      r.conversations.push_back(c);
    }
    // Message 0 of the request is made incoming; the other belongs to bystander 0x61 and must
    // survive a decline.
    r.messages = {outgoing(0, conv), outgoing(0, Bytes(16, 0x61))};
    r.messages[0].outgoing = false;
    // A message at the request's tag, a commit naming the request at the unrelated tag 0x20, and a
    // key package of no conversation.
    r.outbox = {message_entry(3, conv_of(*bob).epoch.tag),
                entry_of(store::OutboxPurpose{store::OutboxPurpose::Commit{}}, filled(0x20), conv),
                entry_of(store::OutboxPurpose{store::OutboxPurpose::KeyPackage{}}, filled(0x99), std::nullopt)};
    EXPECT_TRUE(save_state(*bob));
  }
  // Looks a conversation up by its 16-byte id; throwing fails the test when that conversation is
  // gone.
  store::ConvRec& older(std::uint8_t b) {
    for (auto& c : bob->records().conversations) {
      if (c.id == Bytes(16, b)) return c;
    }
    throw std::logic_error("no such conversation");
  }
};

TEST_F(RequestTest, AcceptingMakesTheRequestActiveAndClearsTheRenewalMarks) {
  ASSERT_TRUE(accept_request(*bob, conv));
  auto& e = reopen(bob);
  EXPECT_EQ(conv_of(e).state, store::ConvState::Active);
  for (std::uint8_t b : {0x61, 0x62}) {
    EXPECT_FALSE(older(b).renewed_by);
    EXPECT_FALSE(older(b).renewal_declined);
  }
  EXPECT_FALSE(older(0x63).renewed_by);
  // Accepting keeps the request's message and every queued post.
  EXPECT_EQ(e.records().messages.size(), 2u);
  EXPECT_EQ(e.records().outbox.size(), 3u);
  ASSERT_TRUE(accept_request(e, conv)) << "accepting an active conversation changes nothing else";
}

TEST_F(RequestTest, DecliningDeletesTheRequestAndMarksWhatItRenewed) {
  ASSERT_TRUE(decline_request(*bob, conv));
  auto& e = reopen(bob);
  const auto& r = e.records();
  // Of the four conversations only the request goes; the commit at tag 0x20 goes as well, since it
  // names the request.
  EXPECT_EQ(r.conversations.size(), 3u);
  for (const auto& c : r.conversations) EXPECT_NE(c.id, conv);
  for (std::uint8_t b : {0x61, 0x62}) {
    EXPECT_TRUE(older(b).renewed_by) << "the link stays";
    EXPECT_TRUE(older(b).renewal_declined);
  }
  EXPECT_FALSE(older(0x63).renewal_declined);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].conv, Bytes(16, 0x61));
  ASSERT_EQ(r.outbox.size(), 1u) << "its queued posts go with it";
  EXPECT_TRUE(std::holds_alternative<store::OutboxPurpose::KeyPackage>(r.outbox[0].purpose.value));
  EXPECT_FALSE(load_group(e.storage(), conv));
}

TEST_F(RequestTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    bool accept;
    Bytes id;
    bool make_active;
    EngineError error;
  };
  const Case cases[] = {
      {"accept unknown", true, Bytes(16, 0x01), false, EngineError::not_found("conversation")},
      {"decline unknown", false, Bytes(16, 0x01), false, EngineError::not_found("conversation")},
      {"decline active", false, conv, true, EngineError::refused("only a request can be declined")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state change persists: it is made only in the last case, after both unknown-id cases ran
    // against the request.
    if (c.make_active) {
      conv_of(*bob).state = store::ConvState::Active;
      ASSERT_TRUE(save_state(*bob));
    }
    const auto before = bob->records();
    auto r = c.accept ? accept_request(*bob, c.id) : decline_request(*bob, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(bob->records(), before);
    // The request's group still loads after each refusal, so nothing was removed from storage.
    EXPECT_TRUE(load_group(bob->storage(), conv));
  }
}

}  // namespace
}  // namespace tessary::engine
