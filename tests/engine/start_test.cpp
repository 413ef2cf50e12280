// Starting a conversation: which existing conversation is reused, what is cleared away, which of
// the peer's key packages is chosen, and what a start that created its conversation answers.
#include <gtest/gtest.h>

#include <string>

#include "chain/identity_directory.hpp"
#include "engine/key_packages.hpp"
#include "engine/requests.hpp"
#include "engine/rows.hpp"
#include "engine/sending.hpp"
#include "engine/start.hpp"
#include "engine/sync.hpp"
#include "tests/engine/invitation_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::InvitationTest;
using testing::member_identity;

class StartTest : public InvitationTest {
 protected:
  StartTest() { fake.set_slot(100); }

  // A package of that device at its key-package tag.
  PackagePost publish(const mls::MemberIdentity& id, const Bytes32& device, std::uint64_t not_before,
                      std::uint64_t life, std::uint64_t slot) {
    auto post = key_package_post(id, {not_before, not_before + life}, scratch_);
    fake.add_post(core::key_package_tag(device), post.data, slot);
    return post;
  }
  PackagePost publish_bob(std::uint64_t slot = 20) {
    return publish(member_identity(*bob), bob->device_key(), now() - 3600, 259200, slot);
  }

  void make_stuck(store::ConvRec& c) {
    store::CandRec cand;
    cand.pos = {50, tools::fake_signature(77), 0};
    cand.status.value = store::CandStatus::Unresolved{{}, {100, 500, 900}};
    c.candidates.push_back(cand);
    ASSERT_TRUE(conversation_stuck(c));
  }

  Result<Bytes, EngineError> start() { return start_conversation(*alice, bob->wallet()); }

  // The package that the newest knock at Bob's inbox is sealed to, by the prefix it names.
  Bytes knocked_prefix() {
    const auto& txs = fake.transactions();
    for (auto tx = txs.rbegin(); tx != txs.rend(); ++tx) {
      for (const auto& ins : tx->instructions) {
        if (std::find(ins.tags.begin(), ins.tags.end(), bob_inbox) == ins.tags.end()) continue;
        auto knock = core::decode_knock(ins.data);
        if (knock) return Bytes(knock->prefix.begin(), knock->prefix.end());
      }
    }
    ADD_FAILURE() << "no knock at Bob's inbox";
    return {};
  }
  static Bytes prefix(const Bytes& ref) { return Bytes(ref.begin(), ref.begin() + 8); }

  const store::ConvRec* alice_conv(BytesView id) {
    for (const auto& c : alice->records().conversations) {
      if (std::ranges::equal(c.id, id)) return &c;
    }
    return nullptr;
  }
};

TEST_F(StartTest, AUsableConversationIsReusedVerifiedFirst) {
  // No key package is published: a start that tried to create would fail.
  const Bytes unverified = another_conversation();
  conv_of(*alice, unverified).peer_verified = false;
  struct Case {
    const char* name;
    bool conv_verified;
    Bytes expected;
  };
  const Case cases[] = {
      {"a verified conversation before an unverified one", true, conv},
      {"only unverified ones: the first", false, conv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conv_of(*alice).peer_verified = c.conv_verified;
    ASSERT_TRUE(save_state(*alice));
    const auto count = alice->records().conversations.size();
    auto id = start();
    ASSERT_TRUE(id) << to_string(id.error());
    EXPECT_EQ(*id, c.expected);
    EXPECT_EQ(alice->records().conversations.size(), count);
  }
  // A verified conversation that cannot be used is not traded for an unverified one.
  make_stuck(conv_of(*alice));
  conv_of(*alice).peer_verified = true;
  const auto stuck_epoch = conv_of(*alice).epoch.number;
  ASSERT_TRUE(save_state(*alice));
  const auto published = publish_bob();
  auto id = start();
  ASSERT_TRUE(id) << to_string(id.error());
  EXPECT_NE(*id, conv);
  EXPECT_NE(*id, unverified);

  // The stuck one is set aside with its history; the unverified one is untouched.
  const auto* stuck = alice_conv(conv);
  ASSERT_NE(stuck, nullptr);
  EXPECT_TRUE(stuck->retired);
  EXPECT_FALSE(load_group(alice->storage(), conv));
  EXPECT_FALSE(alice_conv(unverified)->retired);
  EXPECT_TRUE(load_group(alice->storage(), unverified));

  const auto* made = alice_conv(*id);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->state, store::ConvState::Active);
  EXPECT_TRUE(made->peer_verified);
  EXPECT_FALSE(made->answered);
  EXPECT_EQ(made->peer_device, bob->device_key());
  // The new conversation announces the one it replaces.
  EXPECT_EQ(made->replaces, (std::vector<std::pair<Bytes, std::uint64_t>>{{conv, stuck_epoch}}));
  // Its commit won at once here, so the invitation already knocked at Bob's inbox.
  EXPECT_EQ(knocked_prefix(), prefix(published.ref));
}

TEST_F(StartTest, AConversationWhoseFirstCommitWasClearedIsDeleted) {
  retire_conversation(alice->records(), conv);
  auto group = mls::Group::create(alice->storage(), core::group_create_config(), member_identity(*alice), now(),
                                  setup_rng);
  ASSERT_TRUE(group);
  const Bytes cleared = group->group_id();
  alice->records().conversations.push_back(
      testing::conversation_record(*group, bob->wallet(), bob->device_key()));
  ASSERT_EQ(alice_conv(cleared)->epoch.number, 0u);
  ASSERT_TRUE(save_state(*alice));
  publish_bob();

  auto id = start();
  ASSERT_TRUE(id) << to_string(id.error());
  EXPECT_NE(*id, cleared);
  EXPECT_FALSE(alice_conv(cleared));
  EXPECT_FALSE(load_group(alice->storage(), cleared));
  // The conversation just made, at epoch 0 with its commit pending, is reused by the next start.
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST_F(StartTest, TheBestPackageOfAnyAuthorizedDeviceIsChosen) {
  retire_conversation(alice->records(), conv);
  ASSERT_TRUE(save_state(*alice));
  const auto second = stranger(bob->wallet());
  add_device(bob->wallet(), second.device.public_key, 1);
  // Bob's first device publishes only a reserve, his second an ordinary package.
  publish(member_identity(*bob), bob->device_key(), now() - 3600, kReservePackageLifetime, 20);
  const auto ordinary = publish(second.identity(), second.device.public_key, now() - 7200, 259200, 21);

  auto id = start();
  ASSERT_TRUE(id) << to_string(id.error());
  const auto* made = alice_conv(*id);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->peer_device, second.device.public_key);
  EXPECT_EQ(knocked_prefix(), prefix(ordinary.ref));
}

// Within one transaction every post is weighed: a later start wins, a tie keeps the first met.
TEST_F(StartTest, PackagesOfOneTransactionAreWeighedInOrder) {
  const auto nb = now() - 3600;
  const auto bob_id = member_identity(*bob);
  const auto tag = core::key_package_tag(bob->device_key());
  auto package = [&](const mls::MemberIdentity& id, std::uint64_t not_before) {
    return key_package_post(id, {not_before, not_before + 259200}, scratch_);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const mls::MemberIdentity*, std::uint64_t>> posts;
    std::size_t chosen;
  };
  const auto alice_id = member_identity(*alice);
  const Case cases[] = {
      {"equal starts: the first met stays", {{&bob_id, nb}, {&bob_id, nb}}, 0},
      {"a later start wins", {{&bob_id, nb - 10}, {&bob_id, nb}}, 1},
      {"another wallet's credential is ignored", {{&bob_id, nb}, {&alice_id, nb + 10}}, 0},
  };
  std::uint64_t slot = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& other : alice->records().conversations) retire_conversation(alice->records(), Bytes(other.id));
    ASSERT_TRUE(save_state(*alice));
    std::vector<chain::PostInstruction> posts;
    std::vector<Bytes> refs;
    for (const auto& [id, not_before] : c.posts) {
      auto p = package(*id, not_before);
      posts.push_back({{tag}, std::move(p.data)});
      refs.push_back(std::move(p.ref));
    }
    fake.add(posts, ++slot);

    auto id = start();
    ASSERT_TRUE(id) << to_string(id.error());
    EXPECT_EQ(knocked_prefix(), prefix(refs[c.chosen]));
  }
}

TEST_F(StartTest, APostTooSmallForAKnockRefusesAndKeepsWhatWasCleared) {
  make_stuck(conv_of(*alice));
  ASSERT_TRUE(save_state(*alice));
  const auto saved = alice->records();
  publish_bob();
  fake.view(1).post_room = 1327;

  auto id = start();
  ASSERT_FALSE(id);
  EXPECT_EQ(to_string(id.error()),
            to_string(EngineError::refused("this ledger's posts are too small for a knock; enable v1 transactions")));
  EXPECT_EQ(alice->records(), saved);
  EXPECT_TRUE(load_group(alice->storage(), conv));

  fake.view(1).post_room = 1328;
  EXPECT_TRUE(start());
}

// Once the new conversation is saved, a failed post leaves it for the next sync to post: the start
// answers its id.
TEST_F(StartTest, ACreatedConversationIsAnsweredWhenItsPostFails) {
  retire_conversation(alice->records(), conv);
  ASSERT_TRUE(save_state(*alice));
  publish_bob();
  alice_posts->failures.push_back(chain::LedgerError::unavailable("connection failed"));

  auto id = start();
  ASSERT_TRUE(id) << to_string(id.error());
  EXPECT_EQ(alice_posts->posts, 0u);
  reopen(alice);
  const auto* made = alice_conv(*id);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->pending_invite);
  EXPECT_FALSE(alice->records().outbox.empty());

  // The next start reuses it and posts its commit.
  auto again = start();
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(*again, *id);
  EXPECT_GT(alice_posts->posts, 0u);
}

// Block times two hours behind this machine's clock put the landing of the invitation's commit
// before its package's lifetime: the start that sees it refuses with the reason and keeps the dead
// conversation marked undelivered; a sync that sees it later reports it once.
class LaggingLedgerStart : public StartTest {
 protected:
  LaggingLedgerStart() {
    retire_conversation(alice->records(), conv);
    EXPECT_TRUE(save_state(*alice));
    publish_bob();
    fake.set_block_time_base(kLaggingBase);
  }
  static constexpr std::int64_t kLaggingBase = 1'700'000'000 - 7200;

  const store::ConvRec* started() {
    const auto& cs = alice->records().conversations;
    return cs.empty() || cs.back().retired ? nullptr : &cs.back();
  }
  // The refusal for a commit whose post is a candidate of the conversation, judged at its slot.
  std::string refusal(const store::ConvRec& c) {
    EXPECT_EQ(c.candidates.size(), 1u);
    const auto judged = static_cast<std::uint64_t>(kLaggingBase) + (c.candidates.empty() ? 0 : c.candidates[0].pos.slot);
    return "refused: this device's invitation was not delivered: the invited key package was not valid when its "
           "commit landed; start the conversation again: key package valid from " +
           std::to_string(now() - 3600) + " until before " + std::to_string(now() - 3600 + 259200) +
           ", judged at " + std::to_string(judged);
  }
  void expect_dead(const store::ConvRec& c) {
    EXPECT_TRUE(c.undelivered);
    EXPECT_FALSE(c.pending_invite);
    EXPECT_FALSE(load_group(alice->storage(), c.id)->pending_commit());
  }
};

TEST_F(LaggingLedgerStart, TheStartsOwnSyncRefusesWithTheReasonAndKeepsTheConversation) {
  auto id = start();
  ASSERT_FALSE(id);
  reopen(alice);
  const auto* dead = started();
  ASSERT_NE(dead, nullptr);
  EXPECT_EQ(to_string(id.error()), refusal(*dead));
  expect_dead(*dead);
  // Nobody else is in its group, so nothing is taken for it.
  EXPECT_FALSE(queue_message(*alice, dead->id, encode_text_content("hi"), "hi", std::nullopt));

  // Once the ledger's times agree again, starting again replaces it.
  const Bytes dead_id = dead->id;
  fake.set_block_time_base(1'700'000'000);
  auto again = start();
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_NE(*again, dead_id);
  EXPECT_FALSE(alice_conv(dead_id));
}

TEST_F(LaggingLedgerStart, ALaterSyncReportsItOnce) {
  alice_posts->failures.push_back(chain::LedgerError::unavailable("connection failed"));
  auto id = start();
  ASSERT_TRUE(id) << to_string(id.error());

  auto first = sync_profile(*alice);
  ASSERT_TRUE(first) << to_string(first.error());
  const auto* dead = alice_conv(*id);
  ASSERT_NE(dead, nullptr);
  expect_dead(*dead);
  ASSERT_EQ(first->faults.size(), 1u);
  EXPECT_EQ(first->faults[0].conversation, *id);
  EXPECT_EQ(to_string(first->faults[0].error), refusal(*dead));

  auto second = sync_profile(*alice);
  ASSERT_TRUE(second) << to_string(second.error());
  EXPECT_TRUE(second->faults.empty());
}

// Each road on which this device's invitation never reaches the peer. Afterwards nobody but this
// device is in the conversation's group: a send is refused before anything changes, and no key
// update is committed there, however old its key grows.
enum class Road : std::uint8_t {
  RefusedAtLandingFoundByTheStart,
  RefusedAtLandingFoundByALaterSync,
  InvitationNotQueuedAfterItsCommitWon,
  CommitHoldingTheInvitationGivenUp,
  InvitationBatchGivenUp,
};

class UndeliveredRoads : public StartTest, public ::testing::WithParamInterface<Road> {
 protected:
  static constexpr std::int64_t kTwoHoursBehind = 1'700'000'000 - 7200;

  UndeliveredRoads() {
    retire_conversation(alice->records(), conv);
    EXPECT_TRUE(save_state(*alice));
    publish_bob();
  }

  void walk(Road road) {
    switch (road) {
      case Road::RefusedAtLandingFoundByTheStart:
        fake.set_block_time_base(kTwoHoursBehind);
        EXPECT_FALSE(start());
        return;
      case Road::RefusedAtLandingFoundByALaterSync:
        fake.set_block_time_base(kTwoHoursBehind);
        start_unposted();
        sync();
        return;
      case Road::InvitationNotQueuedAfterItsCommitWon: {
        // The commit wins, but the invitation it releases names a package that no longer parses.
        const Bytes id = start_unposted();
        auto& invite = *conv_of(*alice, id).pending_invite;
        ASSERT_FALSE(invite.invitees.empty());
        invite.invitees[0].second = Bytes{9, 9};
        ASSERT_TRUE(save_state(*alice));
        sync();
        return;
      }
      case Road::CommitHoldingTheInvitationGivenUp:
        alice_posts->failures.push_back(chain::LedgerError::invalid_request("refused"));
        EXPECT_TRUE(start());
        return;
      case Road::InvitationBatchGivenUp:
        start_unposted();
        ASSERT_TRUE(confirm_posts_or_fail(*alice));
        alice_posts->failures.push_back(chain::LedgerError::invalid_request("refused"));
        sync();
        return;
    }
  }

  // The start answers the conversation's id; its commit waits in the outbox.
  Bytes start_unposted() {
    alice_posts->failures.push_back(chain::LedgerError::unavailable("connection failed"));
    auto id = start();
    EXPECT_TRUE(id) << to_string(id.error());
    return id ? *id : Bytes{};
  }
  void sync() {
    auto synced = sync_profile(*alice);
    EXPECT_TRUE(synced) << to_string(synced.error());
  }
  // The one live conversation with Bob.
  const store::ConvRec* with_bob() {
    const store::ConvRec* found = nullptr;
    for (const auto& c : alice->records().conversations) {
      if (c.peer != bob->wallet() || c.retired) continue;
      EXPECT_EQ(found, nullptr) << "a second live conversation with Bob";
      found = &c;
    }
    return found;
  }
  std::size_t posts_at(const Bytes32& tag) const {
    std::size_t n = 0;
    for (const auto& tx : fake.transactions()) {
      for (const auto& ins : tx.instructions) n += static_cast<std::size_t>(std::ranges::count(ins.tags, tag));
    }
    return n;
  }
};

TEST_P(UndeliveredRoads, NothingIsSentThereAndNoKeyUpdateIsCommitted) {
  walk(GetParam());
  reopen(alice);
  const auto* lost = with_bob();
  ASSERT_NE(lost, nullptr);
  EXPECT_TRUE(lost->undelivered);
  EXPECT_FALSE(lost->pending_invite);
  const Bytes id = lost->id;
  const Bytes32 tag = lost->epoch.tag;

  const auto state_file = alice.folder / "state.bin";
  const Bytes before = test_support::read_raw(state_file);
  auto sent = send_text(*alice, id, "anyone there?");
  ASSERT_FALSE(sent);
  EXPECT_EQ(to_string(sent.error()),
            "refused: this conversation's invitation never reached the other person, so nothing can be sent in it");
  EXPECT_EQ(test_support::read_raw(state_file), before);

  const auto posts = posts_at(tag);
  clock.advance(std::chrono::hours(25));
  fake.set_slot(fake.slot() + 225000);
  sync();
  const auto* after = with_bob();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->epoch.tag, tag);
  EXPECT_EQ(posts_at(tag), posts);
  EXPECT_FALSE(load_group(alice->storage(), id)->pending_commit());
  EXPECT_TRUE(std::ranges::none_of(alice->records().outbox, [](const store::OutboxRec& e) {
    return std::holds_alternative<store::OutboxPurpose::Commit>(e.purpose.value);
  }));
}

INSTANTIATE_TEST_SUITE_P(Roads, UndeliveredRoads,
                         ::testing::Values(Road::RefusedAtLandingFoundByTheStart,
                                           Road::RefusedAtLandingFoundByALaterSync,
                                           Road::InvitationNotQueuedAfterItsCommitWon,
                                           Road::CommitHoldingTheInvitationGivenUp, Road::InvitationBatchGivenUp));

}  // namespace
}  // namespace tessary::engine

namespace tessary::engine {
namespace {

// Anyone may post at a key-package tag: a transaction whose own bytes both sources refuse does not
// stop a start, but a source that cannot answer does.
TEST_F(StartTest, AKeyPackageTagIsNotBlockedByATransactionBothSourcesCondemn) {
  using chain::LedgerError;
  const auto bad = LedgerError::malformed("the first signature does not verify under the fee payer");
  retire_conversation(alice->records(), conv);
  ASSERT_TRUE(save_state(*alice));
  const auto published = publish_bob(20);
  const auto junk = fake.add_post(core::key_package_tag(bob->device_key()), Bytes{0x01, 0x00}, 21);
  fake.view(1).refused[junk.signature] = bad;
  struct Case {
    const char* name;
    LedgerError two;
    bool starts;
  };
  const Case cases[] = {
      {"source two cannot reach its node", LedgerError::unavailable("connection failed"), false},
      {"both refuse its bytes", bad, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.view(2).refused[junk.signature] = c.two;
    const auto count = alice->records().conversations.size();
    auto id = start();
    EXPECT_EQ(id.has_value(), c.starts);
    if (!id) {
      EXPECT_EQ(id.error().kind(), EngineError::Kind::Ledger);
      EXPECT_EQ(alice->records().conversations.size(), count);
      continue;
    }
    EXPECT_EQ(knocked_prefix(), prefix(published.ref));
  }
}

}  // namespace
}  // namespace tessary::engine

namespace tessary::engine {
namespace {

// A key-package tag anyone may fill: a package behind more junk than the first listing reads is
// found by the deeper scan, also when it lies on the scan's second page.
TEST_F(StartTest, TheDeeperScanFindsAPackageBehindTheNewestListings) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> page_limit;
    std::size_t older_junk;
  };
  const Case cases[] = {
      {"257 newer junk transactions", std::nullopt, 0},
      {"on the second page of 100 posts", 100, 150},
  };
  std::optional<Bytes32> previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& other : alice->records().conversations) retire_conversation(alice->records(), Bytes(other.id));
    ASSERT_TRUE(save_state(*alice));
    // Each case searches a device of its own; the one before is revoked.
    if (previous) revoke(bob->wallet(), *previous, 2);
    const auto device = stranger(bob->wallet());
    add_device(bob->wallet(), device.device.public_key, 1);
    previous = device.device.public_key;
    const auto tag = core::key_package_tag(device.device.public_key);

    std::uint64_t slot = fake.slot();
    for (std::size_t i = 0; i < c.older_junk; ++i) fake.add_post(tag, Bytes{0x01, 0x00}, ++slot);
    const auto published = publish(device.identity(), device.device.public_key, now() - 3600, 259200, ++slot);
    for (std::size_t i = 0; i < kKeyPackageFirstListing + 1; ++i) fake.add_post(tag, Bytes{0x01, 0x00}, ++slot);
    fake.view(1).page_limit = c.page_limit;
    fake.view(2).page_limit = c.page_limit;

    auto id = start();
    ASSERT_TRUE(id) << to_string(id.error());
    ASSERT_NE(alice_conv(*id), nullptr);
    EXPECT_EQ(alice_conv(*id)->peer_device, device.device.public_key);
    EXPECT_EQ(knocked_prefix(), prefix(published.ref));
  }
}

}  // namespace
}  // namespace tessary::engine
