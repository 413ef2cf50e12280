// Joining from an invitation: which invitations become requests, which are dropped for good, and
// which wait or count a try.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "chain/identity_directory.hpp"
#include "tests/engine/invitation_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::InvitationTest;
using testing::InviteSpec;
using testing::Stranger;

class JoinTest : public InvitationTest {};

// Each case builds an invitation from its spec, sets the ledger 5 slots past the knock, may first
// store a conversation under the same group id, and then joins. Every case must end as handled and
// seen, with no fault and nothing parked, whether or not it becomes a request.
TEST_F(JoinTest, SoundInvitationsBecomeRequestsAndTheRestAreDroppedForGood) {
  // Verified and Unverified both become a request and differ only in peer_verified; Dropped leaves
  // no request.
  enum class Outcome { Verified, Unverified, Dropped };
  struct Case {
    const char* name;
    std::function<InviteSpec()> spec;
    bool known_group = false;
    Outcome outcome;
  };
  // A third wallet that is neither Alice's nor Bob's, made once and shared by the cases that need
  // it.
  const auto carol = stranger(testing::filled(0xC3));
  const Case cases[] = {
      {"sound, from the device of an active conversation", [] { return InviteSpec{}; }, false, Outcome::Verified},
      {"9 bytes after the tree", [] { return InviteSpec{.trailing = 1}; }, false, Outcome::Dropped},
      {"7 bytes after the tree", [] { return InviteSpec{.trailing = -1}; }, false, Outcome::Dropped},
      {"start slot at the knock's slot", [] { return InviteSpec{.knock_slot = 60, .start_slot = 60}; }, false,
       Outcome::Verified},
      {"start slot one above the knock's", [] { return InviteSpec{.knock_slot = 60, .start_slot = 61}; }, false,
       Outcome::Dropped},
      {"three members", [&] { return InviteSpec{.also = {carol}}; }, false, Outcome::Dropped},
      {"two devices of the peer's wallet", [&] { return InviteSpec{.also = {stranger(alice->wallet())}}; }, false,
       Outcome::Dropped},
      {"the other member is Bob's own wallet",
       [&] { return InviteSpec{.inviter = stranger(bob->wallet())}; }, false, Outcome::Dropped},
      {"a group already stored", [] { return InviteSpec{}; }, true, Outcome::Dropped},
      {"a peer with no identity record",
       [&] { return InviteSpec{.inviter = stranger(testing::filled(0xD4))}; }, false, Outcome::Unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own package, so a join spending one leaves the next case its own.
    bob->records().packages.clear();
    fresh_package();
    conv_of(*bob).renewed_by.reset();
    conv_of(*bob).renewal_declined = true;
    summary = {};
    const auto before = bob->records().conversations.size();

    const auto inv = invite(c.spec());
    fake.set_slot(inv.knock.pos.slot + 5);
    // A Request record under the invitation's own group id, so the join finds the group already
    // stored and must drop the invitation.
    if (c.known_group) {
      store::ConvRec known;
      known.id = inv.group;
      known.peer = alice->wallet();
      known.state = store::ConvState::Request;
      bob->records().conversations.push_back(known);
    }
    // Default arguments: no earlier tries and a budget of 100 fetches, far more than the single
    // chunk needs.
    auto handled = join(inv);
    ASSERT_TRUE(handled) << to_string(handled.error());
    const auto& mine = conv_of(*bob);
    EXPECT_TRUE(*handled);
    EXPECT_TRUE(seen(inv)) << "the invitation is never read again";
    EXPECT_TRUE(summary.faults.empty());
    EXPECT_TRUE(bob->records().inbox_retry.empty());
    EXPECT_TRUE(bob->records().inbox_pending.empty());

    const bool joined = c.outcome != Outcome::Dropped;
    EXPECT_EQ(bob->records().conversations.size(), before + (joined || c.known_group ? 1 : 0));
    // A dropped group leaves nothing in the storage; a stored group id keeps the earlier one's.
    if (!c.known_group) {
      // Skipped for the known group, because its id may already hold state from an earlier case.
      EXPECT_EQ(load_group(bob->storage(), inv.group).has_value(), joined);
    }
    EXPECT_EQ(summary.requests, joined ? std::vector<Bytes>{inv.group} : std::vector<Bytes>{});
    if (!joined) {
      EXPECT_FALSE(mine.renewed_by);
      // Removing the pushed record keeps the next case's count from starting one too high.
      if (c.known_group) bob->records().conversations.pop_back();
      continue;
    }
    const auto* req = bob_conv(inv.group);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->state, store::ConvState::Request);
    // The request's epoch starts at the payload's start slot. When the spec leaves that unset, it
    // is the knock's slot.
    EXPECT_EQ(req->epoch.start_slot, c.spec().start_slot.value_or(c.spec().knock_slot));
    EXPECT_EQ(req->epoch.number, 1u);
    EXPECT_TRUE(req->needs_update);
    const bool verified = c.outcome == Outcome::Verified;
    EXPECT_EQ(req->peer_verified, verified);
    // A verified request from the device of an active conversation offers to renew it.
    if (verified) {
      EXPECT_EQ(req->peer_device, alice->device_key());
      ASSERT_TRUE(mine.renewed_by);
      EXPECT_EQ(mine.renewed_by->first, inv.group);
      EXPECT_EQ(mine.renewed_by->second, inv.knock.pos.slot);
      EXPECT_FALSE(mine.renewal_declined);
    } else {
      EXPECT_FALSE(mine.renewed_by);
    }
  }
}

// A blob not served yet waits; once the knock is 750 slots old each such try counts, and the third
// gives it up.
TEST_F(JoinTest, AnUnservedBlobCountsTriesOnlyOnceTheKnockIs750SlotsOld) {
  struct Case {
    std::uint64_t age;
    std::uint32_t attempts;
    std::optional<std::uint32_t> parked_with;  // none: given up
  };
  // Traced cases: 749 slots old with 0 tries stays parked at 0. At 750 with 0 tries it is parked
  // at 1. At 750 with 2 tries the third try gives it up. At 749 with 2 tries it stays at 2.
  const Case cases[] = {{749, 0, 0}, {750, 0, 1}, {750, 2, std::nullopt}, {749, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.age << " slots old, " << c.attempts << " tries");
    bob->records().inbox_pending.clear();
    summary = {};
    const auto inv = invite({.knock_slot = fake.slot() + 10, .served = false});
    fake.set_slot(inv.knock.pos.slot + c.age);
    auto handled = join(inv, c.attempts);
    ASSERT_TRUE(handled);
    EXPECT_TRUE(*handled);
    EXPECT_FALSE(bob_conv(inv.group));
    const auto& pending = bob->records().inbox_pending;
    if (c.parked_with) {
      ASSERT_EQ(pending.size(), 1u);
      // The parked entry holds the knock's position, its try count, and the ledger slot of this
      // pass.
      EXPECT_EQ(pending[0], (store::PendingKnock{inv.knock.pos, *c.parked_with, fake.slot()}));
      EXPECT_FALSE(seen(inv));
      EXPECT_TRUE(summary.faults.empty());
    } else {
      EXPECT_TRUE(pending.empty());
      EXPECT_TRUE(seen(inv));
      ASSERT_EQ(fault_texts().size(), 1u);
      EXPECT_NE(fault_texts()[0].find("an invitation could not be read after its tries and was given up"),
                std::string::npos);
    }
  }
}

// Four chunks against a budget of three: the join must do nothing at all rather than fetch part of
// the blob.
TEST_F(JoinTest, ABudgetBelowTheChunkCountChangesNothing) {
  const auto inv = invite({.chunks = 4});
  fake.set_slot(inv.knock.pos.slot + 5);
  const auto records = bob->records();
  const auto fetches = fake.view(1).count(tools::LedgerOp::Fetch);
  auto handled = join(inv, 0, 3);
  ASSERT_TRUE(handled);
  EXPECT_FALSE(*handled);
  EXPECT_EQ(budget_left, 3u);
  EXPECT_EQ(fake.view(1).count(tools::LedgerOp::Fetch), fetches);
  EXPECT_EQ(bob->records(), records);
  EXPECT_EQ(summary, SyncSummary{});

  // Four fetches are enough.
  EXPECT_TRUE(join(inv, 0, 4).value());
  EXPECT_TRUE(bob_conv(inv.group));
  EXPECT_EQ(budget_left, 0u);
}

// An identity source that is down counts no try, however often: the invitation waits in the retry
// list and arrives once the source answers.
TEST_F(JoinTest, AnIdentitySourceDownForThreeSyncsCountsNoTry) {
  const auto inv = invite();
  fake.set_slot(inv.knock.pos.slot + 5);
  // A directory at the record's path makes each read fail as Unavailable and not as a missing
  // record, and that kind of failure counts no try.
  const auto record = chain::record_path(dir.path() / "identities", alice->wallet());
  const auto aside = record.string() + ".aside";
  std::filesystem::rename(record, aside);
  std::filesystem::create_directory(record);  // reads of it fail as i/o, not as a missing record

  for (int sync = 0; sync < 3; ++sync) {
    SCOPED_TRACE(sync);
    summary = {};
    ASSERT_TRUE(read());
    ASSERT_EQ(summary.faults.size(), 1u);
    ASSERT_NE(summary.faults[0].error.identity(), nullptr);
    EXPECT_EQ(summary.faults[0].error.identity()->kind, chain::IdentityErrorKind::Unavailable);
    // The knock stays on the retry list with 0 tries after each of the three syncs.
    EXPECT_EQ(bob->records().inbox_retry, (std::vector<std::pair<store::Pos, std::uint32_t>>{{inv.knock.pos, 0}}));
    EXPECT_FALSE(bob_conv(inv.group));
    EXPECT_FALSE(load_group(bob->storage(), inv.group));
    // The ledger moves on 200 slots between syncs, so each read is a later pass over the same
    // knock.
    fake.set_slot(fake.slot() + 200);
  }

  // The record goes back in its place, so the next read verifies Alice and turns the knock into a
  // request.
  std::filesystem::remove(record);
  std::filesystem::rename(aside, record);
  summary = {};
  ASSERT_TRUE(read());
  EXPECT_TRUE(summary.faults.empty());
  EXPECT_EQ(summary.requests, std::vector<Bytes>{inv.group});
  EXPECT_TRUE(bob->records().inbox_retry.empty());
}

}  // namespace
}  // namespace tessary::engine
