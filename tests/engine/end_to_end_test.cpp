// Two profiles on one file ledger with an identity folder: they publish, start, knock, join,
// accept, write both ways through key updates and restarts, and each ends up holding exactly what
// the other sent, in ledger order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/requests.hpp"
#include "engine/sending.hpp"
#include "engine/start.hpp"
#include "engine/sync.hpp"
#include "tests/engine/profiles_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::FileLedgerWorld;
using testing::Profile;
using testing::text_of;

const store::ConvRec* conversation(Engine& e, BytesView id) {
  for (const auto& c : e.records().conversations) {
    if (std::ranges::equal(c.id, id)) return &c;
  }
  return nullptr;
}

// The texts a profile received in a conversation, in ledger order.
std::vector<std::string> received(Engine& e, BytesView id) {
  std::vector<const store::MsgRec*> in;
  for (const auto& m : e.records().messages) {
    if (std::ranges::equal(m.conv, id) && !m.outgoing) in.push_back(&m);
  }
  std::stable_sort(in.begin(), in.end(), [](auto* x, auto* y) { return x->pos < y->pos; });
  std::vector<std::string> out;
  for (const auto* m : in) {
    EXPECT_TRUE(m->pos.has_value());
    out.push_back(m->text);
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  SyncSummary sync(Profile& p) {
    auto r = sync_profile(*p);
    EXPECT_TRUE(r) << (r ? "" : text_of(r.error()));
    if (!r) return {};
    for (const auto& f : r->faults) ADD_FAILURE() << "fault: " << text_of(f.error);
    return *r;
  }

  // Lets the ledger move on and both sides read what the other posted.
  void exchange(int rounds = 1) {
    for (int i = 0; i < rounds; ++i) {
      world.pass_slots(200);
      sync(a);
      sync(b);
    }
  }

  void send(Profile& p, BytesView id, const std::string& text, std::vector<std::string>& log) {
    auto r = send_text(*p, id, text);
    ASSERT_TRUE(r) << text_of(r.error());
    log.push_back(text);
  }

  FileLedgerWorld world;
  Profile a = world.create("a", 0xA1);
  Profile b = world.create("b", 0xB2);
};

TEST_F(EndToEnd, TwoProfilesTalkThroughKeyUpdatesAndRestarts) {
  ASSERT_TRUE(publish_packages(*a));
  ASSERT_TRUE(publish_packages(*b));
  world.pass_slots(10);

  auto started = start_conversation(*a, b.wallet);
  ASSERT_TRUE(started) << text_of(started.error());
  const Bytes id = *started;
  std::vector<std::string> from_a, from_b;
  send(a, id, "first, written at once", from_a);

  std::vector<Bytes> requests;
  for (int i = 0; i < 6 && requests.empty(); ++i) {
    world.pass_slots(200);
    sync(a);
    requests = sync(b).requests;
  }
  ASSERT_EQ(requests, std::vector<Bytes>{id});
  const auto* req = conversation(*b, id);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->state, store::ConvState::Request);
  EXPECT_TRUE(req->peer_verified);
  ASSERT_TRUE(accept_request(*b, id));
  exchange(2);
  EXPECT_EQ(received(*b, id), from_a);

  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 10; ++i) {
      send(a, id, "a" + std::to_string(round) + "." + std::to_string(i), from_a);
      send(b, id, "b" + std::to_string(round) + "." + std::to_string(i), from_b);
    }
    exchange();
    if (round == 7) world.reopen(a);
    if (round == 13) {
      world.reopen(a);
      world.reopen(b);
    }
    if (round == 15) world.reopen(b);
  }
  exchange(3);

  EXPECT_EQ(received(*b, id), from_a);
  EXPECT_EQ(received(*a, id), from_b);
  // Both sides renewed their keys on the way: 200 messages pass the 50-message limit four times.
  EXPECT_GE(conversation(*a, id)->epoch.number, 5u);
  EXPECT_EQ(conversation(*a, id)->epoch.number, conversation(*b, id)->epoch.number);
  EXPECT_TRUE(a->records().outbox.empty());
  EXPECT_TRUE(b->records().outbox.empty());
}

}  // namespace
}  // namespace tessary::engine
