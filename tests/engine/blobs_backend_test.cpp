// Blobs written through one handle and read back through two, on the real back ends: a file ledger
// folder, and the JSON-RPC simulator.
#include <gtest/gtest.h>

#include "chain/chain_client.hpp"
#include "chain/file_ledger.hpp"
#include "core/device.hpp"
#include "engine/blobs.hpp"
#include "engine/reads.hpp"
#include "store/library_storage.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tools/chain_sim.hpp"

namespace tessary::engine {
namespace {

// Round trips a blob on a real back end; rng, storage, a device key and an identity source at a
// path that does not exist fill the operation context.
class BlobBackendTest : public ::testing::Test {
 protected:
  // Posts a three-chunk blob through `one` and reads it back through both handles.
  void round_trip(const chain::LedgerHandle& one, const chain::LedgerHandle& two) {
    const auto room = one.post_room();
    ASSERT_TRUE(room) << room.error().text();
    // The chunk size comes from the room one post has, so 2 * size + 1 bytes split into two full
    // pieces and one of a single byte.
    const auto size = chunk_size(*room);
    ASSERT_TRUE(size);
    Bytes plain(2 * *size + 1);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
    auto split = split_blob(rng, plain, *size);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->pointer.chunks, 3);
    chain::Signature link{};
    // Each chunk is sealed with the previous chunk's signature as its link, the first with a zero
    // link, and posted at the blob's context tag.
    for (std::uint16_t i = 0; i < 3; ++i) {
      auto data = seal_blob_chunk(rng, split->pointer, i, link, split->pieces[i]);
      ASSERT_TRUE(data);
      auto posted = one.post({{{split->pointer.context}, *data}});
      ASSERT_TRUE(posted) << posted.error().text();
      link = posted->signature;
    }
    // The pointer names the last chunk's transaction, where reading starts.
    split->pointer.last = link;

    // Both handles must return the same plaintext, so the second reads what the first wrote.
    for (const auto* h : {&one, &two}) {
      EXPECT_EQ(read_blob(split->pointer, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, *h,
                          split->pointer.context),
                plain);
    }
    OperationContext ctx{storage, device, one, two, identities, rng, system_clock(), *room, {}, {}};
    // Ten fetches cover the three chunks.
    std::uint64_t budget = 10;
    auto read = read_pointed_blob(ctx, split->pointer, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, budget);
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(*read, BlobRead{BlobRead::Complete{plain}});
  }

  testing::CountingRng rng;
  store::LibraryStorage storage;
  core::DeviceKeyPair device = *core::generate_device_key_pair(rng);
  chain::IdentitySource identities{chain::IdentityDirectory{"/nonexistent"}};
};

TEST_F(BlobBackendTest, AThreeChunkBlobReadsBackOnAFileLedger) {
  test_support::TempDir dir("tessary-engine-ledger");
  chain::Address poster;
  poster.fill(0x11);
  tools::FakeClock clock;
  auto a = chain::open_file_ledger(dir.path() / "ledger", poster, clock);
  // A second handle opens the same folder, so it reads what the first posted.
  auto b = chain::open_file_ledger(dir.path() / "ledger", poster, clock);
  ASSERT_TRUE(a && b);
  round_trip(chain::LedgerHandle(*a), chain::LedgerHandle(*b));
}

TEST_F(BlobBackendTest, AThreeChunkBlobReadsBackOnTheRpcSimulator) {
  chain::Address post_program, identity_program;
  post_program.fill(0x70);
  identity_program.fill(0x90);
  tools::LedgerSim sim(post_program, identity_program);
  ASSERT_TRUE(sim.running());
  tools::SimTiming timing;
  SecretArray<32> seed;
  // Both clients derive the same payer from one fixed seed.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = 0x21;
  // Two clients of one endpoint, as the shell opens them.
  auto one = std::make_shared<chain::RpcLedger>(timing.client(sim.url(), post_program, true),
                                                crypto::payer_from_seed(seed));
  auto two = std::make_shared<chain::RpcLedger>(timing.client(sim.url(), post_program, true),
                                                crypto::payer_from_seed(seed));
  round_trip(chain::LedgerHandle(one), chain::LedgerHandle(two));
}

}  // namespace
}  // namespace tessary::engine
