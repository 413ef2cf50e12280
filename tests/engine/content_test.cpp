/*
 * Checks how message bytes decode into text, a closure list, an unsupported type or version, or a
 * malformed message, and how closure lists and stored messages encode. The cases show the layout:
 * a zero byte, a type byte and a version byte. Type 1 version 1 is UTF-8 text. Type 2 version 1 is
 * a count byte followed by entries, each an id length byte, the id and an 8-byte big-endian
 * number. The invitation payload is tested for an exact round trip, with every other length
 * refused.
 */
#include <gtest/gtest.h>

#include "engine/content.hpp"
#include "engine/payload.hpp"

namespace tessary::engine {
namespace {

using Content = MessageContent;

// For example, "one entry" has count 1, an id length of 2, the id aa bb, then eight bytes ending
// 01 02, which decode as 258. Three bytes is the shortest possible header, so "two bytes" is
// Malformed. An unknown type or version becomes Unsupported and keeps both numbers. Text must be
// strict UTF-8, which rules out cut sequences, over-long forms and surrogates. Nothing may follow
// the last entry, and ids may not be empty.
TEST(ContentTest, DecodesEachShape) {
  struct Case {
    const char* name;
    Bytes bytes;
    Content want;
  };
  const Case cases[] = {
      {"empty text", {0, 1, 1}, {Content::Text{""}}},
      {"text", {0, 1, 1, 'h', 'i', 0xc3, 0xa9}, {Content::Text{"hi\xc3\xa9"}}},
      {"two bytes", {0, 1}, {Content::Malformed{}}},
      {"text of another version", {0, 1, 2, 0x41}, {Content::Unsupported{1, 2}}},
      {"another type", {0, 3, 1}, {Content::Unsupported{3, 1}}},
      {"closure of another version", {0, 2, 9, 0}, {Content::Unsupported{2, 9}}},
      {"not UTF-8", {0, 1, 1, 0xff}, {Content::Malformed{}}},
      {"cut multibyte", {0, 1, 1, 0xc3}, {Content::Malformed{}}},
      {"over-long form", {0, 1, 1, 0xc0, 0x80}, {Content::Malformed{}}},
      {"surrogate", {0, 1, 1, 0xed, 0xa0, 0x80}, {Content::Malformed{}}},
      {"closure without count", {0, 2, 1}, {Content::Malformed{}}},
      {"empty closure", {0, 2, 1, 0}, {Content::Closure{}}},
      {"empty closure with a byte more", {0, 2, 1, 0, 0}, {Content::Malformed{}}},
      {"one entry", {0, 2, 1, 1, 2, 0xaa, 0xbb, 0, 0, 0, 0, 0, 0, 1, 2},
       {Content::Closure{{{{0xaa, 0xbb}, 258}}}}},
      {"entry cut short", {0, 2, 1, 1, 2, 0xaa, 0xbb, 0, 0, 0, 0, 0, 0, 1}, {Content::Malformed{}}},
      {"zero id length", {0, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {Content::Malformed{}}},
      {"count but no entry", {0, 2, 1, 1}, {Content::Malformed{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_content(c.bytes), c.want) << c.name;
}

// The decoder refuses a count above eight, a repeated id and an id over 32 bytes, even when the
// bytes are otherwise well-formed.
TEST(ContentTest, DecoderRefusesWhatTheEncoderWouldNotWrite) {
  std::vector<ClosureEntry> nine;
  for (std::uint8_t i = 0; i < 9; ++i) nine.push_back({Bytes(4, i), i});
  const std::vector<ClosureEntry> eight(nine.begin(), nine.begin() + 8);
  auto bytes = encode_closure_content(eight);
  // Eight entries are what a start writes: they read back as written.
  EXPECT_EQ(decode_content(bytes), Content{Content::Closure{eight}});
  // Append a ninth well-formed entry and raise the count.
  bytes[3] = 9;
  // The appended entry is an id length of 4, the id 9 9 9 9, and the number 9 in eight big-endian
  // bytes.
  bytes.insert(bytes.end(), {4, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(decode_content(bytes), Content{Content::Malformed{}});

  // Count 2, then two entries that share the one-byte id 7 and carry the numbers 1 and 2.
  const Bytes repeated = {0, 2, 1, 2, 1, 7, 0, 0, 0, 0, 0, 0, 0, 1, 1, 7, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(decode_content(repeated), Content{Content::Malformed{}});

  Bytes long_id = {0, 2, 1, 1, 33};
  // The id length says 33 and 33 id bytes plus 8 number bytes follow, so only the length limit can
  // refuse it.
  long_id.insert(long_id.end(), 33 + 8, 1);
  EXPECT_EQ(decode_content(long_id), Content{Content::Malformed{}});
}

// The encoder keeps at most eight entries. Ten 16-byte ids give 4 header bytes plus 8 × (1 + 16 +
// 8) = 204, and 32-byte ids give 4 + 8 × 41 = 332.
TEST(ContentTest, EncoderKeepsEightDistinctUsableEntries) {
  auto entries = [](std::size_t n, std::size_t id_len) {
    std::vector<ClosureEntry> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({Bytes(id_len, static_cast<std::uint8_t>(i)), i});
    return out;
  };
  EXPECT_EQ(encode_closure_content(entries(10, 16)).size(), 204u);
  EXPECT_EQ(encode_closure_content(entries(10, 32)).size(), 332u);

  const std::vector<ClosureEntry> mixed = {
      {Bytes(33, 1), 1}, {{}, 2}, {{5}, 3}, {{5}, 4}, {{6}, 5},
  };
  const auto bytes = encode_closure_content(mixed);
  // The 33-byte id and the empty id are dropped, and of the two entries with id {5} only the
  // first, numbered 3, is kept, leaving two entries.
  EXPECT_EQ(decode_content(bytes), (Content{Content::Closure{{{{5}, 3}, {{6}, 5}}}}));
  // When every entry is dropped, the result is an empty closure with count 0.
  EXPECT_EQ(encode_closure_content(std::vector<ClosureEntry>{{{}, 1}}), (Bytes{0, 2, 1, 0}));
}

TEST(ContentTest, StoredMessagesEncodeTheirClosureListOrTheirText) {
  store::MsgRec text;
  text.text = "hello";
  EXPECT_EQ(decode_content(encode_message_content(text)), Content{Content::Text{"hello"}});
  store::MsgRec closure;
  closure.text = "ignored";
  closure.closes = std::vector<std::pair<Bytes, std::uint64_t>>{{{1, 2}, 3}};
  // A stored message with a closure list encodes that list, and its text is left out.
  EXPECT_EQ(decode_content(encode_message_content(closure)), (Content{Content::Closure{{{{1, 2}, 3}}}}));
  EXPECT_EQ(unsupported_content_text(1, 2), "[unsupported content type 1 version 2]");
}

// By the lengths shown, the payload is a 4-byte Welcome length, the Welcome, a 4-byte length and
// its bytes, then an 8-byte big-endian number. The empty case is 4 + 4 + 8 = 16 bytes, and the
// full one is 4 + 28 + 4 + 2 + 8 = 46.
TEST(InvitationPayloadTest, RoundTripsAndRefusesEveryOtherShape) {
  const auto empty = encode_invitation_payload({}, {}, 0x0102030405060708);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(decode_invitation_payload(*empty), (InvitationPayload{{}, {}, 0x0102030405060708}));

  const Bytes welcome(28, 0xaa);
  const auto full = encode_invitation_payload(welcome, Bytes{1, 2}, 9);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 46u);
  EXPECT_EQ(decode_invitation_payload(*full), (InvitationPayload{welcome, {1, 2}, 9}));

  auto longer = *full;
  longer.push_back(0);
  auto shorter = *full;
  shorter.pop_back();
  auto past_end = *full;
  // A Welcome length of 44 would need bytes up to offset 48, past the 46 that exist.
  past_end[3] = 44;  // the Welcome would run into the slot and beyond
  // Decoding accepts only the exact length, so one byte more or one byte less is refused, as are a
  // three-byte input and an empty one.
  for (const auto& bad : {longer, shorter, past_end, Bytes{0, 0, 0}, Bytes{}}) {
    EXPECT_FALSE(decode_invitation_payload(bad));
  }
}

}  // namespace
}  // namespace tessary::engine
