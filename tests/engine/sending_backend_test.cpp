// Sending, a commit blob and publishing on the real back ends: a file ledger folder, and the
// JSON-RPC simulator with the client's v1 transactions on or off.
#include <gtest/gtest.h>

#include "chain/chain_client.hpp"
#include "chain/file_ledger.hpp"
#include "core/frame.hpp"
#include "core/labels.hpp"
#include "core/pointer.hpp"
#include "crypto/primitives.hpp"
#include "engine/blobs.hpp"
#include "engine/key_packages.hpp"
#include "engine/outbox.hpp"
#include "engine/reads.hpp"
#include "engine/requests.hpp"
#include "engine/sealing.hpp"
#include "engine/sending.hpp"
#include "tests/engine/conversation_fixture.hpp"
#include "tools/chain_sim.hpp"

namespace tessary::engine {
namespace {

using testing::Device;
using testing::filled;

// The two back ends that each SendBackendTest case runs on.
enum class Backend { File, Simulator };

// Names each instance after its back end, so failures read FileLedger or Simulator.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::File ? "FileLedger" : "Simulator";
}

// Alice and Bob hold one conversation on the chosen back end; each engine has its own two read
// sources of it, as the shell opens them.
class BackendTest : public ::testing::Test {
 protected:
  // start must run before a test touches alice, bob or conv. Each engine calls sources() for its
  // own pair of read sources, and only then is the conversation made between them. v1 reaches the
  // simulator client only.
  void start(Backend backend, bool v1 = true) {
    backend_ = backend;
    v1_ = v1;
    alice.engine.emplace(created(alice));
    bob.engine.emplace(created(bob));
    conv = testing::make_conversation(*alice, *bob, now(), setup_rng);
  }

  // On the file back end, both handles open the same ledger folder with one poster address. On the
  // simulator, both are RPC clients to one simulator that pays from one seed.
  std::pair<chain::LedgerHandle, chain::LedgerHandle> sources() {
    if (backend_ == Backend::File) {
      chain::Address poster = filled(0x11);
      auto one = chain::open_file_ledger(dir.path() / "ledger", poster, clock);
      auto two = chain::open_file_ledger(dir.path() / "ledger", poster, clock);
      EXPECT_TRUE(one && two);
      return {chain::LedgerHandle(std::move(*one)), chain::LedgerHandle(std::move(*two))};
    }
    // The simulator is started on first use and then kept, so Alice's and Bob's engines share one
    // chain and the file back end never starts it.
    if (!sim) {
      sim.emplace(post_program, identity_program);
      EXPECT_TRUE(sim->running());
    }
    SecretArray<32> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = 0x21;
    // Each call builds a separate client, so the two read sources of an engine are distinct
    // objects.
    auto client = [&] {
      return std::make_shared<chain::RpcLedger>(timing.client(sim->url(), post_program, v1_),
                                                crypto::payer_from_seed(seed));
    };
    return {chain::LedgerHandle(client()), chain::LedgerHandle(client())};
  }
  // Builds a new device engine on a fresh pair of sources; a failed creation is recorded as a test
  // failure.
  Engine created(Device& d) {
    auto [one, two] = sources();
    auto e = d.create(std::move(one), std::move(two), identities());
    if (!e) ADD_FAILURE() << to_string(e.error());
    return std::move(*e);
  }
  // The running engine is dropped before the device is opened again on new sources, so checks made
  // after reopen see the saved state.
  Engine& reopen(Device& d) {
    d.engine.reset();
    auto [one, two] = sources();
    auto e = d.open(std::move(one), std::move(two), identities());
    if (!e) ADD_FAILURE() << to_string(e.error());
    d.engine.emplace(std::move(*e));
    return *d.engine;
  }
  // Both devices resolve identities from one directory under the test's temp folder.
  chain::IdentitySource identities() const {
    return chain::IdentitySource(chain::IdentityDirectory{dir.path() / "identities"});
  }
  // Whole seconds from the fake clock's milliseconds.
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wall_millis() / 1000); }
  store::ConvRec& conv_of(Engine& e) { return *find_conversation(e.records(), conv); }

  // What read source two of an engine serves at a tag.
  std::vector<chain::LedgerPost> posts_at(Engine& e, const chain::Address& tag) {
    // Reads up to 100 posts from the start of the tag's listing on source two; a failed listing
    // fails the expectation and yields an empty list.
    auto page = e.second_source().list_posts_at_tag(tag, std::nullopt, 100);
    EXPECT_TRUE(page) << page.error().text();
    return page ? page->posts : std::vector<chain::LedgerPost>{};
  }

  test_support::TempDir dir{"tessary-send-backend"};
  tools::FakeClock clock;
  chain::Address post_program = filled(0x70);
  chain::Address identity_program = filled(0x90);
  std::optional<tools::LedgerSim> sim;
  tools::SimTiming timing;
  Device alice{dir.path() / "alice", filled(0xA1), 0xA1, clock};
  Device bob{dir.path() / "bob", filled(0xB2), 0xB2, clock};
  testing::HashRng setup_rng{0x5E};
  Bytes conv;

 private:
  Backend backend_ = Backend::File;
  bool v1_ = true;
};

// Runs each TEST_P on both back ends, with v1 transactions on.
class SendBackendTest : public BackendTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// A successful send must return a positioned row, not mark it unsent, and leave the outbox empty.
TEST_P(SendBackendTest, ASendPostsConfirmsAndReturnsItsPositionedRow) {
  auto row = send_text(*alice, conv, "over a real ledger");
  ASSERT_TRUE(row) << to_string(row.error());
  ASSERT_TRUE(row->pos);
  EXPECT_FALSE(row->not_sent);
  EXPECT_TRUE(alice->records().outbox.empty());

  const auto& rec = conv_of(*alice);
  const auto posts = posts_at(*alice, rec.epoch.tag);
  ASSERT_EQ(posts.size(), 1u);
  // The row's position must equal the one read source two lists for the single post at the epoch
  // tag.
  EXPECT_EQ(posts[0].pos, *row->pos) << "the row names the post as the ledger lists it";
  // own_posts ends with this epoch's number paired with the post's digest.
  EXPECT_EQ(rec.own_posts.back(), (std::pair{rec.epoch.number, post_digest(posts[0].data)}));
  EXPECT_EQ(reopen(alice).records().messages.back().pos, row->pos) << "the position is saved";
}

TEST_P(SendBackendTest, ACommitBlobLeavesWithItsPointer) {
  // A small room makes even a short commit travel in chunks.
  const auto commit = testing::queue_key_update(alice, conv, 1000);
  const auto entries = alice->records().outbox.size();
  ASSERT_GE(entries, 3u);

  FaultList faults;
  auto posted = confirm_own_posts(*alice, faults);
  ASSERT_TRUE(posted) << to_string(posted.error());
  EXPECT_TRUE(faults.empty()) << to_string(faults.front().error);
  // confirm_own_posts reports how many entries it posted, here all of them.
  EXPECT_EQ(*posted, entries);
  EXPECT_TRUE(alice->records().outbox.empty());

  const auto& rec = conv_of(*alice);
  const auto at_epoch = posts_at(*alice, rec.epoch.tag);
  // Only the pointer lands at the epoch tag; the chunks are posted at the pointer's context tag,
  // one fewer than the outbox entries.
  ASSERT_EQ(at_epoch.size(), 1u);
  auto frame = core::open_sealed_frame(rec.epoch.wire, core::SealDomain::Wire, rec.epoch.tag, at_epoch[0].data);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame_class.byte, core::FrameClass::kPointer);
  auto pointer = core::decode_blob_pointer(frame->body);
  ASSERT_TRUE(pointer);
  const auto chunks = posts_at(*alice, pointer->context);
  ASSERT_EQ(chunks.size(), entries - 1);
  // The pointer's last field must equal the signature of the newest chunk.
  EXPECT_EQ(pointer->last, chunks.back().pos.signature) << "the pointer names the last chunk";
  // Reading the chunks back through source two must rebuild exactly the commit that was queued.
  EXPECT_EQ(read_blob(*pointer, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, alice->second_source(),
                      pointer->context),
            commit);
}

TEST_P(SendBackendTest, PublishingPutsTwoPackagesAtTheDeviceTag) {
  auto posted = publish_packages(*alice);
  ASSERT_TRUE(posted) << to_string(posted.error());
  EXPECT_EQ(*posted, 2u);
  // Both packages land at the tag derived from the device key.
  const auto posts = posts_at(*alice, core::key_package_tag(alice->device_key()));
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) {
    ASSERT_FALSE(p.data.empty());
    // Each post is a 0x01 byte followed by an MLS KeyPackage message.
    EXPECT_EQ(p.data[0], 0x01);
    EXPECT_TRUE(mls::decode_message(BytesView(p.data).subspan(1), mls::WireFormat::KeyPackage));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SendBackendTest, ::testing::Values(Backend::File, Backend::Simulator),
                         backend_name);

TEST_F(BackendTest, PublishingWithoutV1TransactionsIsRefusedAndChangesNothing) {
  // The simulator client is made without v1 transactions, so its posts are too small for a key
  // package.
  start(Backend::Simulator, false);
  const auto before = alice->records();
  auto posted = publish_packages(*alice);
  ASSERT_FALSE(posted);
  EXPECT_EQ(to_string(posted.error()),
            "refused: this ledger's posts are too small for a key package; enable v1 transactions");
  // The refusal leaves the records unchanged both in memory and on disk, and no post reaches the
  // tag.
  EXPECT_EQ(alice->records(), before);
  EXPECT_EQ(reopen(alice).records(), before);
  EXPECT_TRUE(posts_at(*alice, core::key_package_tag(alice->device_key())).empty());
}

}  // namespace
}  // namespace tessary::engine
