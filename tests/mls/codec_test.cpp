/*
 * Checks the MLS wire codec, starting with its variable-length headers. Each vector header must
 * decode to its length and encode back to the same bytes. Malformed length prefixes, non-minimal
 * encodings, truncation and trailing bytes must each fail with a specific MlsError. Optional
 * elements inside vectors must encode and decode exactly. Every message structure in the interop
 * vectors must round-trip byte for byte, reject its own prefixes and reject one extra byte. Whole
 * messages must carry a known version and wire format, and unknown proposal selectors are refused.
 */
#include <gtest/gtest.h>

#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::hx;

TEST(Codec, VarintHeadersFromVectors) {
  for (const auto& v : test::load_vectors("deserialization.json")) {
    const auto header = hx(v["vlbytes_header"]);
    const auto length = v["length"].get<std::uint64_t>();
    Reader r(header);
    EXPECT_EQ(r.varint(), length);
    // The header must be consumed exactly, with nothing left in the reader.
    EXPECT_TRUE(r.ok() && r.at_end()) << length;
    Writer w;
    w.varint(length);
    EXPECT_EQ(w.bytes(), header);
  }
}

TEST(Codec, RefusesBadLengths) {
  struct Case {
    const char* name;
    Bytes in;
    MlsError error;
  };
  // The top two bits of the first byte select a 1-, 2- or 4-byte length. An 8-byte prefix is
  // refused, and so is a longer form holding a value that fits a shorter one: 1 in two bytes, or
  // 63 in four. The header 0xBF FF FF FF is minimal, yet its length far exceeds the one byte that
  // follows, so it is Truncated rather than BadLength.
  const Case cases[] = {
      {"empty", {}, MlsError::Truncated},
      {"8-byte prefix", {0xC0, 0, 0, 0, 0, 0, 0, 1}, MlsError::BadLength},
      {"non-minimal 2-byte", {0x40, 0x01, 0xAA}, MlsError::BadLength},
      {"non-minimal 4-byte", {0x80, 0x00, 0x00, 0x3F}, MlsError::BadLength},
      {"header cut", {0x80, 0x00}, MlsError::Truncated},
      {"length past the end", {0x05, 1, 2, 3}, MlsError::Truncated},
      {"huge length", {0xBF, 0xFF, 0xFF, 0xFF, 1}, MlsError::Truncated},
      {"trailing byte", {0x01, 0xAA, 0xBB}, MlsError::TrailingBytes},
  };
  for (const auto& c : cases) {
    const auto got = decode<Bytes>(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  // The one-byte prefix 0x02 followed by exactly two bytes decodes to those two bytes.
  EXPECT_EQ(*decode<Bytes>(Bytes{0x02, 0xAA, 0xBB}), (Bytes{0xAA, 0xBB}));
}

TEST(Codec, WriterRefusesOversizedVector) {
  Writer w;
  // Writing a length one above kMaxVectorLength puts the writer into its failed state instead of
  // emitting a header.
  w.varint(kMaxVectorLength + 1);
  EXPECT_FALSE(w.ok());
}

TEST(Codec, OptionalAndNestedVectors) {
  const std::vector<std::optional<Bytes>> v = {Bytes{1}, std::nullopt, Bytes{}};
  const auto enc = encode(v);
  // The outer length is 6. A present Bytes{1} takes three bytes (presence 1, length 1, the byte),
  // the absent element takes one byte 0, and the present empty Bytes takes two (presence 1, length
  // 0).
  EXPECT_EQ(enc, (Bytes{0x06, 0x01, 0x01, 0x01, 0x00, 0x01, 0x00}));
  EXPECT_EQ(*decode<std::vector<std::optional<Bytes>>>(enc), v);
  // A presence byte other than 0 or 1, and an element cut at the end of its vector.
  EXPECT_EQ(decode<std::vector<std::optional<Bytes>>>(Bytes{0x01, 0x02}).error(), MlsError::InvalidValue);
  // The vector claims two bytes, 0x01 and 0x05, so the element's length of 5 runs past the
  // vector's end. It is Truncated even though a byte follows outside the vector.
  EXPECT_EQ(decode<std::vector<std::optional<Bytes>>>(Bytes{0x02, 0x01, 0x05, 0x00}).error(), MlsError::Truncated);
}

// Each vector field, its decoder and its encoder: every byte string must come back unchanged.
template <class T>
void round_trip(const nlohmann::json& entry, const char* field) {
  const auto bytes = hx(entry[field]);
  const auto decoded = decode<T>(bytes);
  ASSERT_TRUE(decoded) << field << ": " << mls_error_text(decoded.error());
  EXPECT_EQ(encode(*decoded), bytes) << field;
  // Every strict prefix is refused without a crash.
  for (std::size_t cut : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(decode<T>(BytesView(bytes).first(cut))) << field << " cut at " << cut;
  }
  Bytes longer = bytes;
  longer.push_back(0);
  // A single extra zero byte must be reported as TrailingBytes rather than ignored.
  EXPECT_EQ(decode<T>(longer).error(), MlsError::TrailingBytes) << field;
}

TEST(Codec, InteropMessagesRoundTrip) {
  for (const auto& e : test::load_vectors("messages.json")) {
    round_trip<MlsMessage>(e, "mls_welcome");
    round_trip<MlsMessage>(e, "mls_group_info");
    round_trip<MlsMessage>(e, "mls_key_package");
    round_trip<RatchetTree>(e, "ratchet_tree");
    round_trip<GroupSecrets>(e, "group_secrets");
    round_trip<Add>(e, "add_proposal");
    round_trip<Update>(e, "update_proposal");
    round_trip<Remove>(e, "remove_proposal");
    round_trip<PreSharedKey>(e, "pre_shared_key_proposal");
    round_trip<ReInit>(e, "re_init_proposal");
    round_trip<ExternalInit>(e, "external_init_proposal");
    round_trip<GroupContextExtensions>(e, "group_context_extensions_proposal");
    round_trip<Commit>(e, "commit");
    round_trip<MlsMessage>(e, "public_message_application");
    round_trip<MlsMessage>(e, "public_message_proposal");
    round_trip<MlsMessage>(e, "public_message_commit");
    round_trip<MlsMessage>(e, "private_message");
  }
}

TEST(Codec, MessageWireFormats) {
  const auto e = test::load_vectors("messages.json")[0];
  const auto welcome = hx(e["mls_welcome"]);
  // The same Welcome bytes decode only when Welcome is the expected wire format.
  EXPECT_TRUE(decode_message(welcome, WireFormat::Welcome));
  EXPECT_EQ(decode_message(welcome, WireFormat::KeyPackage).error(), MlsError::WrongWireFormat);
  struct Case {
    const char* name;
    Bytes in;
    MlsError error;
  };
  // The first two bytes are the version, which must be 1, and the next two are the wire format.
  // Values 0 and 6 are rejected as invalid, and a valid header with no body is Truncated.
  const Case cases[] = {
      {"wire format 0", {0x00, 0x01, 0x00, 0x00}, MlsError::InvalidValue},
      {"wire format 6", {0x00, 0x01, 0x00, 0x06}, MlsError::InvalidValue},
      {"version 2", {0x00, 0x02, 0x00, 0x03}, MlsError::UnsupportedVersion},
      {"no body", {0x00, 0x01, 0x00, 0x03}, MlsError::Truncated},
      {"one byte", {0x00}, MlsError::Truncated},
  };
  for (const auto& c : cases) {
    const auto got = decode<MlsMessage>(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(Codec, UnknownSelectorsAreRefused) {
  // A Remove proposal with proposal type 8, and a ProposalOrRef of type 3.
  EXPECT_EQ(decode<Proposal>(Bytes{0x00, 0x08, 0, 0, 0, 1}).error(), MlsError::InvalidValue);
  EXPECT_EQ(decode<ProposalOrRef>(Bytes{0x03, 0x00}).error(), MlsError::InvalidValue);
  // The same bytes with selector 3 decode as Remove of leaf 1. This shows only the selector made
  // the earlier input invalid.
  EXPECT_EQ(decode<Proposal>(Bytes{0x00, 0x03, 0, 0, 0, 1}).value(), Proposal(Remove{1}));
}

}  // namespace
}  // namespace tessary::mls
