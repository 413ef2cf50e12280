// The inbox reader: what one sync lists, fetches and keeps waiting at Bob's inbox, its bounds, and
// the faults that tell the user what was missed.
#include <gtest/gtest.h>

#include <string>

#include "engine/requests.hpp"
#include "tests/engine/invitation_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::InvitationTest;
using tools::LedgerOp;

// Adds helpers for comparing inbox cursors and searching fault texts on top of the shared
// invitation fixture.
class InboxTest : public InvitationTest {
 protected:
  // Replaces the instruction index with kWholeTransaction, the form in which the cursor is stored
  // and compared after a read.
  store::Pos whole(const chain::PostReceipt& r) const { return {r.slot, r.signature, kWholeTransaction}; }
  store::Pos whole(const store::Pos& p) const { return {p.slot, p.signature, kWholeTransaction}; }
  // Matches a substring across every fault text, so a test can look for one message without
  // knowing its full formatting.
  bool has_fault(std::string_view text) const {
    for (const auto& t : fault_texts()) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(InboxTest, AnEmptyInboxOrASourceWithoutASlotChangesNothing) {
  fake.set_slot(100);
  ASSERT_TRUE(read());
  EXPECT_TRUE(summary.faults.empty());
  // With nothing posted at the inbox, no cursor is created at all.
  EXPECT_FALSE(bob->records().inbox_cursor);

  // Waiting entries, a cursor and a new knock: with no slot from source two none of them is touched.
  const auto waiting = invite({.knock_slot = 110});
  fresh_package();
  const auto fresh = invite({.knock_slot = 120});
  auto& r = bob->records();
  r.inbox_cursor = whole(waiting.knock.pos);
  r.inbox_retry = {{waiting.knock.pos, 1}};
  r.inbox_pending = {{waiting.knock.pos, 0, 5}};
  fake.set_slot(130);
  // Only source two's slot query fails, yet the read as a whole succeeds and reports a single
  // ledger fault tied to no conversation.
  fake.view(2).failures[LedgerOp::CurrentSlot] = chain::LedgerError::unavailable("connection failed");
  const auto before = r;
  ASSERT_TRUE(read());
  ASSERT_EQ(summary.faults.size(), 1u);
  EXPECT_EQ(summary.faults[0].error.kind(), EngineError::Kind::Ledger);
  EXPECT_FALSE(summary.faults[0].conversation);
  // The whole records must be unchanged: cursor, retries and pending knocks, with no fetch and no
  // new conversation.
  EXPECT_EQ(bob->records(), before);
  EXPECT_EQ(fake.view(1).count(LedgerOp::Fetch), 0u);
  EXPECT_FALSE(bob_conv(fresh.group));
}

TEST_F(InboxTest, OneThousandNewTransactionsAreReadWithAWarning) {
  std::uint64_t slot = 100;
  // The slot keeps climbing across both runs, so the second run lists 1000 transactions after the
  // first 999. The warning appears at 1000 but not at 999, and both runs still read through to the
  // newest, so the limit warns without cutting the read.
  for (const std::size_t n : {999u, 1000u}) {
    SCOPED_TRACE(n);
    summary = {};
    chain::PostReceipt newest;
    for (std::size_t i = 0; i < n; ++i) newest = junk(++slot);
    fake.set_slot(slot);
    ASSERT_TRUE(read());
    EXPECT_EQ(has_fault("more than 1000 new transactions at the inbox since the last sync"), n == 1000);
    EXPECT_EQ(summary.faults.size(), n == 1000 ? 1u : 0u);
    EXPECT_EQ(bob->records().inbox_cursor, whole(newest));
  }
}

TEST_F(InboxTest, AnUnservedTransactionStopsTheCursorBeforeIt) {
  const auto first = junk(100);
  const auto second = junk(101);
  const auto third = junk(102);
  const auto inv = invite({.knock_slot = 103});
  const auto fifth = junk(104);
  fake.set_slot(110);
  // Both sources hold the third as not yet served, so the cursor stops at the second and no retry
  // entry is created; everything from the third onward is listed again.
  fake.view(1).pending.insert(third.signature);
  fake.view(2).pending.insert(third.signature);

  ASSERT_TRUE(read());
  EXPECT_EQ(fault_texts(), std::vector<std::string>{to_string(not_served_yet())});
  EXPECT_NE(fault_texts()[0].find("a listed transaction is not served yet"), std::string::npos);
  EXPECT_EQ(bob->records().inbox_cursor, whole(second));
  EXPECT_TRUE(summary.requests.empty());
  EXPECT_TRUE(bob->records().inbox_retry.empty());

  // The third, the knock behind it and the fifth are listed again.
  fake.view(1).pending.clear();
  fake.view(2).pending.clear();
  summary = {};
  ASSERT_TRUE(read());
  EXPECT_TRUE(summary.faults.empty());
  EXPECT_EQ(summary.requests, std::vector<Bytes>{inv.group});
  EXPECT_EQ(bob->records().inbox_cursor, whole(fifth));
  (void)first;
}

// Anyone may post at an inbox: a transaction whose own bytes both sources refuse is passed over
// with one fault, but a node's trouble at either source keeps it, and the cursor, waiting.
TEST_F(InboxTest, OnlyATransactionBothSourcesCondemnIsPassedOver) {
  using chain::LedgerError;
  // Source one always refuses the junk's bytes, and source two either agrees or cannot reach its
  // node.
  const auto bad = LedgerError::malformed("transaction: a length runs past the end");
  struct Case {
    const char* name;
    LedgerError two;
    bool passed_over;
  };
  const Case cases[] = {
      {"both refuse its bytes", bad, true},
      {"source two cannot reach its node", LedgerError::unavailable("connection failed"), false},
  };
  std::uint64_t slot = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    summary = {};
    fresh_package();
    // Each case's starting cursor is taken after the previous case has finished reading.
    const auto cursor = bob->records().inbox_cursor;
    const auto condemned = junk(++slot);
    const auto inv = invite({.knock_slot = ++slot});
    fake.set_slot(++slot);
    fake.view(1).refused[condemned.signature] = bad;
    fake.view(2).refused[condemned.signature] = c.two;

    ASSERT_TRUE(read());
    EXPECT_EQ(summary.faults.size(), 1u);
    EXPECT_EQ(summary.requests, c.passed_over ? std::vector<Bytes>{inv.group} : std::vector<Bytes>{});
    // Only a refusal from both sources moves the cursor past the condemned transaction to the
    // knock; otherwise it stays where it was.
    EXPECT_EQ(bob->records().inbox_cursor, c.passed_over ? whole(inv.knock.pos) : cursor);
    fake.view(1).refused.clear();
    fake.view(2).refused.clear();
    // The refusals are cleared first, so this second read finds the knock waiting behind the
    // transaction.
    if (!c.passed_over) {
      // Once the node answers, the knock behind it arrives.
      summary = {};
      ASSERT_TRUE(read());
      EXPECT_EQ(summary.requests, std::vector<Bytes>{inv.group});
    }
  }
}

// A knock last tried 149 slots ago is not fetched, while one tried 150 slots ago is; after a
// fetch, its try slot moves to the current slot and no fault is reported.
TEST_F(InboxTest, APendingKnockWaits150SlotsBetweenTries) {
  struct Case {
    std::uint64_t since;
    bool fetched;
  };
  for (const auto& c : {Case{149, false}, Case{150, true}}) {
    SCOPED_TRACE(c.since);
    // The knock is never served, so each fetch leaves it pending instead of producing a request.
    const auto inv = invite({.knock_slot = fake.slot() + 10, .served = false});
    fake.set_slot(inv.knock.pos.slot + 300);
    auto& r = bob->records();
    r.inbox_cursor = whole(inv.knock.pos);
    r.inbox_pending = {{inv.knock.pos, 0, fake.slot() - c.since}};
    const auto before = r.inbox_pending;
    const auto fetches = fake.view(1).count(LedgerOp::Fetch);
    summary = {};
    ASSERT_TRUE(read());
    EXPECT_EQ(fake.view(1).count(LedgerOp::Fetch) > fetches, c.fetched);
    const std::vector<store::PendingKnock> tried{{inv.knock.pos, 0, fake.slot()}};
    EXPECT_EQ(r.inbox_pending, c.fetched ? tried : before);
    EXPECT_TRUE(summary.faults.empty());
  }
}

TEST_F(InboxTest, ASpentBudgetKeepsEveryWaitingEntryAsItWas) {
  const auto unserved = invite({.knock_slot = 100, .served = false});
  fresh_package();
  const auto retried = invite({.knock_slot = 101});
  fresh_package();
  const auto found = invite({.knock_slot = 200});
  fake.set_slot(400);
  auto& r = bob->records();
  r.inbox_cursor = whole(retried.knock.pos);
  // A try slot of 0 makes the pending knock due at slot 400.
  r.inbox_pending = {{unserved.knock.pos, 0, 0}};
  r.inbox_retry = {{retried.knock.pos, 1}};
  // The edited records are saved first, so they survive the reopen that applies the budget of 1.
  ASSERT_TRUE(save_state(*bob));
  // One fetch: the pending knock's transaction takes it, and its blob finds none left.
  bob.env.limits.inbox_fetch_budget = 1;
  reopen(bob);

  ASSERT_TRUE(read());
  EXPECT_TRUE(summary.faults.empty());
  EXPECT_TRUE(summary.requests.empty());
  // The pending knock's try slot is left as it was, because the budget ran out. The new knock
  // still moves the cursor and waits as a retry with count 0 behind the existing one.
  EXPECT_EQ(bob->records().inbox_pending, (std::vector<store::PendingKnock>{{unserved.knock.pos, 0, 0}}));
  EXPECT_EQ(bob->records().inbox_retry,
            (std::vector<std::pair<store::Pos, std::uint32_t>>{{retried.knock.pos, 1}, {found.knock.pos, 0}}));
  EXPECT_EQ(bob->records().inbox_cursor, whole(found.knock.pos));

  ASSERT_TRUE(save_state(*bob));
  bob.env.limits = {};
  reopen(bob);
  summary = {};
  ASSERT_TRUE(read());
  // With the budget restored, the retried and found invitations both become requests, in that
  // order, while the unserved knock still produces none.
  EXPECT_EQ(summary.requests, (std::vector<Bytes>{retried.group, found.group}));
}

TEST_F(InboxTest, WaitingListsKeepTheirNewestEntries) {
  fake.set_slot(500);
  struct Case {
    const char* name;
    bool retry;
    std::size_t entries;
    std::string fault;
  };
  const Case cases[] = {
      {"1003 retries", true, 1003,
       "3 invitations waiting to be read were given up: more than 1000 were waiting, and a request among them may "
       "be missed"},
      {"33 pending knocks", false, 33,
       "1 invitations whose bundles could not be read yet were given up: more than 32 were waiting, and a request "
       "among them may be missed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    summary = {};
    auto& r = bob->records();
    std::vector<store::Pos> positions;
    // Every entry sits at slot 10 with its own made-up signature, so no source serves any of them.
    for (std::size_t i = 0; i < c.entries; ++i) positions.push_back({10, tools::fake_signature(i + 1, 0xEE), 0});
    for (const auto& p : positions) {
      // Retries name transactions no source knows; pending knocks were tried just now.
      if (c.retry) r.inbox_retry.emplace_back(p, 0);
      else r.inbox_pending.push_back({p, 0, fake.slot()});
    }
    ASSERT_TRUE(read());
    ASSERT_FALSE(summary.faults.empty());
    EXPECT_EQ(fault_texts().back(), to_string(EngineError::refused(c.fault)));
    // The oldest entries are trimmed from the front: 1003 retries keep 1000 and drop 3, and 33
    // pending knocks keep 32 and drop 1.
    const std::size_t gone = c.entries - (c.retry ? 1000 : 32);
    if (c.retry) {
      ASSERT_EQ(r.inbox_retry.size(), 1000u);
      EXPECT_EQ(r.inbox_retry.front().first, positions[gone]);
      // Every retry is attempted and faults before the trim, which gives 1003 faults plus the trim
      // notice.
      EXPECT_EQ(summary.faults.size(), c.entries + 1) << "one per unserved retry, then the trim";
      // The list is cleared so the next case starts from an empty list.
      r.inbox_retry.clear();
    } else {
      ASSERT_EQ(r.inbox_pending.size(), 32u);
      EXPECT_EQ(r.inbox_pending.front().pos, positions[gone]);
      // The pending knocks were tried at the current slot, so none is due and only the trim fault
      // appears.
      EXPECT_EQ(summary.faults.size(), 1u);
      r.inbox_pending.clear();
    }
  }
}

TEST_F(InboxTest, FiftyOneRequestsDropTheOldest) {
  // This request plus the 49 added below makes 50 requests, and the new invitation brings the
  // count to 51.
  const Bytes oldest = testing::make_conversation(*alice, *bob, now(), setup_rng, store::ConvState::Request);
  store::MsgRec message;
  message.conv = oldest;
  message.text = "kept until the request is dropped";
  bob->records().messages.push_back(message);
  for (std::uint8_t i = 0; i < 49; ++i) {
    store::ConvRec c;
    c.id = {0x70, i};
    c.peer = alice->wallet();
    c.state = store::ConvState::Request;
    bob->records().conversations.push_back(c);
  }
  const auto inv = invite({.knock_slot = 100});
  fake.set_slot(110);
  // This sync had already reported the oldest.
  summary.requests = {oldest};

  ASSERT_TRUE(read());
  EXPECT_EQ(summary.requests, std::vector<Bytes>{inv.group});
  EXPECT_EQ(fault_texts(),
            std::vector<std::string>{to_string(EngineError::refused("more than 50 requests waiting; the 1 oldest were dropped"))});
  EXPECT_FALSE(bob_conv(oldest));
  // Dropping a request removes its record, its stored group and its messages, while the active
  // conversation and the new request stay.
  EXPECT_FALSE(load_group(bob->storage(), oldest));
  EXPECT_TRUE(std::none_of(bob->records().messages.begin(), bob->records().messages.end(),
                           [&](const store::MsgRec& m) { return m.conv == oldest; }));
  EXPECT_TRUE(bob_conv(inv.group));
  EXPECT_TRUE(bob_conv(conv));
  const auto requests = std::count_if(bob->records().conversations.begin(), bob->records().conversations.end(),
                                      [](const store::ConvRec& c) { return c.state == store::ConvState::Request; });
  EXPECT_EQ(requests, 50);
}

}  // namespace
}  // namespace tessary::engine
