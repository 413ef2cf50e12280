// The sync driver over whole profiles: key-package upkeep, which conversations it walks, and what a
// conversation that fails midway leaves in the records and in the summary.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/content.hpp"
#include "engine/key_packages.hpp"
#include "engine/requests.hpp"
#include "engine/sealing.hpp"
#include "engine/sending.hpp"
#include "engine/sync.hpp"
#include "mls/key_package.hpp"
#include "mls/suite.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine {
namespace {

class PackageUpkeep : public testing::EngineTest {
 protected:
  std::uint64_t now() { return *now_seconds(clock); }

  // A package whose private half the profile's storage holds.
  store::PackageRec held(bool reserve, std::uint64_t not_before, std::uint64_t not_after) {
    auto& e = engine();
    mls::KeyPackageParams params;
    params.credential = core::make_credential(e.wallet(), e.device_key()).credential;
    params.signature_private_key = e.device().private_key;
    params.lifetime = mls::Lifetime{not_before, not_after};
    params.capabilities = core::leaf_capabilities();
    auto b = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), params, e.storage(), rng);
    EXPECT_TRUE(b);
    return {b->ref, reserve, not_before, not_after};
  }
};

TEST_F(PackageUpkeep, PublishesForWhatIsHeldAndRemovesAPackageADayAfterItsEnd) {
  const auto t = now();
  const auto young = [&] { return held(false, t - 3600, t + 259200 - 3600); };
  const auto reserve = [&] { return held(true, t - 3600, t + 2592000); };
  struct Case {
    const char* name;
    std::function<std::vector<store::PackageRec>()> packages;
    bool spend_first = false;    // a join used the first package's private half
    bool ordinary_published;
    std::optional<std::size_t> removed;  // index of the package removed for age
    bool reserve_published = false;
  };
  const Case cases[] = {
      {"no packages: nothing is published", [] { return std::vector<store::PackageRec>{}; }, false, false, {}},
      {"a young ordinary and a reserve", [&] { return std::vector{young(), reserve()}; }, false, false, {}},
      {"the young ordinary was used by a join", [&] { return std::vector{young(), reserve()}; }, true, true, {}},
      {"a day after its end less a second",
       [&] { return std::vector{young(), reserve(), held(false, t - 400000, t - 86400 + 1)}; }, false, false, {}},
      {"a day after its end", [&] { return std::vector{young(), reserve(), held(false, t - 400000, t - 86400)}; },
       false, false, 2},
      {"a reserve with 259200 s left", [&] { return std::vector{young(), held(true, t - 3600, t + 259200)}; }, false,
       false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& e = engine();
    e.records().packages = c.packages();
    const auto before = e.records().packages;
    if (c.spend_first) mls::delete_key_package(e.storage(), before[0].hash_ref);
    ASSERT_TRUE(save_state(e));

    auto summary = sync_profile(e);
    ASSERT_TRUE(summary) << to_string(summary.error());
    EXPECT_TRUE(summary->faults.empty());
    const auto& after = e.records().packages;
    std::vector<store::PackageRec> kept = before;
    if (c.removed) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*c.removed));
    const std::size_t published = (c.ordinary_published ? 1 : 0) + (c.reserve_published ? 1 : 0);
    ASSERT_EQ(after.size(), kept.size() + published);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), after.begin()));
    if (c.ordinary_published) {
      EXPECT_FALSE(after[kept.size()].reserve);
    }
    if (c.reserve_published) {
      EXPECT_TRUE(after.back().reserve);
      EXPECT_EQ(after.back().not_before, t - 3600);
      EXPECT_EQ(after.back().not_after, t + 2592000);
    }
    if (c.removed) {
      EXPECT_FALSE(mls::load_key_package(e.storage(), before[*c.removed].hash_ref));
    }
    EXPECT_EQ(summary->posted, published);
  }
}

class SyncWalk : public testing::EpochTest {
 protected:
  SyncWalk() {
    // No key update falls due by age while these tests walk.
    conv_of(*alice).last_update = now();
    conv_of(*bob).last_update = now();
  }

  Bytes sealed_for(testing::Device& from, const Bytes& id, std::string_view text) {
    auto ctx = make_context(*from);
    EXPECT_TRUE(ctx);
    auto group = load_group(from->storage(), id);
    EXPECT_TRUE(group);
    auto data = encrypt_message(*ctx, *group, conv_of(*from, id), encode_text_content(text), ctx->post_room);
    EXPECT_TRUE(data);
    return *data;
  }
  // A conversation between the two, with no key update due on either side.
  Bytes quiet_conversation(store::ConvState bob_state = store::ConvState::Active) {
    const Bytes id = testing::make_conversation(*alice, *bob, now(), setup_rng, bob_state);
    conv_of(*alice, id).last_update = now();
    conv_of(*bob, id).last_update = now();
    return id;
  }
  // What the device received in that conversation.
  std::vector<std::string> texts_in(testing::Device& d, const Bytes& id) {
    std::vector<std::string> out;
    for (const auto& m : d->records().messages) {
      if (m.conv == id && !m.outgoing) out.push_back(m.text);
    }
    return out;
  }
  Result<SyncSummary, EngineError> sync(testing::Device& d) {
    EXPECT_TRUE(save_state(*d));
    return sync_profile(*d);
  }
};

// A conversation that fails after a save keeps what that save holds, in the records and in the
// summary's counts, and the conversations after it are still read.
TEST_F(SyncWalk, AFailingConversationKeepsWhatItSavedAndTheNextIsRead) {
  const Bytes later = quiet_conversation();
  post(alice, sealed_text(alice, "before the update"), 20);
  post(alice, key_update_post(alice), 100);
  fake.add_post(conv_of(*alice, later).epoch.tag, sealed_for(alice, later, "in the later one"), 30);
  fake.set_slot(400);
  ASSERT_EQ(pass(alice), EpochStep::Advanced);
  // The two sources report one post of the new epoch two ways.
  const auto odd = fake.add_post(tag_of(alice), Bytes{1, 2, 3}, 410);
  fake.view(2).data[{odd.signature, 0}] = Bytes{3, 2, 1};
  fake.set_slot(500);
  // Bob's text, posted by this sync after epoch 1's window closed, is sealed again for epoch 2.
  ASSERT_TRUE(queue_message(*bob, conv, encode_text_content("late from bob"), "late from bob", std::nullopt));
  const auto posts = fake.view(1).count(tools::LedgerOp::Post);

  auto summary = sync(bob);
  ASSERT_TRUE(summary) << to_string(summary.error());
  ASSERT_EQ(summary->faults.size(), 1u);
  EXPECT_EQ(summary->faults[0].error.kind(), EngineError::Kind::Disagree);
  EXPECT_EQ(summary->faults[0].conversation, conv);
  // Epoch 1 was read and saved before epoch 2 failed: both stay counted.
  EXPECT_EQ(conv_of(*bob).epoch.number, 2u);
  EXPECT_EQ(texts_in(bob, conv), std::vector<std::string>{"before the update"});
  EXPECT_EQ(texts_in(bob, later), std::vector<std::string>{"in the later one"});
  EXPECT_EQ(summary->received, 2u);
  EXPECT_EQ(summary->epochs, 1u);
  EXPECT_EQ(summary->resent, 1u);
  // Posts made during the failed attempt are on the ledger and stay counted.
  EXPECT_EQ(summary->posted, fake.view(1).count(tools::LedgerOp::Post) - posts);
  EXPECT_EQ(summary->posted, 2u);

  // The records match the file: reopening shows the same.
  reopen(bob);
  EXPECT_EQ(conv_of(*bob).epoch.number, 2u);
  EXPECT_EQ(texts_in(bob, conv), std::vector<std::string>{"before the update"});
}

// One sync walks at most 64 epochs of a conversation; the next goes on where it stopped.
TEST_F(SyncWalk, ABacklogOf100EpochsTakesTwoSyncs) {
  std::uint64_t slot = 100;
  for (int i = 0; i < 100; ++i) {
    post(alice, key_update_post(alice), slot);
    slot += 300;
    fake.set_slot(slot);
    ASSERT_EQ(pass(alice), EpochStep::Advanced) << i;
    conv_of(*alice).last_update = now();
  }
  ASSERT_EQ(conv_of(*alice).epoch.number, 101u);

  auto first = sync(bob);
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_TRUE(first->faults.empty());
  EXPECT_EQ(first->epochs, 64u);
  EXPECT_EQ(conv_of(*bob).epoch.number, 65u);

  auto second = sync(bob);
  ASSERT_TRUE(second) << to_string(second.error());
  EXPECT_EQ(second->epochs, 36u);
  EXPECT_EQ(conv_of(*bob).epoch.number, 101u);
  EXPECT_EQ(conv_of(*bob).epoch.tag, conv_of(*alice).epoch.tag);
}

TEST_F(SyncWalk, ARequestIsNotWalkedUntilAccepted) {
  const Bytes request = quiet_conversation(store::ConvState::Request);
  fake.add_post(conv_of(*alice, request).epoch.tag, sealed_for(alice, request, "waiting for an answer"), 30);
  fake.set_slot(100);
  const auto epoch = conv_of(*bob, request).epoch;

  auto summary = sync(bob);
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->received, 0u);
  EXPECT_TRUE(texts_in(bob, request).empty());
  EXPECT_EQ(conv_of(*bob, request).epoch, epoch);

  ASSERT_TRUE(accept_request(*bob, request));
  summary = sync(bob);
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(texts_in(bob, request), std::vector<std::string>{"waiting for an answer"});
}

}  // namespace
}  // namespace tessary::engine
