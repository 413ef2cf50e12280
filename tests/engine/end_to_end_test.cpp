// Two profiles on one file ledger with an identity folder: they publish, start, knock, join,
// accept, write both ways through key updates and restarts, and each ends up holding exactly what
// the other sent, in ledger order.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "chain/chain_client.hpp"
#include "chain/identity_program.hpp"
#include "core/knock.hpp"
#include "crypto/payer.hpp"
#include "core/labels.hpp"
#include "core/pointer.hpp"
#include "engine/requests.hpp"
#include "engine/rows.hpp"
#include "engine/sending.hpp"
#include "engine/start.hpp"
#include "engine/sync.hpp"
#include "engine/updates.hpp"
#include "mls/messages.hpp"
#include "tests/engine/profiles_fixture.hpp"
#include "tools/chain_sim.hpp"
#include "tools/faulty_file_ops.hpp"
#include "tools/forwarding_file_ops.hpp"
#include "tools/forwarding_ledger.hpp"
#include "tools/hash_rng.hpp"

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
    if (std::ranges::equal(m.conv, id) && !m.outgoing && !m.closes) in.push_back(&m);
  }
  std::stable_sort(in.begin(), in.end(), [](auto* x, auto* y) { return x->pos < y->pos; });
  std::vector<std::string> out;
  for (const auto* m : in) {
    EXPECT_TRUE(m->pos.has_value());
    out.push_back(m->text);
  }
  return out;
}

// Stands between a profile and the ledger: hides the transactions at some tags and refuses to fetch
// some transactions, for both read sources of the profile.
struct Screen {
  std::set<chain::Address> hidden_tags;
  std::map<chain::Signature, chain::LedgerError> refused;
};

class ScreenedLedger final : public tools::ForwardingLedger {
 public:
  ScreenedLedger(chain::LedgerHandle inner, std::shared_ptr<Screen> screen)
      : ForwardingLedger(std::move(inner)), screen_(std::move(screen)) {}

  Result<chain::TagPage, chain::LedgerError> list_posts_at_tag(const chain::Address& tag,
                                                               const std::optional<chain::Pos>& cursor,
                                                               std::uint64_t limit) override {
    auto page = inner_.list_posts_at_tag(tag, cursor, limit);
    if (page && screen_->hidden_tags.contains(tag)) page->posts.clear();
    return page;
  }
  Result<chain::FetchResult, chain::LedgerError> fetch_transaction(const chain::Address& tag,
                                                                   const chain::Signature& signature) override {
    if (auto it = screen_->refused.find(signature); it != screen_->refused.end()) return unexpected(it->second);
    if (screen_->hidden_tags.contains(tag)) return chain::FetchResult::unknown();
    return inner_.fetch_transaction(tag, signature);
  }
  Result<std::vector<chain::TagSignature>, chain::LedgerError> list_signatures_at_tag(const chain::Address& tag,
                                                                                      std::uint64_t limit) override {
    if (screen_->hidden_tags.contains(tag)) return std::vector<chain::TagSignature>{};
    return inner_.list_signatures_at_tag(tag, limit);
  }

 private:
  std::shared_ptr<Screen> screen_;
};

// Sends a text and notes it among what the other side must receive.
void send(Profile& p, BytesView id, const std::string& text, std::vector<std::string>& log) {
  auto r = send_text(*p, id, text);
  ASSERT_TRUE(r) << text_of(r.error());
  log.push_back(text);
}

// What a side holds of one message, whatever its position.
using Held = std::tuple<std::string, store::Bytes32, bool, bool>;

std::vector<Held> holdings(Engine& e) {
  std::vector<Held> out;
  for (const auto& m : e.records().messages) out.emplace_back(m.text, m.sender, m.outgoing, m.verified);
  std::ranges::sort(out);
  return out;
}

// What a side shows of a conversation, in display order: each text where it stands.
std::vector<std::pair<std::string, std::optional<store::Pos>>> shown(Engine& e, BytesView id) {
  std::vector<std::pair<std::string, std::optional<store::Pos>>> out;
  auto rows = conversation_messages(e, id);
  EXPECT_TRUE(rows);
  if (rows) {
    for (const auto& r : *rows) out.emplace_back(r.text, r.pos);
  }
  return out;
}

// Answers its first post "did not land" and lands it only just before the next post, a slot before
// it: a post that lingered and landed after its sender stopped waiting, and after it looked.
struct Lingering {
  bool armed = false;
  std::optional<std::vector<chain::PostInstruction>> held;
};

class LingeringPosts final : public tools::ForwardingLedger {
 public:
  LingeringPosts(chain::LedgerHandle inner, std::shared_ptr<Lingering> state, tools::FakeClock& clock)
      : ForwardingLedger(std::move(inner)), state_(std::move(state)), clock_(clock) {}

  Result<chain::PostReceipt, chain::LedgerError> post(const std::vector<chain::PostInstruction>& i) override {
    if (state_->armed) {
      state_->armed = false;
      state_->held = i;
      return unexpected(chain::LedgerError::not_landed("not finalized in time; it may still land"));
    }
    if (state_->held) {
      if (!inner_.post(*state_->held)) ADD_FAILURE() << "the lingering post did not land";
      state_->held.reset();
      clock_.advance(std::chrono::milliseconds(chain::kSlotMillis));
    }
    return inner_.post(i);
  }

 private:
  std::shared_ptr<Lingering> state_;
  tools::FakeClock& clock_;
};

// Kills the process right after the ledger's journal reached the disk.
class KillAfterLedgerSync final : public tools::ForwardingFileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    const int fd = real().open(path, flags, mode);
    if (fd >= 0 && std::string_view(path).ends_with("ledger.log")) journal_ = fd;
    return fd;
  }
  int fsync(int fd) override {
    const int r = real().fsync(fd);
    if (fd == journal_) ::raise(SIGKILL);
    return r;
  }

 private:
  int journal_ = -1;
};

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    world.wrap = [this](const store::Bytes32& wallet, chain::LedgerHandle inner) {
      auto it = screens.find(wallet);
      if (it == screens.end()) return inner;
      return chain::LedgerHandle(std::make_shared<ScreenedLedger>(std::move(inner), it->second));
    };
  }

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


  // Syncs both sides until `to` has a request, and answers the requests it got.
  std::vector<Bytes> until_request(Profile& from, Profile& to) {
    std::vector<Bytes> requests;
    for (int i = 0; i < 6 && requests.empty(); ++i) {
      world.pass_slots(200);
      sync(from);
      requests = sync(to).requests;
    }
    return requests;
  }

  // Both publish; `from` starts with `to`, which accepts. Answers the conversation's id.
  Bytes talk(Profile& from, Profile& to) {
    EXPECT_TRUE(publish_packages(*from));
    EXPECT_TRUE(publish_packages(*to));
    world.pass_slots(10);
    auto started = start_conversation(*from, to.wallet);
    EXPECT_TRUE(started) << text_of(started.error());
    if (!started) return {};
    EXPECT_EQ(until_request(from, to), std::vector<Bytes>{*started});
    EXPECT_TRUE(accept_request(*to, *started));
    return *started;
  }

  // A screen on a wallet's read sources, for the profiles created or opened after this call.
  Screen& screen(const store::Bytes32& wallet) {
    auto& s = screens[wallet];
    if (!s) s = std::make_shared<Screen>();
    return *s;
  }

  std::map<store::Bytes32, std::shared_ptr<Screen>> screens;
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


// A's conversation waits for good on a chunk of B's key update that A's sources never serve; A
// starts again, and once B accepts, the new conversation closes B's old one.
TEST_F(EndToEnd, AStuckConversationIsReplacedAndThePeerClosesTheOldOne) {
  const Bytes old = talk(a, b);
  exchange();
  ASSERT_FALSE(conversation(*b, old)->needs_update) << "B renewed its keys after accepting";

  // B's next key update travels in chunks; A's sources never serve them.
  ASSERT_TRUE(commit_key_update(*b, old));
  ASSERT_TRUE(save_state(*b));
  auto& hidden = screen(a.wallet);
  for (const auto& entry : b->records().outbox) {
    if (entry.deferred && std::holds_alternative<store::Deferred::Chunk>(entry.deferred->value)) {
      hidden.hidden_tags.insert(entry.tag);
    }
  }
  ASSERT_FALSE(hidden.hidden_tags.empty());
  world.reopen(a);
  for (int i = 0; i < 8 && !conversation_stuck(*conversation(*a, old)); ++i) {
    world.pass_slots(300);
    sync(b);
    auto r = sync_profile(*a);
    ASSERT_TRUE(r) << text_of(r.error());
  }
  ASSERT_TRUE(conversation_stuck(*conversation(*a, old)));
  EXPECT_EQ(conversation(*b, old)->state, store::ConvState::Active);

  auto started = start_conversation(*a, b.wallet);
  ASSERT_TRUE(started) << text_of(started.error());
  const Bytes renewed = *started;
  ASSERT_NE(renewed, old);
  EXPECT_TRUE(conversation(*a, old)->retired) << "the stuck one is set aside";
  EXPECT_EQ(conversation(*a, renewed)->replaces, (std::vector<std::pair<Bytes, std::uint64_t>>{
                                                     {old, conversation(*a, old)->epoch.number}}));
  std::vector<std::string> from_a, from_b;
  send(a, renewed, "again, in a new conversation", from_a);

  std::vector<Bytes> requests;
  for (int i = 0; i < 6 && requests.empty(); ++i) {
    world.pass_slots(200);
    (void)sync_profile(*a);  // the old conversation is set aside, its faults are over
    requests = sync(b).requests;
  }
  ASSERT_EQ(requests, std::vector<Bytes>{renewed});
  ASSERT_TRUE(conversation(*b, old)->renewed_by);
  EXPECT_EQ(conversation(*b, old)->renewed_by->first, renewed);
  exchange(2);
  EXPECT_FALSE(conversation(*b, old)->retired) << "a request closes nothing";

  ASSERT_TRUE(accept_request(*b, renewed));
  EXPECT_FALSE(conversation(*b, old)->renewed_by);
  exchange(3);
  const auto* closed = conversation(*b, old);
  ASSERT_NE(closed, nullptr);
  EXPECT_TRUE(closed->retired);
  EXPECT_TRUE(closed->closed_by_peer);
  send(b, renewed, "answered there", from_b);
  exchange(2);
  EXPECT_EQ(received(*b, renewed), from_a);
  EXPECT_EQ(received(*a, renewed), from_b);
}

// A and B start with each other before either syncs: each gets the other's invitation, which marks
// its own conversation as renewed; after both accept, both conversations carry messages both ways.
TEST_F(EndToEnd, SimultaneousStartsBothWorkAfterAccepting) {
  ASSERT_TRUE(publish_packages(*a));
  ASSERT_TRUE(publish_packages(*b));
  world.pass_slots(10);
  auto x = start_conversation(*a, b.wallet);
  auto y = start_conversation(*b, a.wallet);
  ASSERT_TRUE(x && y);
  ASSERT_NE(*x, *y);

  std::vector<Bytes> at_a, at_b;
  for (int i = 0; i < 6 && (at_a.empty() || at_b.empty()); ++i) {
    world.pass_slots(200);
    for (auto& r : sync(a).requests) at_a.push_back(r);
    for (auto& r : sync(b).requests) at_b.push_back(r);
  }
  ASSERT_EQ(at_a, std::vector<Bytes>{*y});
  ASSERT_EQ(at_b, std::vector<Bytes>{*x});
  ASSERT_TRUE(conversation(*a, *x)->renewed_by);
  EXPECT_EQ(conversation(*a, *x)->renewed_by->first, *y);
  ASSERT_TRUE(conversation(*b, *y)->renewed_by);
  EXPECT_EQ(conversation(*b, *y)->renewed_by->first, *x);

  ASSERT_TRUE(accept_request(*a, *y));
  ASSERT_TRUE(accept_request(*b, *x));
  for (auto* p : {&a, &b}) {
    for (const auto& c : (*p)->records().conversations) {
      EXPECT_FALSE(c.renewed_by) << "accepting clears the mark";
      EXPECT_EQ(c.state, store::ConvState::Active);
    }
  }
  std::vector<std::string> x_from_a, x_from_b, y_from_a, y_from_b;
  for (int i = 0; i < 3; ++i) {
    send(a, *x, "x from a " + std::to_string(i), x_from_a);
    send(b, *x, "x from b " + std::to_string(i), x_from_b);
    send(a, *y, "y from a " + std::to_string(i), y_from_a);
    send(b, *y, "y from b " + std::to_string(i), y_from_b);
    exchange();
  }
  exchange(2);
  EXPECT_EQ(received(*b, *x), x_from_a);
  EXPECT_EQ(received(*a, *x), x_from_b);
  EXPECT_EQ(received(*b, *y), y_from_a);
  EXPECT_EQ(received(*a, *y), y_from_b);
  EXPECT_FALSE(conversation(*a, *x)->retired);
  EXPECT_FALSE(conversation(*b, *y)->retired);
}

// B's first sync after accepting receives, renews its keys and posts; the profile crashes at each of
// that sync's saves in turn. After reopening and syncing, both sides hold what an unbroken run holds.
TEST_F(EndToEnd, ACrashAtEachSaveOfOneSyncLosesAndRepeatsNothing) {
  const Bytes id = talk(a, b);
  std::vector<std::string> log;
  send(a, id, "one", log);
  send(a, id, "two", log);
  send(b, id, "three", log);
  a.engine.reset();
  b.engine.reset();
  const auto snapshot = world.root() / "snapshot";
  std::filesystem::create_directories(snapshot);
  const auto at = world.clock().wall_millis();
  for (const char* name : {"a", "b", "ledger", "identities"}) {
    std::filesystem::copy(world.root() / name, snapshot / name, std::filesystem::copy_options::recursive);
  }

  // From the snapshot: B's sync crashes at its nth save (0: no crash), then both go on.
  auto run = [&](int crash_at, int* saves) {
    world.clock().set_wall_millis(at);
    for (const char* name : {"a", "b", "ledger", "identities"}) {
      std::filesystem::remove_all(world.root() / name);
      std::filesystem::copy(snapshot / name, world.root() / name, std::filesystem::copy_options::recursive);
    }
    tools::FaultyFileOps files;
    for (int n = crash_at; crash_at > 0 && n < crash_at + 100; ++n) files.fail(tools::FileCall::Rename, EIO, "", n);
    world.reopen(a);
    world.reopen(b, store::StoreEnv{&files});
    (void)sync_profile(*b);
    if (saves) *saves = files.calls(tools::FileCall::Rename);
    world.reopen(b);
    std::vector<std::string> more;
    send(a, id, "after", more);
    send(b, id, "after too", more);
    exchange(3);
    auto held = std::pair{holdings(*a), holdings(*b)};
    a.engine.reset();
    b.engine.reset();
    return held;
  };
  int saves = 0;
  const auto unbroken = run(0, &saves);
  ASSERT_GE(saves, 5);
  ASSERT_EQ(unbroken.first.size(), 5u);
  ASSERT_EQ(unbroken.second.size(), 5u);
  for (int n = 1; n <= saves; ++n) {
    SCOPED_TRACE("crash at save " + std::to_string(n));
    const auto held = run(n, nullptr);
    EXPECT_EQ(held.first, unbroken.first);
    EXPECT_EQ(held.second, unbroken.second);
  }
}

// A's post of a message lands but A does not learn it: its save fails after the post (the send
// answers the store error), it is killed right after the ledger's journal reached the disk, or the
// post answers "did not land" and lands later. B writes in between. Both sides end up showing the
// same texts in the same order at the same positions, each message at its first landing.
TEST_F(EndToEnd, AMessagePostedUnrecordedStandsAtItsFirstLandingOnBothSides) {
  enum class Fault : std::uint8_t { SaveFails, KilledAfterTheLedgerSync, LandsAfterTheLook };
  const Bytes id = talk(a, b);
  exchange();
  int n = 0;
  for (const Fault fault : {Fault::SaveFails, Fault::KilledAfterTheLedgerSync, Fault::LandsAfterTheLook}) {
    SCOPED_TRACE(static_cast<int>(fault));
    const std::string first = "a" + std::to_string(++n) + " posted once, recorded late";
    world.pass_slots(1);
    if (fault == Fault::SaveFails) {
      tools::FaultyFileOps files;
      world.reopen(a, store::StoreEnv{&files});
      // The send's first save queues the message; its second comes after the post.
      files.fail(tools::FileCall::Rename, ENOSPC, "state.bin", 2);
      auto r = send_text(*a, id, first);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), EngineError::Kind::Store);
      world.reopen(a);
    } else if (fault == Fault::KilledAfterTheLedgerSync) {
      a.engine.reset();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        KillAfterLedgerSync files;
        world.wrap = [&](const store::Bytes32& wallet, chain::LedgerHandle inner) {
          auto l = chain::open_file_ledger(world.root() / "ledger", wallet, world.clock(), files);
          return l ? chain::LedgerHandle(std::move(*l)) : inner;
        };
        world.reopen(a);
        (void)send_text(*a, id, first);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the send ended before its post reached the disk";
      world.reopen(a);
    } else {
      auto lingering = std::make_shared<Lingering>();
      lingering->armed = true;
      world.wrap = [&, lingering](const store::Bytes32& wallet, chain::LedgerHandle inner) {
        if (wallet != a.wallet) return inner;
        return chain::LedgerHandle(std::make_shared<LingeringPosts>(std::move(inner), lingering, world.clock()));
      };
      world.reopen(a);
      auto r = send_text(*a, id, first);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().ledger()->kind, chain::LedgerErrorKind::NotLanded);
    }
    world.pass_slots(1);
    ASSERT_TRUE(send_text(*b, id, "b" + std::to_string(n) + " written in between"));
    world.pass_slots(1);
    sync(a);
    ASSERT_TRUE(send_text(*a, id, "a" + std::to_string(n) + " written after"));
    exchange(2);
    world.wrap = nullptr;
    world.reopen(a);
    exchange(2);

    const auto on_a = shown(*a, id);
    EXPECT_EQ(on_a, shown(*b, id));
    for (const auto& [text, pos] : on_a) EXPECT_TRUE(pos) << text;
    const auto at = [&](const std::string& prefix) {
      return std::ranges::find_if(on_a, [&](const auto& m) { return m.first.starts_with(prefix); }) - on_a.begin();
    };
    EXPECT_EQ(std::ranges::count(on_a, first, &std::pair<std::string, std::optional<store::Pos>>::first), 1);
    // A post that lingers lands after the one written in between.
    EXPECT_EQ(at(first) < at("b" + std::to_string(n)), fault != Fault::LandsAfterTheLook);
  }
}

// A Welcome that claims A's wallet from a device A never registered arrives as an unverified request
// and renews nothing; a knock posted again is not joined twice; the genuine conversation goes on.
TEST_F(EndToEnd, ForgedInvitationsAndReplayedKnocksChangeNothingGenuine) {
  const Bytes id = talk(a, b);
  exchange();
  Profile forger = world.create("forger", 0xA1, /*registered=*/false);
  auto forged = start_conversation(*forger, b.wallet);
  ASSERT_TRUE(forged) << text_of(forged.error());
  std::vector<Bytes> requests;
  for (int i = 0; i < 6 && requests.empty(); ++i) {
    world.pass_slots(200);
    sync(forger);
    requests = sync(b).requests;
  }
  ASSERT_EQ(requests, std::vector<Bytes>{*forged});
  const auto* request = conversation(*b, *forged);
  EXPECT_EQ(request->peer, a.wallet);
  EXPECT_FALSE(request->peer_verified);
  EXPECT_FALSE(conversation(*b, id)->renewed_by) << "an unverified request renews nothing";

  // Every knock at B's inbox, posted again by someone else.
  const auto inbox = core::inbox_tag(b.wallet);
  auto page = world.handle(b.wallet).list_posts_at_tag(inbox, std::nullopt, 100);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->posts.size(), 2u);
  for (const auto& post : page->posts) ASSERT_TRUE(world.handle(testing::filled(0x66)).post({{{inbox}, post.data}}));
  const auto conversations = b->records().conversations.size();

  std::vector<std::string> from_a;
  send(a, id, "still here", from_a);
  for (int i = 0; i < 3; ++i) {
    world.pass_slots(200);
    sync(a);
    EXPECT_TRUE(sync(b).requests.empty());
  }
  EXPECT_EQ(b->records().conversations.size(), conversations);
  EXPECT_TRUE(b->records().inbox_retry.empty());
  EXPECT_TRUE(b->records().inbox_pending.empty());
  const auto got = received(*b, id);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "still here");
}

// Before A's genuine knock, B's inbox holds a transaction no source can read and 40 knocks whose
// invitations are never served: one fault for the first, 32 knocks wait with a fault for the rest,
// and the genuine invitation arrives.
TEST_F(EndToEnd, JunkAndUnservedKnocksDoNotHideAGenuineInvitation) {
  ASSERT_TRUE(publish_packages(*a));
  ASSERT_TRUE(publish_packages(*b));
  world.pass_slots(10);
  const auto inbox = core::inbox_tag(b.wallet);
  auto stranger = world.handle(testing::filled(0x66));

  const auto junk = stranger.post({{{inbox}, Bytes(40, 0xEE)}});
  ASSERT_TRUE(junk);
  const auto refusal = chain::LedgerError::malformed("transaction: the message header is cut short");
  screen(b.wallet).refused.emplace(junk->signature, refusal);
  world.reopen(b);

  // Knocks sealed to B's ordinary package, pointing at chunks that were never posted.
  auto packages = world.handle(b.wallet).list_posts_at_tag(core::key_package_tag(b->device_key()), std::nullopt, 10);
  ASSERT_TRUE(packages);
  std::optional<mls::KeyPackage> ordinary;
  for (const auto& post : packages->posts) {
    auto m = mls::decode_message(BytesView(post.data).subspan(1), mls::WireFormat::KeyPackage);
    ASSERT_TRUE(m);
    auto& kp = std::get<mls::KeyPackage>(m->body);
    if (kp.leaf_node.lifetime.not_after - kp.leaf_node.lifetime.not_before < 262801) ordinary = kp;
  }
  ASSERT_TRUE(ordinary);
  tools::HashRng rng(0x40);
  for (int i = 0; i < 40; ++i) {
    core::Pointer p;
    ASSERT_TRUE(rng.fill(p.context));
    ASSERT_TRUE(rng.fill(p.last));
    ASSERT_TRUE(rng.fill(p.key.span()));
    p.chunks = 1;
    p.length = 100;
    auto knock = core::seal_knock(rng, *ordinary, b.wallet, p);
    ASSERT_TRUE(knock);
    ASSERT_TRUE(stranger.post({{{inbox}, *knock}}));
  }

  auto started = start_conversation(*a, b.wallet);
  ASSERT_TRUE(started) << text_of(started.error());
  std::vector<std::string> faults;
  std::vector<Bytes> requests;
  std::size_t waiting = 0;
  for (int i = 0; i < 6 && requests.empty(); ++i) {
    world.pass_slots(200);
    sync(a);
    auto r = sync_profile(*b);
    ASSERT_TRUE(r) << text_of(r.error());
    for (const auto& f : r->faults) {
      faults.push_back(text_of(f.error));
      if (faults.back().find("given up") != std::string::npos) waiting = b->records().inbox_pending.size();
    }
    requests = r->requests;
  }
  ASSERT_EQ(requests, std::vector<Bytes>{*started});
  EXPECT_TRUE(conversation(*b, *started)->peer_verified);
  EXPECT_EQ(faults, (std::vector<std::string>{
                        text_of(EngineError(refusal)),
                        "refused: 8 invitations whose bundles could not be read yet were given up: more than 32 "
                        "were waiting, and a request among them may be missed"}));
  EXPECT_EQ(waiting, 32u);
}


// Two profiles on the ledger simulator: posts through its post program, identity records through
// its identity program, and every wait (confirmations, the rate throttle) on a fake clock.
class SimulatorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.running()); }
  void TearDown() override {
    if (sim.running()) {
      EXPECT_EQ(sim.control(nlohmann::json::object())["disagreements"], 0);
    }
  }

  chain::LedgerHandle source() {
    return chain::LedgerHandle(
        std::make_shared<chain::RpcLedger>(timing.client(sim.url(), post_program, true), payer(0x21)));
  }
  chain::IdentitySource identities() {
    return chain::IdentitySource(std::make_shared<chain::ChainClient>(timing.client(sim.url(), identity_program, false)));
  }
  static crypto::PayerKeypair payer(std::uint8_t seed) {
    SecretArray<32> s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = seed;
    return crypto::payer_from_seed(s);
  }
  EngineEnv env() {
    EngineEnv e;
    e.clock = &timing.clock;
    return e;
  }

  // A new profile whose device the wallet registers with the identity program.
  Profile create(const std::string& name, std::uint8_t seed) {
    const auto wallet = payer(seed);
    Profile p{dir.path() / name, wallet.public_key(), {}};
    auto e = create_engine(p.folder, store::KeyKeeperChoice::profile_folder(), p.wallet, source(), source(),
                           identities(), env());
    EXPECT_TRUE(e) << (e ? "" : text_of(e.error()));
    if (!e) return p;
    p.engine.emplace(std::move(*e));
    chain::ChainClient client = timing.client(sim.url(), identity_program, false);
    auto made = chain::create_identity_on_chain(client, payer(0x21), wallet, chain::IdentityKind::Person,
                                                p.engine->device_key());
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return p;
  }
  void reopen(Profile& p) {
    p.engine.reset();
    auto e = open_engine(p.folder, store::KeyKeeperChoice::profile_folder(), source(), source(), identities(), env());
    ASSERT_TRUE(e) << text_of(e.error());
    p.engine.emplace(std::move(*e));
  }

  SyncSummary sync(Profile& p) {
    auto r = sync_profile(*p);
    EXPECT_TRUE(r) << (r ? "" : text_of(r.error()));
    if (!r) return {};
    for (const auto& f : r->faults) ADD_FAILURE() << "fault: " << text_of(f.error);
    return *r;
  }
  // Both the chain and the profiles' clock move on.
  void pass(std::uint64_t slots) {
    sim.control({{"advance", slots}});
    timing.clock.advance(std::chrono::milliseconds(static_cast<std::int64_t>(slots * 400)));
  }
  void exchange(Profile& x, Profile& y, int rounds = 1) {
    for (int i = 0; i < rounds; ++i) {
      pass(200);
      sync(x);
      sync(y);
    }
  }

  // Both publish; `from` starts with `to`, which accepts. Answers the conversation's id.
  Bytes talk(Profile& from, Profile& to) {
    EXPECT_TRUE(publish_packages(*from));
    EXPECT_TRUE(publish_packages(*to));
    pass(10);
    auto started = start_conversation(*from, to.wallet);
    EXPECT_TRUE(started) << (started ? "" : text_of(started.error()));
    if (!started) return {};
    std::vector<Bytes> requests;
    for (int i = 0; i < 6 && requests.empty(); ++i) {
      pass(200);
      sync(from);
      requests = sync(to).requests;
    }
    EXPECT_EQ(requests, std::vector<Bytes>{*started});
    EXPECT_TRUE(accept_request(*to, *started));
    exchange(from, to, 2);
    return *started;
  }

  test_support::TempDir dir{"tessary-engine-sim"};
  chain::Address post_program = testing::filled(0x70);
  chain::Address identity_program = testing::filled(0x90);
  tools::LedgerSim sim{post_program, identity_program};
  tools::SimTiming timing;
};

TEST_F(SimulatorEndToEnd, TwoProfilesTalkThroughKeyUpdatesAndRestarts) {
  Profile a = create("a", 0xA1);
  Profile b = create("b", 0xB2);
  ASSERT_TRUE(a.engine && b.engine);
  ASSERT_TRUE(publish_packages(*a));
  ASSERT_TRUE(publish_packages(*b));
  pass(10);

  auto started = start_conversation(*a, b.wallet);
  ASSERT_TRUE(started) << text_of(started.error());
  const Bytes id = *started;
  std::vector<std::string> from_a, from_b;
  send(a, id, "first, written at once", from_a);
  std::vector<Bytes> requests;
  for (int i = 0; i < 6 && requests.empty(); ++i) {
    pass(200);
    sync(a);
    requests = sync(b).requests;
  }
  ASSERT_EQ(requests, std::vector<Bytes>{id});
  EXPECT_TRUE(conversation(*b, id)->peer_verified);
  ASSERT_TRUE(accept_request(*b, id));
  exchange(a, b, 2);

  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      send(a, id, "a" + std::to_string(round) + "." + std::to_string(i), from_a);
      send(b, id, "b" + std::to_string(round) + "." + std::to_string(i), from_b);
    }
    // A day passes: both sides' key updates fall due in the same epoch.
    if (round == 1) pass(216'000);
    exchange(a, b);
    reopen(round == 0 ? a : b);
    if (round == 2) reopen(a);
  }
  exchange(a, b, 3);

  EXPECT_EQ(received(*b, id), from_a);
  EXPECT_EQ(received(*a, id), from_b);
  EXPECT_GE(conversation(*a, id)->epoch.number, 3u);
  EXPECT_EQ(conversation(*a, id)->epoch.number, conversation(*b, id)->epoch.number);
  EXPECT_TRUE(a->records().outbox.empty());
  EXPECT_TRUE(b->records().outbox.empty());
}

// A's post lands but is not finalized in time, so it answers "did not land"; B writes in between.
// A's next sync finds the post that landed instead of posting it again, and both sides show the same
// texts in the same order at the same positions.
TEST_F(SimulatorEndToEnd, APostThatAnsweredDidNotLandButLandedIsNotPostedAgain) {
  Profile a = create("a", 0xA1);
  Profile b = create("b", 0xB2);
  ASSERT_TRUE(a.engine && b.engine);
  const Bytes id = talk(a, b);
  ASSERT_FALSE(id.empty());

  sim.control({{"finalizedLag", 1'000'000}});
  auto r = send_text(*a, id, "a1 landed late");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().ledger(), nullptr);
  EXPECT_EQ(r.error().ledger()->kind, chain::LedgerErrorKind::NotLanded);
  sim.control({{"finalizedLag", 2}});
  pass(10);
  ASSERT_TRUE(send_text(*b, id, "b1 written in between"));
  pass(10);
  EXPECT_EQ(sync(a).posted, 0u) << "the landed post is found, not posted again";
  ASSERT_TRUE(send_text(*a, id, "a2 written after"));
  exchange(a, b, 2);

  const auto on_a = shown(*a, id);
  EXPECT_EQ(on_a, shown(*b, id));
  std::vector<std::string> texts;
  for (const auto& [text, pos] : on_a) {
    EXPECT_TRUE(pos) << text;
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a1 landed late", "b1 written in between", "a2 written after"}));
}

}  // namespace
}  // namespace tessary::engine
