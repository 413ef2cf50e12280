/*
 * Tests the framing and sealing layers: labels and seal contexts, plain frames padded to 256-byte
 * multiples, sealed frames that open only with the same key, domain and tag, and the fixed-size
 * blob pointer. CountingRng makes sealing repeatable, and FailingRng shows how a randomness
 * failure is reported. Each refusal is checked by the exact to_string text of its CoreError.
 */
#include <gtest/gtest.h>

#include <new>

#include "base/hex.hpp"
#include "core/frame.hpp"
#include "core/labels.hpp"
#include "core/pointer.hpp"
#include "tools/filled.hpp"

namespace tessary::core {

using tools::filled;
namespace {

// Deterministic randomness for sealing.
class CountingRng final : public Rng {
 public:
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    // The counter wraps from 255 to 0; only repeatability matters here.
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 1;
};

class FailingRng final : public Rng {
 public:
  // Fails every fill so seal_frame's error mapping can be checked.
  Status<IoKind> fill(std::span<std::uint8_t>) override { return unexpected(IoKind::Unsupported); }
};

TEST(Labels, TagsAndContexts) {
  ByteArray<32> counting{};
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  // Computed outside the project: SHA-256 of the label bytes followed by the value.
  EXPECT_EQ(to_hex(inbox_tag(counting)), "c309b0c74fd4d4fd8e9227d8978daa810f6fe5dd5fd7b336c10d5cd630ff988e");
  EXPECT_EQ(to_hex(key_package_tag(filled(0xab))),
            "b74dbe9c46fc55d53998e29066a81e154ec76c50ca6892c31b7dd6bb9de7aad5");

  const Bytes inbox = inbox_label(filled(0));
  // 48 bytes: a 16-byte label followed by the 32-byte value, which the last check shows sits at
  // the end.
  EXPECT_EQ(inbox.size(), 48u);
  EXPECT_EQ(inbox, join_label(kLabelInbox, filled(0)));
  EXPECT_EQ(Bytes(inbox.end() - 32, inbox.end()), Bytes(32, 0));

  struct Case {
    SealDomain domain;
    std::size_t size;
    std::string_view label;
  };
  // The Wire and Blob contexts are 47 bytes and Journal is 50, and each starts with its label
  // text.
  for (const Case& c : {Case{SealDomain::Wire, 47, kLabelWire}, Case{SealDomain::Blob, 47, kLabelBlob},
                        Case{SealDomain::Journal, 50, kLabelJournal}}) {
    const Bytes ctx = frame_seal_context(c.domain, filled(7));
    EXPECT_EQ(ctx.size(), c.size);
    EXPECT_EQ(std::string(ctx.begin(), ctx.begin() + static_cast<std::ptrdiff_t>(c.label.size())), c.label);
  }

  // The local context is the label, then the version 1 and the name length 5 as 4-byte big-endian
  // numbers, then the name.
  EXPECT_EQ(to_hex(*local_seal_context("state", 1)), to_hex(as_bytes("corvane/v0/local")) + "0000000100000005" +
                                                          to_hex(as_bytes("state")));
  const Bytes empty = *local_seal_context("", 1);
  // With an empty name: 16-byte label + 4 + 4 = 24 bytes, ending in a zero length.
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_EQ(Bytes(empty.end() - 4, empty.end()), Bytes(4, 0));
}

TEST(Frame, PaddingRule) {
  struct Case {
    std::size_t body;
    std::size_t frame;
  };
  // A 4-byte header plus the body is padded up to the next multiple of 256, never below 256: body
  // 252 gives 256 and body 253 gives 512.
  for (const Case& c : {Case{0, 256}, Case{252, 256}, Case{253, 512}, Case{508, 512}, Case{509, 768}}) {
    auto f = build_frame(FrameClass{1}, Bytes(c.body, 0x55));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), c.frame) << c.body;
    auto back = parse_frame(*f);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, Bytes(c.body, 0x55));
  }
  // 16777215 + 4 = 16777219, rounded up to a multiple of 256, gives 16777472.
  EXPECT_EQ(frame_length_for(kMaxFrameBody), 16777472u);
  EXPECT_EQ(to_string(build_frame(FrameClass{1}, Bytes(kMaxFrameBody + 1, 0)).error()),
            "frame body: 16777216 bytes is over the limit of 16777215");
}

TEST(Frame, ParseRefusals) {
  Bytes longer = *build_frame(FrameClass{3}, Bytes(10, 1));
  longer.resize(512, 0);  // all-zero padding, but past the least multiple
  Bytes dirty = *build_frame(FrameClass{3}, Bytes(10, 1));
  dirty.back() = 1;
  Bytes overlong = *build_frame(FrameClass{3}, Bytes(10, 1));
  overlong[3] = 0xff;  // declares more than follows

  struct Case {
    Bytes bytes;
    std::string_view text;
  };
  // Index 3 holds the low byte of the declared length, so the 10 there becomes 255 while only 252
  // bytes follow the header; a bare 4-byte header declaring no body breaks the padding rule, since
  // a frame is at least 256 bytes.
  const Case cases[] = {
      {Bytes{1, 0, 0}, "frame header: need at least 4 bytes, got 3"},
      {overlong, "frame declares 255 body bytes but only 252 follow"},
      {longer, "padding is not zero or not the minimum"},
      {dirty, "padding is not zero or not the minimum"},
      {Bytes{1, 0, 0, 0}, "padding is not zero or not the minimum"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(parse_frame(c.bytes).error()), c.text);
}

TEST(SealedFrame, LengthLadderAndRefusals) {
  const ByteArray<32> key = filled(9);
  const ByteArray<32> tag = filled(4);
  CountingRng rng;
  // An empty body seals to 285 bytes, 29 more than its 256-byte frame, with 0x00 as the leading
  // class byte.
  const Bytes sealed = *seal_frame(rng, key, SealDomain::Wire, tag, FrameClass{1}, {});
  EXPECT_EQ(sealed.size(), 285u);
  EXPECT_EQ(sealed[0], 0);

  Bytes wrong_first = sealed;
  wrong_first[0] = 1;
  struct Case {
    Bytes bytes;
    ByteArray<32> key;
    SealDomain domain;
    std::string_view text;
  };
  // 28 bytes is reported as too short, but 29 and 284 as disallowed lengths, so the two checks
  // give different texts; a wrong key, domain or tag all give the same "did not open" text.
  const Case cases[] = {
      {Bytes{}, key, SealDomain::Wire, "empty instruction data"},
      {wrong_first, key, SealDomain::Wire, "expected class 0x00, got 0x01"},
      {Bytes(28, 0), key, SealDomain::Wire, "sealed frame: need at least 285 bytes, got 28"},
      {Bytes(29, 0), key, SealDomain::Wire, "sealed frame: length 29 is not allowed"},
      {Bytes(284, 0), key, SealDomain::Wire, "sealed frame: length 284 is not allowed"},
      {sealed, filled(8), SealDomain::Wire, "sealed bytes did not open"},
      {sealed, key, SealDomain::Blob, "sealed bytes did not open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(open_sealed_frame(c.key, c.domain, tag, c.bytes).error()), c.text);
  }
  EXPECT_EQ(to_string(open_sealed_frame(key, SealDomain::Wire, filled(5), sealed).error()),
            "sealed bytes did not open");

  FailingRng broken;
  // A randomness failure surfaces as a library error carrying the IoKind name.
  EXPECT_EQ(to_string(seal_frame(broken, key, SealDomain::Wire, tag, FrameClass{1}, {}).error()),
            "library error: Unsupported");
}

TEST(SealedFrame, ClassBytesRoundTrip) {
  const ByteArray<32> key = filled(1);
  CountingRng rng;
  // Each class byte comes back unchanged, yet only 3 of these is expected to count as defined.
  for (std::uint8_t cls : {0, 3, 200}) {
    const Bytes body(300, cls);
    const Bytes sealed = *seal_frame(rng, key, SealDomain::Blob, filled(2), FrameClass{cls}, body);
    // A 300-byte body pads to a 512-byte frame, plus the 29-byte overhead.
    EXPECT_EQ(sealed.size(), 29u + 512u);
    auto opened = open_sealed_frame(key, SealDomain::Blob, filled(2), sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->frame_class.byte, cls);
    EXPECT_EQ(opened->frame_class.defined(), cls == 3);
    EXPECT_EQ(opened->body, body);
  }
}

TEST(Pointer, EncodingAndRefusals) {
  Pointer p;
  p.context = filled(1);
  p.key = SecretArray<32>(filled(2));
  p.chunks = 258;
  p.length = 0x01020304;
  p.digest.fill(3);
  p.last.fill(4);
  const Bytes enc = encode_blob_pointer(p);
  ASSERT_EQ(enc.size(), kPointerSize);
  EXPECT_EQ(enc[0], 1);
  // Bytes 65 to 70 hold chunks 258 as 01 02 and length 0x01020304 as four big-endian bytes.
  EXPECT_EQ(to_hex(BytesView(enc).subspan(65, 6)), "010201020304");
  auto back = decode_blob_pointer(enc);
  ASSERT_TRUE(back);
  // Re-encoding the decoded pointer gives the same bytes, so no field is lost on the way through.
  EXPECT_EQ(encode_blob_pointer(*back), enc);

  Bytes v2 = enc;
  v2[0] = 2;
  EXPECT_EQ(to_string(decode_blob_pointer(v2).error()), "pointer: version 2 is not read here");
  for (std::size_t n : {182u, 184u}) {
    Bytes b(n, 2);  // the length is judged before the version
    EXPECT_EQ(to_string(decode_blob_pointer(b).error()), "pointer: length " + std::to_string(n) + " is not allowed");
  }
}

TEST(Pointer, KeyIsWipedWhenDropped) {
  // Placement new in local storage keeps the memory readable after the destructor runs, so the
  // test can see what the destructor left in the key.
  alignas(Pointer) unsigned char storage[sizeof(Pointer)];
  // Every byte is 0x77 except the version byte 1, so the key starts as 0x77.
  auto* p = new (storage) Pointer(*decode_blob_pointer([] {
    Bytes b(kPointerSize, 0x77);
    b[0] = 1;
    return b;
  }()));
  const std::uint8_t* key = p->key.data();
  ASSERT_EQ(key[0], 0x77);
  // The destructor is called directly, ending the object without releasing the storage; the key
  // bytes must then read as zero.
  p->~Pointer();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key[i], 0) << i;
}

}  // namespace
}  // namespace tessary::core
