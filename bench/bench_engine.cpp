// The engine's benchmarks, over the in-process two-source ledger.
#include <benchmark/benchmark.h>

#include "core/device.hpp"
#include "core/mls_settings.hpp"
#include "engine/blobs.hpp"
#include "engine/engine.hpp"
#include "engine/reads.hpp"
#include "engine/rows.hpp"
#include "engine/sealing.hpp"
#include "store/library_storage.hpp"
#include "tools/two_source_ledger.hpp"

namespace {

using namespace tessary;

chain::Address tag_of(std::uint8_t b) {
  chain::Address a;
  a.fill(b);
  return a;
}

// What a step's context points at, without a profile folder.
struct Bench {
  tools::TwoSourceLedger fake;
  store::LibraryStorage storage;
  core::DeviceKeyPair device = *core::generate_device_key_pair(system_rng());
  chain::IdentitySource identities{chain::IdentityDirectory{"/nonexistent"}};
  chain::LedgerHandle one = fake.one();
  chain::LedgerHandle two = fake.two();

  engine::OperationContext context() {
    return {storage, device, one, two, identities, system_rng(), system_clock(), chain::kFilePostRoom, {}, {}};
  }
};

void BM_MergeTwoPagesOf500(benchmark::State& state) {
  Bench b;
  const auto tag = tag_of(7);
  for (std::uint64_t i = 0; i < 500; ++i) b.fake.add_post(tag, Bytes(64, static_cast<std::uint8_t>(i)));
  // Source two also serves 250 posts source one does not, so the merge has work on both sides.
  for (std::uint64_t i = 0; i < 250; ++i) {
    const auto sig = b.fake.add_post(tag, Bytes(64, 1), b.fake.slot() - i).signature;
    b.fake.view(1).hidden.insert(sig);
  }
  auto ctx = b.context();
  for (auto _ : state) {
    auto listing = engine::list_tag_posts(ctx, tag, std::nullopt);
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_MergeTwoPagesOf500)->Unit(benchmark::kMicrosecond);

void BM_ReadPointedBlobOf512Chunks(benchmark::State& state) {
  Bench b;
  Bytes plain(1048576);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
  auto split = engine::split_blob(system_rng(), plain, 2048);
  chain::Signature link{};
  for (std::uint16_t i = 0; i < split->pieces.size(); ++i) {
    auto data = engine::seal_blob_chunk(system_rng(), split->pointer, i, link, split->pieces[i]);
    link = b.fake.add_post(split->pointer.context, *data).signature;
  }
  split->pointer.last = link;
  for (auto _ : state) {
    auto ctx = b.context();
    std::uint64_t budget = 1000;
    auto read = engine::read_pointed_blob(ctx, split->pointer, engine::kNoHorizon, engine::kCommitBlobLength,
                                          engine::kCommitBlobChunks, budget);
    if (!read || !std::holds_alternative<engine::BlobRead::Complete>(read->value)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1048576);
}
BENCHMARK(BM_ReadPointedBlobOf512Chunks)->Unit(benchmark::kMillisecond);

void BM_EncryptMessageOf2048Bytes(benchmark::State& state) {
  Bench b;
  store::Bytes32 wallet;
  wallet.fill(3);
  const auto cred = core::make_credential(wallet, b.device.public_key);
  mls::MemberIdentity self{cred.credential, b.device.private_key, core::leaf_capabilities()};
  auto group = mls::Group::create(b.storage, core::group_create_config(), self, 1'700'000'000, system_rng());
  store::ConvRec conv;
  conv.epoch.tag.fill(1);
  conv.epoch.wire.fill(2);
  auto ctx = b.context();
  const Bytes content(2051, 'a');
  for (auto _ : state) {
    auto sealed = engine::encrypt_message(ctx, *group, conv, content, ctx.post_room);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_EncryptMessageOf2048Bytes)->Unit(benchmark::kMicrosecond);

void BM_ConversationMessagesOf10000(benchmark::State& state) {
  store::Records records;
  store::ConvRec conv;
  conv.id = {1, 2, 3};
  records.conversations.push_back(conv);
  for (std::uint64_t i = 0; i < 10000; ++i) {
    store::MsgRec m;
    m.conv = conv.id;
    m.id = i;
    m.text = "a message of ordinary length, about sixty bytes in all......";
    if (i % 10 != 0) {
      store::Pos p;
      p.slot = (i * 7919) % 5000;
      p.signature.fill(static_cast<std::uint8_t>(i));
      m.pos = p;
    }
    records.messages.push_back(std::move(m));
  }
  for (auto _ : state) {
    auto rows = engine::conversation_messages(records, conv.id);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ConversationMessagesOf10000)->Unit(benchmark::kMillisecond);

}  // namespace
