/*
 * Tests how engine/rows turns stored records into display rows, using store::Records built by hand
 * with no engine or ledger. conversation_rows lists conversations with message counts and renewal
 * and invite flags. conversation_messages orders one conversation's messages, find_conversation
 * matches an id by its hex text, and conversation_stuck judges a conversation's unresolved
 * candidates. The helpers pos, message and conversation fill only the fields these functions read.
 */
#include <gtest/gtest.h>

#include "engine/rows.hpp"

namespace tessary::engine {
namespace {

// Every signature byte is set to sig, so two positions in the same slot compare by that single
// byte value.
store::Pos pos(std::uint64_t slot, std::uint8_t sig, std::uint16_t instruction = 0) {
  store::Pos p;
  p.slot = slot;
  p.signature.fill(sig);
  p.instruction = instruction;
  return p;
}

store::MsgRec message(Bytes conv, std::uint64_t id, std::optional<store::Pos> at, std::string text) {
  store::MsgRec m;
  m.conv = std::move(conv);
  m.id = id;
  m.pos = at;
  m.text = std::move(text);
  return m;
}

store::ConvRec conversation(Bytes id) {
  store::ConvRec c;
  c.id = std::move(id);
  return c;
}

TEST(RowsTest, ConversationsListTheLastStoredFirstWithTheirCounts) {
  store::Records r;
  // Stored as 0xa, 0xb, 0xc; the rows below come out reversed, 0xc first.
  for (std::uint8_t id : {0xa, 0xb, 0xc}) r.conversations.push_back(conversation({id}));
  r.conversations[1].renewed_by = std::pair<Bytes, std::uint64_t>{{0xd}, 77};
  r.conversations[1].renewal_declined = true;
  r.conversations[2].renewal_declined = true;  // no renewed_by: not shown
  r.conversations[0].pending_invite = store::InviteRec{};
  // Two messages in 0xa, one in 0xc and none in 0xb, so the counts read 1, 0, 2 in row order.
  r.messages = {message({0xa}, 1, {}, "x"), message({0xc}, 2, {}, "y"), message({0xa}, 3, {}, "z")};

  const auto rows = conversation_rows(r);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, Bytes{0xc});
  EXPECT_EQ(rows[1].id, Bytes{0xb});
  EXPECT_EQ(rows[2].id, Bytes{0xa});
  EXPECT_EQ(rows[0].messages, 1u);
  EXPECT_EQ(rows[1].messages, 0u);
  EXPECT_EQ(rows[2].messages, 2u);
  // rows[0] is 0xc, which is stored as declined but has no renewed_by, so its row shows the flag
  // false.
  EXPECT_FALSE(rows[0].renewal_declined);
  EXPECT_TRUE(rows[1].renewal_declined);
  EXPECT_EQ(rows[1].renewed_by, Bytes{0xd});
  EXPECT_TRUE(rows[2].inviting);
  EXPECT_FALSE(rows[0].inviting);
}

TEST(RowsTest, MessagesReadInLedgerOrderThenUnlandedById) {
  const Bytes conv = {1};
  store::Records r;
  r.conversations.push_back(conversation(conv));
  r.conversations.push_back(conversation({2}));
  // Expected order is slot, then signature, then instruction: in slot 5, signature 0x10 with
  // instruction 7 comes before signature 0x20 with instruction 0. The id only orders unlanded
  // messages, so id 7 at slot 3 still comes first.
  r.messages = {
      message(conv, 9, {}, "unlanded 9"),
      message(conv, 0, pos(5, 0x20, 1), "slot 5 sig 20 ins 1"),
      message(conv, 4, {}, "unlanded 4"),
      message({2}, 1, pos(1, 0), "other conversation"),
      message(conv, 0, pos(5, 0x20, 0), "slot 5 sig 20 ins 0"),
      message(conv, 0, pos(5, 0x10, 7), "slot 5 sig 10"),
      message(conv, 7, pos(3, 0xff), "slot 3"),
      message(conv, 0, pos(6, 0x00), "slot 6"),
  };
  auto rows = conversation_messages(r, conv);
  ASSERT_TRUE(rows);
  std::vector<std::string> texts;
  for (const auto& row : *rows) texts.push_back(row.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"slot 3", "slot 5 sig 10", "slot 5 sig 20 ins 0", "slot 5 sig 20 ins 1",
                                             "slot 6", "unlanded 4", "unlanded 9"}));

  // An unknown id is an error, but a known conversation's list holds only its own messages:
  // conversation {2} gets exactly one.
  EXPECT_EQ(conversation_messages(r, Bytes{3}).error(), EngineError::not_found("conversation"));
  auto none = conversation_messages(r, Bytes{2});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 1u);
}

TEST(RowsTest, FindsConversationsByTheirLowerCaseHex) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab}), "00ab");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  std::vector<ConversationRow> rows(2);
  rows[0].id = {0x0a, 0xbc};
  rows[1].id = {0xff};
  EXPECT_EQ(find_conversation(rows, "ff"), Bytes{0xff});
  EXPECT_EQ(find_conversation(rows, "0abc"), (Bytes{0x0a, 0xbc}));
  // Matching is on the whole lower-case string, so upper case and a prefix of the hex both miss.
  EXPECT_FALSE(find_conversation(rows, "0ABC"));
  EXPECT_FALSE(find_conversation(rows, "0ab"));
}

TEST(RowsTest, AConversationIsStuckOnlyPastTheSpan) {
  struct Case {
    std::vector<std::uint64_t> unknown;
    bool stuck;
  };
  // After 100 and 400, a last value of 850 is stuck and 849 is not. Two values, or the same three
  // values in falling order, are not stuck.
  const Case cases[] = {
      {{100, 400, 850}, true},
      {{100, 400, 849}, false},
      {{100, 1000}, false},
      {{900, 400, 100}, false},
  };
  for (const auto& c : cases) {
    auto conv = conversation({1});
    conv.candidates.push_back({pos(1, 1), {store::CandStatus::Valid{}}});
    conv.candidates.push_back({pos(2, 2), {store::CandStatus::Unresolved{{}, c.unknown}}});
    // The message names the failing case by its length and last value.
    EXPECT_EQ(conversation_stuck(conv), c.stuck) << c.unknown.size() << " values ending " << c.unknown.back();
    // conversation_row must give the same verdict that conversation_stuck gives.
    EXPECT_EQ(conversation_row(conv, 0).stuck, c.stuck);
  }
  // The shell finds stuck conversations in fault texts by this phrase.
  EXPECT_NE(to_string(stuck_refusal()).find("stuck: the other side's key update cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace tessary::engine
