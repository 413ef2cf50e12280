/*
 * Tests encrypt_message from engine/sealing on a one-member MLS group that the fixture creates for
 * the engine's own credential. The conversation record takes the group's id and fixed epoch tag
 * and wire-key bytes, so the tests can open the sealed posts themselves. One test wraps storage in
 * CountingStore to show that an oversized message is refused before the MLS layer writes anything.
 * The other checks that each post opens under the epoch key only with its own tag and that two
 * sealings of the same content differ.
 */
#include <gtest/gtest.h>

#include "core/device.hpp"
#include "core/frame.hpp"
#include "core/labels.hpp"
#include "core/mls_settings.hpp"
#include "engine/sealing.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace tessary::engine {
namespace {

class SealingTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    auto& e = engine();
    const auto cred = core::make_credential(e.wallet(), e.device().public_key);
    mls::MemberIdentity self{cred.credential, e.device().private_key, core::leaf_capabilities()};
    auto g = mls::Group::create(e.storage(), core::group_create_config(), self, 1'700'000'000, rng);
    ASSERT_TRUE(g);
    group.emplace(std::move(*g));
    // Group::load(counting, conv.id) below finds the group under this id.
    conv.id = group->group_id();
    // Fixed bytes let open_sealed_frame in the tests use the same tag and wire key that
    // encrypt_message sealed with.
    conv.epoch.tag.fill(0x31);
    conv.epoch.wire.fill(0x32);
  }

  std::optional<mls::Group> group;
  store::ConvRec conv;
};

// Counts what the MLS layer writes, to show a refusal came before it was asked.
class CountingStore final : public mls::KeyValueStore {
 public:
  // The reference is held, not owned, so the wrapped store must outlive this object.
  explicit CountingStore(mls::KeyValueStore& inner) : inner_(inner) {}
  // Reads are passed through uncounted; only put and erase count as writes.
  std::optional<SecretBytes> get(BytesView key) const override { return inner_.get(key); }
  void put(BytesView key, BytesView value) override {
    ++writes;
    inner_.put(key, value);
  }
  void erase(BytesView key) override {
    ++writes;
    inner_.erase(key);
  }
  int writes = 0;

 private:
  mls::KeyValueStore& inner_;
};

TEST_F(SealingTest, TheRoomBoundsTheContentBeforeAnyMlsCall) {
  auto ctx = *make_context(engine());
  // A 2051-byte content seals to at most 2589 bytes, so a room of 2588 must refuse it.
  EXPECT_EQ(sealed_message_bound(2051), 2589u);
  CountingStore counting(engine().storage());
  // The group is loaded through the counting store, so any write encrypt_message makes is counted.
  auto g = mls::Group::load(counting, conv.id);
  ASSERT_TRUE(g);

  EXPECT_EQ(encrypt_message(ctx, *g, conv, Bytes(3325, 'a'), 3800).error(),
            EngineError::refused("the message is too long for one post"));
  EXPECT_EQ(encrypt_message(ctx, *g, conv, Bytes(2051, 'a'), 2588).error(),
            EngineError::refused("the message is too long for one post"));
  // Both refusals happened with no write, so the size check runs before the MLS layer.
  EXPECT_EQ(counting.writes, 0);

  const auto fits = encrypt_message(ctx, *g, conv, Bytes(3324, 'a'), 3800);
  ASSERT_TRUE(fits) << to_string(fits.error());
  EXPECT_LE(fits->size(), 3800u);
  EXPECT_GT(counting.writes, 0) << "the MLS layer advanced its ratchet";
}

TEST_F(SealingTest, SealedMessagesOpenUnderTheEpochKeyAndNeverRepeat) {
  auto ctx = *make_context(engine());
  const auto content = Bytes{0, 1, 1, 'h', 'i'};
  // Sealing identical content twice is expected to give different posts.
  auto a = encrypt_message(ctx, *group, conv, content, ctx.post_room);
  auto b = encrypt_message(ctx, *group, conv, content, ctx.post_room);
  ASSERT_TRUE(a && b);
  EXPECT_NE(post_digest(*a), post_digest(*b));
  // post_digest is the SHA-256 of the sealed post bytes.
  EXPECT_EQ(post_digest(*a), core::sha256_digest(*a));

  auto opened = core::open_sealed_frame(conv.epoch.wire, core::SealDomain::Wire, conv.epoch.tag, *a);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->frame_class.byte, core::FrameClass::kApplication);
  // Bound to the tag: the same key under another tag does not open it.
  auto other_tag = conv.epoch.tag;
  // Flipping one bit of the tag is enough to make the open fail.
  other_tag[0] ^= 1;
  EXPECT_FALSE(core::open_sealed_frame(conv.epoch.wire, core::SealDomain::Wire, other_tag, *a));
}

}  // namespace
}  // namespace tessary::engine
