/*
 * Tests how a blob is cut into pieces, sealed into chunks that each link to the previous chunk's
 * transaction, posted to the fake ledger, and read back. BlobsTest::post_blob writes chunks the
 * way a writer would, optionally spoiled per index, and records each chunk's slot in chunk_slots
 * for the horizon cases. Reads go two ways: read_blob on one source returns the plaintext or an
 * error, while read_pointed_blob through an operation context returns Complete, Rejected or
 * Waiting and spends a fetch budget. Flaws that can never heal are rejected; chunks not served yet
 * wait.
 */
#include <gtest/gtest.h>

#include "core/frame.hpp"
#include "core/labels.hpp"
#include "core/pointer.hpp"
#include "engine/blobs.hpp"
#include "engine/reads.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tools/filled.hpp"

namespace tessary::engine {
namespace {

using chain::FetchResult;
using core::ChunkSetError;
using testing::EngineTest;
using tools::LedgerOp;

// Bytes i * 7 + 1 kept to their low eight bits: 1, 8, 15 and so on.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// How a test spoils one chunk on its way to the ledger.
struct Spoil {
  std::optional<std::uint16_t> index = std::nullopt;    // the index written into the chunk
  std::optional<chain::Signature> link = std::nullopt;  // the link written into the chunk
  std::optional<Bytes> piece = std::nullopt;            // the piece written into the chunk
  bool foreign_first = false;            // another post at the tag before it in the same transaction
};

class BlobsTest : public EngineTest {
 protected:
  // Splits and posts a blob as its writer would, spoiling chunks as asked; the pointer names the
  // last chunk's transaction.
  core::Pointer post_blob(const Bytes& plain, std::map<std::uint16_t, Spoil> spoil = {}) {
    // A post room of 3800 gives pieces of 3514 bytes, the size the tests below count in.
    auto split = split_blob(rng, plain, *chunk_size(3800));
    EXPECT_TRUE(split);
    chain::Signature link{};
    for (std::uint16_t i = 0; i < split->pieces.size(); ++i) {
      // operator[] inserts a default Spoil for any index not asked for, so those chunks are
      // written honestly.
      const auto& s = spoil[i];
      auto data = seal_blob_chunk(rng, split->pointer, s.index.value_or(i), s.link.value_or(link),
                                  s.piece.value_or(split->pieces[i]));
      EXPECT_TRUE(data);
      std::vector<chain::PostInstruction> ins;
      // The foreign post of 100 bytes at the same tag goes first in the transaction.
      if (s.foreign_first) ins.push_back({{split->pointer.context}, Bytes(100, 0x42)});
      ins.push_back({{split->pointer.context}, *data});
      // Each chunk's transaction signature becomes the next chunk's link, and its slot is
      // recorded.
      link = fake.add(ins).signature;
      chunk_slots.push_back(fake.slot());
    }
    split->pointer.last = link;
    return std::move(split->pointer);
  }

  // Each call makes a new context from the engine.
  OperationContext ctx() { return *make_context(engine()); }

  Result<BlobRead, EngineError> read(const core::Pointer& p, std::uint64_t horizon = kNoHorizon) {
    auto c = ctx();
    // A budget large enough that it never limits these reads.
    std::uint64_t budget = 10000;
    return read_pointed_blob(c, p, horizon, kCommitBlobLength, kCommitBlobChunks, budget);
  }

  std::vector<std::uint64_t> chunk_slots;
};

BlobRead complete(Bytes b) { return {BlobRead::Complete{std::move(b)}}; }
const BlobRead kRejected{BlobRead::Rejected{}};

// 3800 bytes of room leave 3514 for a piece; 285 is the smallest room that gives one, 186 bytes,
// and 284 or 10 give none.
TEST(BlobChunkTest, ChunkSizesFollowThePostRoom) {
  EXPECT_EQ(chunk_size(3800), 3514u);
  EXPECT_EQ(chunk_size(29 + 256), 256u - 70);
  EXPECT_FALSE(chunk_size(29 + 255));
  EXPECT_FALSE(chunk_size(10));
}

// Splits refuse an empty plaintext, a zero chunk size and more than 65535 chunks. Otherwise pieces
// are full chunk sizes with any remainder last, as 7029 gives 3514, 3514 and 1; the pointer's last
// stays zero until posting, and its context is not all zero.
TEST(BlobChunkTest, SplitRefusesWhatNoPointerCanName) {
  testing::CountingRng rng;
  EXPECT_EQ(split_blob(rng, {}, 10).error(), core::CoreError::bad_length("blob plaintext", 0));
  EXPECT_EQ(split_blob(rng, Bytes{1}, 0).error(), core::CoreError::bad_length("chunk size", 0));
  EXPECT_EQ(split_blob(rng, Bytes(65536), 1).error(), core::CoreError::over_limit("blob chunk count", 65536, 65535));
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  for (const auto& c : {Case{1, {1}}, Case{7028, {3514, 3514}}, Case{7029, {3514, 3514, 1}}}) {
    auto split = split_blob(rng, pattern(c.size), 3514);
    ASSERT_TRUE(split);
    std::vector<std::size_t> sizes;
    for (const auto& p : split->pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(split->pointer.chunks, c.pieces.size());
    EXPECT_EQ(split->pointer.length, c.size);
    EXPECT_EQ(split->pointer.last, chain::Signature{});
    EXPECT_NE(split->pointer.context, (ByteArray<32>{}));
  }
}

TEST(BlobChunkTest, OpeningSkipsForeignPostsAndRefusesCutChunks) {
  testing::CountingRng rng;
  auto split = split_blob(rng, pattern(10), 3514);
  ASSERT_TRUE(split);
  const auto& p = split->pointer;
  // A value of false means the data is not this blob's chunk and is skipped; an error means a
  // chunk of this blob that is cut short.
  EXPECT_FALSE(open_blob_chunk(p, Bytes(285, 1)).value());
  auto other = split_blob(rng, pattern(10), 3514);
  auto foreign = seal_blob_chunk(rng, other->pointer, 0, {}, Bytes{1});
  EXPECT_FALSE(open_blob_chunk(p, *foreign).value()) << "sealed under another key";
  auto pointer_class = core::seal_frame(rng, p.key.view(), core::SealDomain::Blob, p.context,
                                        core::FrameClass{core::FrameClass::kPointer}, Bytes(80));
  EXPECT_FALSE(open_blob_chunk(p, *pointer_class).value()) << "another class";
  auto cut = core::seal_frame(rng, p.key.view(), core::SealDomain::Blob, p.context,
                              core::FrameClass{core::FrameClass::kChunk}, Bytes(10));
  EXPECT_EQ(open_blob_chunk(p, *cut).error(), core::CoreError::too_short("field", 64, 8));
  auto tiny = core::seal_frame(rng, p.key.view(), core::SealDomain::Blob, p.context,
                               core::FrameClass{core::FrameClass::kChunk}, Bytes(1));
  EXPECT_EQ(open_blob_chunk(p, *tiny).error(), core::CoreError::too_short("field", 2, 1));
}

// Sizes of one byte, two full pieces and two full pieces plus one byte read back whole, through
// the context and through source two alone.
TEST_F(BlobsTest, BlobsReadBackWhole) {
  for (std::size_t size : {std::size_t{1}, std::size_t{2 * 3514}, std::size_t{2 * 3514 + 1}}) {
    const auto plain = pattern(size);
    const auto p = post_blob(plain);
    EXPECT_EQ(read(p), complete(plain)) << size;
    EXPECT_EQ(read_blob(p, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, fake.two(), p.context), plain);
  }
}

TEST_F(BlobsTest, EveryFlawThatCanNeverHealIsRejected) {
  const auto plain = pattern(2 * 3514 + 1);
  chain::Signature nonzero;
  nonzero.fill(0xaa);
  auto shorter = pattern(3514);
  shorter.pop_back();
  auto changed = pattern(3514);
  changed[5] ^= 1;
  struct Case {
    const char* name;
    std::map<std::uint16_t, Spoil> spoil;
    ChunkSetError error;
  };
  // Swapped indexes and a nonzero first link both break the link check at chunk 0; a changed byte
  // fails the hash; a missing byte makes the pieces total 7028 where the pointer says 7029.
  const Case cases[] = {
      {"chunks swapped", {{0, Spoil{.index = 1}}}, ChunkSetError::link(0)},
      {"first link not zero", {{0, Spoil{.link = nonzero}}}, ChunkSetError::link(0)},
      {"a byte changed", {{0, Spoil{.piece = changed}}}, ChunkSetError::hash()},
      {"a byte missing", {{0, Spoil{.piece = shorter}}}, ChunkSetError::length(7029, 7028)},
  };
  for (const auto& c : cases) {
    const auto p = post_blob(plain, c.spoil);
    EXPECT_EQ(read(p), kRejected) << c.name;
    auto one = read_blob(p, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, fake.one(), p.context);
    ASSERT_FALSE(one) << c.name;
    EXPECT_EQ(one.error(), EngineError(core::CoreError::blob_rejected(c.error))) << c.name;
  }

  // A foreign post before chunk 1 in its transaction is skipped, and the blob still reads.
  const auto with_foreign = post_blob(plain, {{1, Spoil{.foreign_first = true}}});
  EXPECT_EQ(read(with_foreign), complete(plain));
}

TEST_F(BlobsTest, LimitsAreCheckedBeforeAnyFetch) {
  auto p = post_blob(pattern(10));
  struct Case {
    std::uint16_t chunks;
    std::uint32_t length;
    bool over;
  };
  // 512 chunks and 1048576 bytes are the most allowed: one more of either is refused as over the
  // limit before any fetch, while the case at the limits passes that check, fetches, and still
  // fails on the blob itself.
  for (const auto& c : {Case{513, 10, true}, Case{1, 1048577, true}, Case{512, 1048576, false}}) {
    p.chunks = c.chunks;
    p.length = c.length;
    const auto before = fake.view(1).count(LedgerOp::Fetch);
    auto got = read_blob(p, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, fake.one(), p.context);
    ASSERT_FALSE(got);
    const bool over = got.error() == EngineError(core::CoreError::blob_rejected(ChunkSetError::over_limit(c.chunks, c.length)));
    EXPECT_EQ(over, c.over) << c.chunks << " chunks, " << c.length << " bytes";
    EXPECT_EQ(fake.view(1).count(LedgerOp::Fetch) == before, c.over);
    EXPECT_EQ(read(p), kRejected);
  }
}

TEST_F(BlobsTest, AChunkNotServedYetWaitsButOneAtTheHorizonIsRejected) {
  const auto plain = pattern(2 * 3514 + 1);
  const auto p = post_blob(plain);
  // Source one serves everything, source two nothing yet: read from source one.
  fake.view(2).delay.reset();
  EXPECT_EQ(read(p), complete(plain));

  fake.view(1).delay.reset();
  // With neither source serving, the read waits as pending, while read_blob on source one reports
  // chunk 2 missing: reading starts at the last chunk.
  EXPECT_EQ(read(p), (BlobRead{BlobRead::Waiting{FetchResult::Kind::Pending}}));
  EXPECT_EQ(read_blob(p, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, fake.one(), p.context).error(),
            EngineError(core::CoreError::blob_rejected(ChunkSetError::incomplete(2))));

  fake.view(1).delay = 0;
  fake.view(2).delay = 0;
  // A horizon at chunk 1's slot makes chunks 1 and 2 too late, which can never heal; one slot past
  // the last chunk admits all three.
  EXPECT_EQ(read(p, chunk_slots[1]), kRejected) << "chunks at the horizon";
  EXPECT_EQ(read(p, chunk_slots[2] + 1), complete(plain));

  auto unknown = p;
  unknown.last = tools::fake_signature(0xdead);
  // A last signature that no source knows waits as unknown instead of being rejected.
  EXPECT_EQ(read(unknown), (BlobRead{BlobRead::Waiting{FetchResult::Kind::Unknown}}));

  // When source two's fetch fails and source one serves nothing, the read returns source two's
  // error.
  fake.view(2).failures[LedgerOp::Fetch] = chain::LedgerError::unavailable("down");
  fake.view(1).delay.reset();
  EXPECT_EQ(read(p).error(), EngineError(chain::LedgerError::unavailable("down")));
}

TEST_F(BlobsTest, TheBudgetIsSpentOnlyOnCacheMisses) {
  const auto plain = pattern(2 * 3514 + 1);
  const auto p = post_blob(plain);
  auto c = ctx();
  std::uint64_t budget = 5;
  ASSERT_EQ(read_pointed_blob(c, p, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, budget).value(), complete(plain));
  // Three chunks fetched cost three of the five.
  EXPECT_EQ(budget, 2u);
  const auto fetches = fake.view(1).count(LedgerOp::Fetch);
  ASSERT_EQ(read_pointed_blob(c, p, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, budget).value(), complete(plain));
  EXPECT_EQ(budget, 2u);
  // The second read finds all three chunks already cached in this context and fetches nothing.
  EXPECT_EQ(fake.view(1).count(LedgerOp::Fetch), fetches);

  auto fresh = ctx();
  budget = 1;
  ASSERT_TRUE(read_pointed_blob(fresh, p, kNoHorizon, kCommitBlobLength, kCommitBlobChunks, budget));
  // A new context must fetch again; with a budget of 1 the count stops at zero.
  EXPECT_EQ(budget, 0u) << "never below zero";
}

}  // namespace
}  // namespace tessary::engine

namespace tessary::engine {
namespace {

// The horizon is the first slot that is too late: a chunk there is as bad as one after it.
TEST_F(BlobsTest, AChunkAtTheHorizonSlotIsTooLate) {
  const auto plain = pattern(10);
  const auto p = post_blob(plain);
  // A ten-byte blob is a single chunk, index 0.
  const auto slot = chunk_slots.at(0);
  struct Case {
    std::uint64_t horizon;
    bool read;
  };
  // A horizon equal to the chunk's slot rejects it as incomplete(0); one slot later reads it.
  for (const auto& c : {Case{slot, false}, Case{slot + 1, true}}) {
    SCOPED_TRACE(c.horizon - slot);
    auto one = read_blob(p, c.horizon, kCommitBlobLength, kCommitBlobChunks, fake.one(), p.context);
    if (c.read) {
      EXPECT_EQ(read(p, c.horizon), complete(plain));
      EXPECT_EQ(one, plain);
    } else {
      EXPECT_EQ(read(p, c.horizon), kRejected);
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error(), EngineError(core::CoreError::blob_rejected(ChunkSetError::incomplete(0))));
    }
  }
}

// A served transaction that holds nothing at the blob's tag will never hold its chunk.
TEST_F(BlobsTest, APointerToATransactionWithoutItsChunkIsRejected) {
  auto p = post_blob(pattern(10));
  // The pointer now names a served transaction whose one post is at a different tag, so the read
  // is rejected rather than left waiting.
  p.last = fake.add_post(tools::filled(0x77), Bytes{1}).signature;
  EXPECT_EQ(read(p), kRejected);
}

}  // namespace
}  // namespace tessary::engine
