// How message posts of an epoch window become stored messages on Alice's side: what is stored once,
// what is passed over, what the stored row says, and how the previous epoch's window is read out.
#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "engine/messages.hpp"
#include "engine/sending.hpp"
#include "mls/storage.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine::testing {
namespace {


class Messages : public EpochTest {
 protected:
  std::vector<const store::MsgRec*> stored(Device& d) {
    std::vector<const store::MsgRec*> out;
    for (const auto& m : d->records().messages) {
      if (m.conv == conv) out.push_back(&m);
    }
    return out;
  }
  // Bob's content bytes, sealed for his current epoch.
  Bytes sealed_content(BytesView content) {
    auto ctx = make_context(*bob);
    auto group = load_group(bob->storage(), conv);
    EXPECT_TRUE(ctx && group);
    auto data = encrypt_message(*ctx, *group, conv_of(*bob), content, ctx->post_room);
    EXPECT_TRUE(data);
    return data ? *data : Bytes{};
  }
};

TEST_F(Messages, OwnAndRepeatedPostsAreStoredOnce) {
  // Alice's own queued message comes back from the ledger: it is hers, not a second copy.
  auto id = queue_message(*alice, conv, encode_text_content("mine"), "mine", std::nullopt);
  ASSERT_TRUE(id);
  post(alice, alice->records().outbox.back().data, 20);
  const auto bobs = sealed_text(bob, "his");
  post(bob, bobs, 30);
  fake.set_slot(100);
  ASSERT_EQ(pass(alice), EpochStep::Quiet);
  // The cursor is put back, as when a listing returns the same posts again.
  conv_of(*alice).epoch.cursor.reset();
  ASSERT_EQ(pass(alice), EpochStep::Quiet);
  EXPECT_EQ(texts(alice), (std::vector<std::string>{"mine", "his"}));
  EXPECT_EQ(summary.received, 1u);
}

TEST_F(Messages, ContentIsStoredAsItsTextOrAPlaceholder) {
  struct Case {
    Bytes content;
    std::string text;
  };
  Bytes future{0x00, 0x01, 0x02};  // type 1 in a version this build does not know
  const std::string body = "from a newer build";
  future.insert(future.end(), body.begin(), body.end());
  const Case cases[] = {
      {encode_text_content("plain"), "plain"},
      {future, "[unsupported content type 1 version 2]"},
      {Bytes{0x00}, "[malformed content]"},
  };
  std::uint64_t slot = 20;
  for (const auto& c : cases) post(bob, sealed_content(c.content), slot++);
  fake.set_slot(100);
  ASSERT_EQ(pass(alice), EpochStep::Quiet);
  const auto got = stored(alice);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->text, cases[i].text);
    EXPECT_EQ(got[i]->sender, bob->wallet());
    EXPECT_FALSE(got[i]->outgoing);
    EXPECT_TRUE(got[i]->verified);
    EXPECT_EQ(got[i]->epoch, 1u);
  }
}

// Alice's own commit removes Bob's leaf at slot 500: what he posted at that slot still counts,
// what he posted after it does not.
TEST_F(Messages, RemovedSendersMessagesCountUpToTheRemovingCommit) {
  auto group = load_group(alice->storage(), conv);
  ASSERT_TRUE(group);
  auto removal = group->commit_remove({1}, setup_rng);
  ASSERT_TRUE(removal);
  const auto commit = sealed_frame(alice, core::FrameClass::kCommit, removal->commit);
  conv_of(*alice).own_posts.emplace_back(1, post_digest(commit));
  post(bob, sealed_text(bob, "at 500"), 500);
  post(alice, commit, 500);
  post(bob, sealed_text(bob, "at 501"), 501);
  fake.set_slot(700);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  EXPECT_EQ(texts(alice), std::vector<std::string>{"at 500"});
  ASSERT_TRUE(conv_of(*alice).previous);
  EXPECT_EQ(conv_of(*alice).previous->removed, std::vector<std::uint32_t>{1});

  // The previous epoch's window keeps the same rule for what is listed there later.
  post(bob, sealed_text(bob, "at 600, listed late"), 600);
  fake.set_slot(800);
  auto ctx = make_context(*alice);
  auto after = load_group(alice->storage(), conv);
  ASSERT_TRUE(ctx && after);
  const WalletPair wallets{alice->wallet(), bob->wallet()};
  auto done = decode_epoch_messages(*ctx, *after, conv_of(*alice), wallets, alice->records().messages, 800, kNoLimit,
                                    summary);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(texts(alice), std::vector<std::string>{"at 500"});
}

// A device its owner revoked may still be heard from, but it must not clear the marks that show
// the peer's renewal.
TEST_F(Messages, OnlyAVerifiedMessageClearsTheRenewalMarks) {
  auto& c = conv_of(*alice);
  c.renewed_by = std::pair{Bytes(16, 0x42), std::uint64_t{10}};
  c.renewal_declined = true;
  revoke(bob->wallet(), bob->device_key(), 50);
  post(bob, sealed_text(bob, "from a revoked device"), 60);
  fake.set_slot(100);
  ASSERT_EQ(pass(alice), EpochStep::Quiet);
  EXPECT_TRUE(conv_of(*alice).answered);
  EXPECT_EQ(conv_of(*alice).heard_epoch, 1u);
  EXPECT_TRUE(conv_of(*alice).renewed_by);
  EXPECT_TRUE(conv_of(*alice).renewal_declined);
  EXPECT_FALSE(stored(alice).back()->verified);

  revoke(bob->wallet(), bob->device_key(), 0);
  post(bob, sealed_text(bob, "verified again"), 110);
  fake.set_slot(200);
  ASSERT_EQ(pass(alice), EpochStep::Quiet);
  EXPECT_TRUE(stored(alice).back()->verified);
  EXPECT_FALSE(conv_of(*alice).renewed_by);
  EXPECT_FALSE(conv_of(*alice).renewal_declined);
}

// A group of Alice's that also holds a device of a third wallet, a second device of her own wallet
// and a device of Bob's wallet that signs with a key other than the one its credential names.
class OtherSenders : public Messages {
 protected:
  struct Member {
    mls::MemoryKeyValueStore store;
    std::optional<mls::Group> group;
  };

  mls::KeyPackage package(Member& m, const Bytes32& wallet, const Bytes32& named_device, std::uint8_t seed) {
    const SecretBytes priv(Bytes(32, seed));
    mls::KeyPackageParams p;
    p.credential = core::make_credential(wallet, named_device).credential;
    p.signature_private_key = priv;
    p.lifetime = mls::Lifetime{now() - 3600, now() + 259200};
    p.capabilities = core::leaf_capabilities();
    auto kp = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), p, m.store, setup_rng);
    EXPECT_TRUE(kp);
    return kp->key_package;
  }
  static Bytes32 device_of(std::uint8_t seed) { return *crypto::ed25519_public_from_seed(SecretBytes(Bytes(32, seed))); }

  // Makes the group with Alice and the three, and makes it the conversation under test.
  void make_group() {
    std::vector<mls::KeyPackage> kps{package(carol, filled(0xC3), device_of(0x31), 0x31),
                                     package(alice2, alice->wallet(), device_of(0x32), 0x32),
                                     package(masked, bob->wallet(), filled(0x77), 0x33)};
    auto group = mls::Group::create(alice->storage(), core::group_create_config(), member_identity(*alice), now(),
                                    setup_rng);
    ASSERT_TRUE(group);
    auto added = group->commit_add(kps, now(), setup_rng);
    ASSERT_TRUE(added && added->welcome);
    ASSERT_TRUE(group->merge_pending_commit());
    const std::pair<Member*, std::uint8_t> joiners[] = {{&carol, 0x31}, {&alice2, 0x32}, {&masked, 0x33}};
    for (auto [m, seed] : joiners) {
      auto joined = mls::Group::join(m->store, core::group_create_config(), *added->welcome, group->export_tree(),
                                     Bytes(32, seed));
      ASSERT_TRUE(joined);
      m->group.emplace(std::move(*joined));
    }
    alice->records().conversations.push_back(conversation_record(*group, bob->wallet(), bob->device_key()));
    conv = group->group_id();
  }
  Bytes sealed_by(Member& m, BytesView content) {
    auto message = m.group->create_message(content, setup_rng);
    EXPECT_TRUE(message);
    const auto& e = conv_of(*alice).epoch;
    auto sealed = core::seal_frame(setup_rng, e.wire, core::SealDomain::Wire, e.tag,
                                   core::FrameClass{core::FrameClass::kApplication}, *message);
    EXPECT_TRUE(sealed);
    return *sealed;
  }

  Member carol;
  Member alice2;
  Member masked;
};

TEST_F(OtherSenders, ThirdWalletIsPassedOverOwnWalletIsNotThePeerAndAMaskedCloserIsNoCloser) {
  make_group();
  conv_of(*alice).answered = false;  // as a started conversation before any answer
  const std::vector<std::pair<Bytes, std::uint64_t>> closes{{Bytes{1, 2, 3}, 4}};
  fake.add_post(tag_of(alice), sealed_by(carol, encode_text_content("third wallet")), 20);
  fake.add_post(tag_of(alice), sealed_by(alice2, encode_text_content("alice's other device")), 21);
  fake.set_slot(100);
  ASSERT_EQ(pass(alice), EpochStep::Quiet);
  auto got = stored(alice);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->text, "alice's other device");
  EXPECT_EQ(got[0]->sender, alice->wallet());
  EXPECT_FALSE(got[0]->outgoing);
  // Only the peer's messages count as hearing from the peer.
  EXPECT_FALSE(conv_of(*alice).answered);
  EXPECT_FALSE(conv_of(*alice).heard_epoch);

  fake.add_post(tag_of(alice), sealed_by(masked, encode_closure_content(closes)), 120);
  fake.set_slot(200);
  ASSERT_EQ(pass(alice), EpochStep::Quiet);
  got = stored(alice);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->sender, bob->wallet());
  EXPECT_EQ(got[1]->closes, closes);
  EXPECT_FALSE(got[1]->closer);
  EXPECT_FALSE(got[1]->verified);
}

// The previous epoch's window, read directly: Bob's messages at 600, 700, 800, 1000 and 1001 of a
// window that closes at 1000. Each case starts from the same saved state.
class PreviousWindow : public Messages {
 protected:
  PreviousWindow() {
    for (const std::uint64_t slot : {600, 700, 800, 1000, 1001}) post(bob, sealed_text(bob, std::to_string(slot)), slot);
    fake.set_slot(2000);
  }
  struct Read {
    bool done;
    std::vector<std::string> texts;
    bool previous_kept;
  };
  Read read(std::uint64_t current, std::uint64_t floor) {
    EXPECT_TRUE(reload_state(*alice));
    auto& c = conv_of(*alice);
    c.previous = store::PastRec{c.epoch.tag, c.epoch.wire, std::nullopt, 1000, 0, {}};
    auto ctx = make_context(*alice);
    auto group = load_group(alice->storage(), conv);
    EXPECT_TRUE(ctx && group);
    const WalletPair wallets{alice->wallet(), bob->wallet()};
    auto done = decode_epoch_messages(*ctx, *group, c, wallets, alice->records().messages, current, floor, summary);
    EXPECT_TRUE(done) << to_string(done.error());
    return Read{done && *done, texts(alice), conv_of(*alice).previous.has_value()};
  }
};

TEST_F(PreviousWindow, EndsAfterItsCloseAndListsAgainOnlyUpToTheFloor) {
  using S = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> page_limit;
    std::uint64_t current;
    std::uint64_t floor;
    Read expected;
  };
  const Case cases[] = {
      {"read to its close", {}, 1000, kNoLimit, {true, S{"600", "700", "800", "1000"}, true}},
      {"read past its close", {}, 1001, kNoLimit, {true, S{"600", "700", "800", "1000"}, false}},
      {"listing stopped early, listed again", 2, 1001, kNoLimit, {true, S{"600", "700", "800", "1000"}, false}},
      {"listing stopped early, the floor below", 2, 1001, 650, {false, S{"600"}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.view(1).page_limit = c.page_limit;
    fake.view(2).page_limit = c.page_limit;
    const auto got = read(c.current, c.floor);
    EXPECT_EQ(got.done, c.expected.done);
    EXPECT_EQ(got.texts, c.expected.texts);
    EXPECT_EQ(got.previous_kept, c.expected.previous_kept);
  }
}

}  // namespace
}  // namespace tessary::engine::testing
