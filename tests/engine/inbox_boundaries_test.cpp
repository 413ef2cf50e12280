// Where an inbox entry ends: a knock whose post is gone, an invitation that keeps failing, and
// which conversations a new request offers to renew.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chain/identity_directory.hpp"
#include "engine/requests.hpp"
#include "tests/engine/invitation_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::Invite;
using testing::InvitationTest;
using tools::LedgerOp;

using RetryList = std::vector<std::pair<store::Pos, std::uint32_t>>;

class InboxBoundaryTest : public InvitationTest {
 protected:
  // Bob's inbox is read up to the knock, so only the waiting lists bring it back.
  void listed_through(const Invite& inv) {
    bob->records().inbox_cursor = store::Pos{inv.knock.pos.slot, inv.knock.pos.signature, kWholeTransaction};
  }
};

TEST_F(InboxBoundaryTest, APendingKnockWhosePostIsGoneIsDropped) {
  const auto inv = invite({.knock_slot = 40});
  listed_through(inv);
  // The knock's transaction holds one post at the inbox; the entry names a second one.
  store::Pos gone = inv.knock.pos;
  gone.instruction = 1;
  bob->records().inbox_pending = {{gone, 0, 0}};
  fake.set_slot(400);
  const auto fetches = fake.view(1).count(LedgerOp::Fetch);

  ASSERT_TRUE(read());
  EXPECT_GT(fake.view(1).count(LedgerOp::Fetch), fetches) << "the knock was due and its transaction read";
  EXPECT_TRUE(bob->records().inbox_pending.empty());
  EXPECT_TRUE(bob->records().inbox_retry.empty());
  EXPECT_TRUE(summary.faults.empty());
  EXPECT_TRUE(summary.requests.empty());
}

// A failure that is not a source being down counts a try each sync; the third gives the
// invitation up without remembering its bundle, and later syncs leave it alone.
TEST_F(InboxBoundaryTest, AnInvitationThatKeepsFailingIsGivenUpAfterItsTries) {
  struct Case {
    const char* name;
    EngineError::Kind kind;
    std::function<void(const Invite&)> spoil;
    std::function<void()> mend;
  };
  const auto record = chain::record_path(dir.path() / "identities", alice->wallet());
  const auto good_record = test_support::read_raw(record);
  const auto bad = chain::LedgerError::malformed("transaction: a length runs past the end");
  const Case cases[] = {
      {"both sources refuse the chunk's transaction", EngineError::Kind::Ledger,
       [&](const Invite& inv) {
         fake.view(1).refused[inv.pointer.last] = bad;
         fake.view(2).refused[inv.pointer.last] = bad;
       },
       [&] {
         fake.view(1).refused.clear();
         fake.view(2).refused.clear();
       }},
      {"the peer's identity record does not parse", EngineError::Kind::Identity,
       [&](const Invite&) { test_support::write_raw(record, Bytes{'{', 'x'}); },
       [&] { test_support::write_raw(record, good_record); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_package();
    const auto inv = invite({.knock_slot = fake.slot() + 1});
    fake.set_slot(inv.knock.pos.slot + 1);
    c.spoil(inv);

    for (std::uint32_t sync = 1; sync <= 3; ++sync) {
      SCOPED_TRACE(sync);
      summary = {};
      ASSERT_TRUE(read());
      const auto faults = fault_texts();
      ASSERT_FALSE(faults.empty());
      EXPECT_EQ(summary.faults[0].error.kind(), c.kind) << faults.front();
      if (sync < 3) {
        EXPECT_EQ(faults.size(), 1u);
        EXPECT_EQ(bob->records().inbox_retry, (RetryList{{inv.knock.pos, sync}}));
      } else {
        ASSERT_EQ(faults.size(), 2u);
        EXPECT_EQ(faults[1], to_string(EngineError::refused(
                                 "an invitation could not be read after its tries and was given up")));
        EXPECT_TRUE(bob->records().inbox_retry.empty());
      }
    }
    EXPECT_TRUE(bob->records().inbox_pending.empty());
    EXPECT_FALSE(seen(inv)) << "a given-up read is not remembered as handled";
    EXPECT_FALSE(bob_conv(inv.group));

    // Nothing is left to try, even once the reads would succeed.
    c.mend();
    summary = {};
    const auto fetches = fake.view(1).count(LedgerOp::Fetch);
    ASSERT_TRUE(read());
    EXPECT_TRUE(summary.faults.empty());
    EXPECT_TRUE(summary.requests.empty());
    EXPECT_EQ(fake.view(1).count(LedgerOp::Fetch), fetches);
  }
}

// Only an active conversation that is still in use is offered the renewal; a request from the same
// device, or a conversation set aside, keeps its marks.
TEST_F(InboxBoundaryTest, ARenewalMarksOnlyActiveConversationsInUse) {
  const Bytes request = testing::make_conversation(*alice, *bob, now(), setup_rng, store::ConvState::Request);
  const Bytes retired = another_conversation();
  conv_of(*bob, retired).retired = true;
  for (const auto& id : {conv, request, retired}) conv_of(*bob, id).renewal_declined = true;

  const auto inv = invite({.knock_slot = 60});
  fake.set_slot(65);
  ASSERT_TRUE(join(inv).value());
  const auto* joined = bob_conv(inv.group);
  ASSERT_NE(joined, nullptr);
  ASSERT_TRUE(joined->peer_verified);
  ASSERT_EQ(joined->peer_device, alice->device_key());

  struct Case {
    const char* name;
    const Bytes& id;
    bool marked;
  };
  const Case cases[] = {{"the active one", conv, true}, {"the earlier request", request, false},
                        {"the retired one", retired, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& rec = conv_of(*bob, c.id);
    EXPECT_EQ(rec.renewed_by, c.marked ? std::optional(std::pair{inv.group, std::uint64_t{60}}) : std::nullopt);
    EXPECT_EQ(rec.renewal_declined, !c.marked);
  }
}

}  // namespace
}  // namespace tessary::engine
