/*
 * Tests send_text on the fake ledger of ConversationTest: successful sends, refusals that leave
 * the records untouched, and the limit set by the post room. It also covers how entries of other
 * conversations, queued in the same outbox, change what a send answers. bob_reads opens a posted
 * frame with Bob's epoch key and runs it through Bob's MLS group, confirming what Alice sent from
 * the receiving side. FirstPostThenBusy wraps read source one so that every post after its first
 * fails, letting a test add an entry in the middle of a send.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/frame.hpp"
#include "engine/outbox.hpp"
#include "engine/sealing.hpp"
#include "engine/sending.hpp"
#include "tests/engine/conversation_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::ConversationTest;

// Joins n copies of unit, used to build text of a known byte length from multi-byte characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

class SendTest : public ConversationTest {
 protected:
  // What Bob's group makes of the post at `index` on the chain.
  Bytes bob_reads(std::size_t index) {
    // Takes the first instruction of the transaction at index; at() throws if either is missing.
    const auto& post = fake.transactions().at(index).instructions.at(0);
    const auto& rec = conv_of(*bob);
    // The post must sit at Bob's current epoch tag to be read under that epoch's key.
    EXPECT_EQ(post.tags.at(0), rec.epoch.tag);
    auto frame = core::open_sealed_frame(rec.epoch.wire, core::SealDomain::Wire, rec.epoch.tag, post.data);
    // Any failure returns empty bytes, which never equals the non-empty content the tests expect.
    if (!frame) return {};
    auto group = load_group(bob->storage(), conv);
    if (!group) return {};
    auto processed = group->process(frame->body, now());
    if (!processed) return {};
    // Only application content is held as Bytes; any other processed result gives empty bytes.
    auto* bytes = std::get_if<Bytes>(&processed->content);
    return bytes ? *bytes : Bytes{};
  }
};

TEST_F(SendTest, ASentTextIsPostedConfirmedAndReturnedAsItsRow) {
  for (std::uint64_t expected_id : {1u, 2u}) {
    const std::string text = "hello " + std::to_string(expected_id);
    auto row = send_text(*alice, conv, text);
    ASSERT_TRUE(row) << to_string(row.error());
    EXPECT_EQ(row->id, expected_id) << "ids are consecutive";
    EXPECT_EQ(row->text, text);
    EXPECT_TRUE(row->outgoing);
    EXPECT_FALSE(row->not_sent);
    ASSERT_TRUE(row->pos);
    const auto& tx = fake.transactions().back();
    // The row's position is the newest transaction's slot and signature with instruction 0.
    EXPECT_EQ(*row->pos, (store::Pos{tx.slot, tx.signature, 0}));
    // What Bob's group yields is the three bytes 0, 1, 1 followed by the text bytes.
    Bytes content{0, 1, 1};
    content.insert(content.end(), text.begin(), text.end());
    EXPECT_EQ(bob_reads(fake.transactions().size() - 1), content);
  }
  auto& e = reopen(alice);
  EXPECT_TRUE(e.records().outbox.empty());
  // next_id keeps the last id issued: after ids 1 and 2 it reads 2, and in the next test a stored
  // 7 makes the next send take id 8.
  EXPECT_EQ(e.records().next_id, 2u);
  const auto& rec = conv_of(e);
  EXPECT_EQ(rec.sent_since_update, 2u);
  ASSERT_EQ(rec.own_posts.size(), 2u);
  // The second own post pairs the current epoch number with the digest of the second transaction's
  // data.
  EXPECT_EQ(rec.own_posts[1], (std::pair{rec.epoch.number, post_digest(fake.transactions()[1].instructions[0].data)}));
  const auto& m = e.records().messages.back();
  EXPECT_EQ(m.sender, alice.wallet);
  EXPECT_TRUE(m.verified);
  EXPECT_EQ(m.epoch, rec.epoch.number);
}

TEST_F(SendTest, RefusedSendsChangeNothing) {
  const auto other = another_conversation();
  conv_of(*alice, other).retired = true;
  const auto request = another_conversation();
  conv_of(*alice, request).state = store::ConvState::Request;
  alice->records().next_id = 7;
  ASSERT_TRUE(save_state(*alice));
  struct Case {
    const char* name;
    Bytes id;
    std::string text;
    std::string error;
  };
  // 683 copies of a three-byte UTF-8 sequence make 2049 bytes, so the limit counts bytes, not
  // characters.
  const Case cases[] = {
      {"2049 bytes", conv, std::string(2049, 'a'), "refused: a message is at most 2048 bytes in this build"},
      {"683 three-byte characters", conv, repeat("\xE2\x82\xAC", 683),
       "refused: a message is at most 2048 bytes in this build"},
      {"a request", request, "hi", "refused: accept the request first"},
      {"set aside", other, "hi", "refused: this conversation was set aside for a new one with the same peer; send there"},
      {"unknown", Bytes(16, 0x01), "hi", "not found: conversation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal must leave the records equal to this snapshot and post nothing.
    const auto before = alice->records();
    auto row = send_text(*alice, c.id, c.text);
    ASSERT_FALSE(row);
    EXPECT_EQ(to_string(row.error()), c.error);
    EXPECT_EQ(alice->records(), before);
    EXPECT_TRUE(fake.transactions().empty());
  }
  // Exactly 2048 bytes is accepted, and its id 8 shows the refusals did not use up ids.
  auto row = send_text(*alice, conv, std::string(2048, 'a'));
  ASSERT_TRUE(row) << "2048 bytes pass";
  EXPECT_EQ(row->id, 8u) << "refusals left next_id as it was";
}

TEST_F(SendTest, ThePostRoomBoundsTheText) {
  struct Case {
    std::uint64_t room;
    std::size_t bytes;
    bool sent;
  };
  // 2048 text bytes plus the three-byte prefix make 2051 bytes of content, whose sealed bound is
  // 2589. A room of 2589 fits it, 2588 does not, and 5 bytes fit easily.
  const Case cases[] = {{2589, 2048, true}, {2588, 2048, false}, {2588, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.room) + " / " + std::to_string(c.bytes));
    // Each case sets read source one's post room before sending.
    fake.view(1).post_room = c.room;
    auto row = send_text(*alice, conv, std::string(c.bytes, 'x'));
    EXPECT_EQ(row.has_value(), c.sent);
    if (!row) {
      EXPECT_EQ(to_string(row.error()), "refused: the message is too long for one post");
    }
  }
}

class SendBesideOthersTest : public SendTest {
 protected:
  // Another conversation's key update travels as a blob that read source two does not serve yet.
  void other_pointer_waits() {
    other = another_conversation();
    ASSERT_FALSE(testing::queue_key_update(alice, other, 1000).empty());
    fake.view(2).delay = std::nullopt;
  }
  Bytes other;
};

TEST_F(SendBesideOthersTest, AWaitingPointerOfAnotherConversationFailsTheSendWithItsLedgerFault) {
  other_pointer_waits();
  auto row = send_text(*alice, conv, "queued behind");
  ASSERT_FALSE(row);
  // The send fails as a ledger error, yet the message is saved with no position, not marked
  // unsent, and its entry stays last in the outbox.
  EXPECT_EQ(row.error().kind(), EngineError::Kind::Ledger) << "the shell shows it as queued";
  auto& e = reopen(alice);
  const auto& m = e.records().messages.back();
  EXPECT_FALSE(m.pos);
  EXPECT_FALSE(m.not_sent);
  EXPECT_EQ(e.records().outbox.back().purpose.value, (store::OutboxPurpose{store::OutboxPurpose::Message{m.id}}.value));

  // A delay of 0 lets source two serve the chunks, so confirming posts the pointer and then the
  // waiting message.
  fake.view(2).delay = 0;
  FaultList faults;
  ASSERT_TRUE(confirm_own_posts(e, faults));
  EXPECT_TRUE(faults.empty());
  EXPECT_TRUE(e.records().messages.back().pos) << "it goes out once the pointer does";
}

TEST_F(SendBesideOthersTest, AnotherConversationsGiveUpDoesNotFailTheSend) {
  other_pointer_waits();
  FaultList faults;
  ASSERT_TRUE(confirm_own_posts(*alice, faults));
  // Moves the ledger 750 slots past the slot linked to the first waiting entry, which this test
  // treats as giving up on the other conversation's update.
  fake.set_slot(alice->records().outbox.front().link->slot + 750);

  auto row = send_text(*alice, conv, "goes out");
  ASSERT_TRUE(row) << to_string(row.error());
  EXPECT_TRUE(row->pos);
  EXPECT_TRUE(conv_of(*alice, other).needs_update) << "the other conversation keeps its mark";
}

// Read source one letting the first post through; an entry queued behind it (as another step would)
// then finds the ledger busy.
class FirstPostThenBusy final : public tools::ForwardingLedger {
 public:
  using ForwardingLedger::ForwardingLedger;
  // Runs after the first post succeeds, so a test can change the outbox in the middle of a send.
  std::function<void()> after_first;
  int posts = 0;

  Result<chain::PostReceipt, chain::LedgerError> post(const std::vector<chain::PostInstruction>& i) override {
    // The first call sees posts at 0 and passes through; every later call answers unavailable.
    if (posts++ > 0) return unexpected(chain::LedgerError::unavailable("busy"));
    auto receipt = inner_.post(i);
    if (after_first) after_first();
    return receipt;
  }
};

TEST_F(SendBesideOthersTest, PostingThatStopsAfterItsOwnMessageWentOutAnswersTheRow) {
  // Alice is reopened with the wrapper as read source one and the fixture's source two unchanged.
  auto busy = std::make_shared<FirstPostThenBusy>(fake.one());
  alice.engine.reset();
  auto opened = alice.open(chain::LedgerHandle(std::shared_ptr<chain::LedgerBackend>(busy)), fake.two(), identities());
  ASSERT_TRUE(opened) << to_string(opened.error());
  alice.engine.emplace(std::move(*opened));
  // Queues a key-package entry right after the message's post, as if another step had added it.
  busy->after_first = [&] {
    store::OutboxRec later;
    later.purpose.value = store::OutboxPurpose::KeyPackage{};
    later.tag = tools::filled(0x4B);
    later.data = Bytes{1, 2, 3};
    alice->records().outbox.push_back(std::move(later));
  };

  auto row = send_text(*alice, conv, "went out");
  ASSERT_TRUE(row) << to_string(row.error());
  EXPECT_TRUE(row->pos);
  // The row still carries its position, and the entry that met the busy ledger stays queued.
  ASSERT_EQ(alice->records().outbox.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<store::OutboxPurpose::KeyPackage>(alice->records().outbox[0].purpose.value));
}

TEST_F(SendBesideOthersTest, ARefusedPostOfItsOwnFailsTheSend) {
  // A request the ledger refuses, unlike an unavailable one, marks the message unsent and leaves
  // nothing queued after reopen.
  alice_posts->failures.push_back(chain::LedgerError::invalid_request("no"));
  auto row = send_text(*alice, conv, "refused");
  ASSERT_FALSE(row);
  EXPECT_EQ(to_string(row.error()), "invalid ledger request: no");
  auto& e = reopen(alice);
  EXPECT_TRUE(e.records().messages.back().not_sent);
  EXPECT_TRUE(e.records().outbox.empty());
}

}  // namespace
}  // namespace tessary::engine
