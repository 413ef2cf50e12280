// Benchmarks of the store layer. Built in CI, not run. For medians:
//   bench_store --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// The records are a well-used profile: 40 conversations, 4000 messages, a busy outbox.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "bench/runs.hpp"
#include "core/device.hpp"
#include "crypto/primitives.hpp"
#include "store/profile_store.hpp"
#include "store/records_json.hpp"
#include "store/sealed_file.hpp"
#include "store/state_file.hpp"

// Live heap bytes through operator new, and their high mark, while `g_counting` is set; the
// counting is off for every other benchmark here.
namespace {
// Set only around one save in BM_SaveStatePeakMemory.
std::atomic<bool> g_counting{false};
// Sums usable block sizes, which can exceed the requested sizes. It can go below zero when blocks
// allocated before counting began are freed while counting runs.
std::atomic<std::int64_t> g_live{0};
// The highest value g_live reached since it was last reset.
std::atomic<std::int64_t> g_peak{0};

// Asks malloc for 1 byte on a zero-size request so operator new still answers a distinct non-null
// pointer.
void* counted_alloc(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr && g_counting.load(std::memory_order_relaxed)) {
    // fetch_add answers the old total, so adding the size again gives the new live total.
    const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                              static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load();
    // Raises the peak only while live still exceeds it; a failed compare_exchange_weak reloads
    // peak, so a higher mark set by another thread is never lowered.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The usable size must be read before free, while the block is still owned.
  if (g_counting.load(std::memory_order_relaxed)) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

// Kept out of line: once inlined into a caller, g++ 12 pairs that caller's operator new with the
// std::free inside operator delete and reports a mismatch, though both ends here are malloc and free.
[[gnu::noinline]] void* operator new(std::size_t n) {
  // Throws std::bad_alloc at once when malloc fails, without calling a new-handler.
  void* p = counted_alloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Array forms go through the scalar path, so they are counted the same way.
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { counted_free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { counted_free(p); }
// Sized deletes ignore the size: counted_free subtracts the usable size, the same measure that was
// added.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace tessary::store {
namespace {

// Byte i is v + 13*i, wrapping at 256; for v = 1 the bytes begin 1, 14, 27.
ByteArray<32> filled32(std::uint8_t v) {
  ByteArray<32> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(v + 13 * i);
  return a;
}

// Signature bytes are slot + 29*i, truncated to 8 bits; instruction is slot % 3, e.g. 299700001
// gives 1.
Pos position(std::uint64_t slot) {
  Pos p;
  p.slot = slot;
  for (std::size_t i = 0; i < p.signature.size(); ++i) p.signature[i] = static_cast<std::uint8_t>(slot + 29 * i);
  p.instruction = static_cast<std::uint16_t>(slot % 3);
  return p;
}

Records busy_profile() {
  Records r;
  r.wallet = filled32(1);
  for (std::uint64_t i = 0; i < 6; ++i)
    r.packages.push_back({Bytes(32, 7), i % 2 == 0, 1700000000 + i, 1800000000 + i});
  r.inbox_cursor = position(300000000);
  for (std::uint8_t i = 0; i < 200; ++i) r.seen_bundles.push_back(filled32(i));
  // 40 conversations, each with a current and a previous epoch, two candidates (one carrying a
  // 600-byte string) and four own posts.
  for (std::uint64_t c = 0; c < 40; ++c) {
    ConvRec conv;
    conv.id = Bytes(16, static_cast<std::uint8_t>(c));
    conv.peer = filled32(static_cast<std::uint8_t>(c + 50));
    conv.state = ConvState::Active;
    conv.peer_verified = true;
    conv.epoch = {c * 7, filled32(2), filled32(3), 299000000 + c, filled32(4), position(299500000 + c), 299600000};
    conv.previous = PastRec{filled32(5), filled32(6), position(298000000), 298000150, 298000000, {}};
    conv.candidates = {{position(299700000), {CandStatus::Valid{filled32(9), std::string(600, 'a'), {}}}},
                       {position(299700001), {CandStatus::Own{}}}};
    for (std::uint64_t e = 0; e < 4; ++e) conv.own_posts.push_back({c * 7 + e, filled32(static_cast<std::uint8_t>(e))});
    conv.last_update = 1750000000;
    conv.peer_device = filled32(8);
    conv.heard_epoch = c * 7;
    r.conversations.push_back(std::move(conv));
  }
  // Even m are outgoing with ids m/2 + 1, so 1 to 2000; odd m are incoming with id 0. The
  // conversation is m % 40, so 100 messages each, and the epoch m / 100 runs 0 to 39.
  for (std::uint64_t m = 0; m < 4000; ++m) {
    MsgRec msg;
    msg.id = m % 2 == 0 ? m / 2 + 1 : 0;
    msg.conv = Bytes(16, static_cast<std::uint8_t>(m % 40));
    msg.outgoing = m % 2 == 0;
    msg.sender = filled32(static_cast<std::uint8_t>(m % 40 + 50));
    msg.text = "See you at the station at ten, and bring the \"blue\" folder — the one with the maps.\n";
    msg.pos = position(290000000 + m);
    msg.epoch = m / 100;
    msg.verified = true;
    r.messages.push_back(std::move(msg));
  }
  // Twelve outbox entries, each holding a 3000-byte chunk numbered by i.
  for (std::uint16_t i = 0; i < 12; ++i) {
    r.outbox.push_back({{OutboxPurpose::Commit{}},
                        filled32(10),
                        {},
                        filled32(11),
                        Bytes(16, 1),
                        Deferred{Deferred::Chunk{Bytes(183, 2), i, Bytes(3000, 3)}},
                        position(299800000)});
  }
  // 2000 is the id of the last outgoing message, m = 3998.
  r.next_id = 2000;
  return r;
}

void BM_EncodeRecords(benchmark::State& state) {
  const Records records = busy_profile();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Aborts on failure so a failing encode is never timed as if it succeeded.
    auto text = encode_records(records);
    if (!text) std::abort();
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  // The records never change, so the last iteration's size holds for every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRecords);

void BM_DecodeRecords(benchmark::State& state) {
  // Encoded once outside the loop; only decoding is timed.
  const auto text = encode_records(busy_profile());
  if (!text) std::abort();
  for (auto _ : state) {
    auto records = decode_records(*text);
    if (!records) std::abort();
    benchmark::DoNotOptimize(records->next_id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_DecodeRecords);

// A profile of `conversations` conversations and `messages` messages spread over them, with the
// library storage a group per conversation and a few key packages keep.
Records profile_with(std::size_t conversations, std::size_t messages) {
  // Same message layout as busy_profile, minus packages, candidates, own posts and outbox.
  // conversations must be non-zero, since messages are spread by m % conversations.
  Records r;
  r.wallet = filled32(1);
  for (std::uint64_t c = 0; c < conversations; ++c) {
    ConvRec conv;
    conv.id = Bytes(16, static_cast<std::uint8_t>(c));
    conv.peer = filled32(static_cast<std::uint8_t>(c + 50));
    conv.state = ConvState::Active;
    conv.epoch = {c * 7, filled32(2), filled32(3), 299000000 + c, filled32(4), position(299500000 + c), 299600000};
    conv.previous = PastRec{filled32(5), filled32(6), position(298000000), 298000150, 298000000, {}};
    conv.peer_device = filled32(8);
    r.conversations.push_back(std::move(conv));
  }
  for (std::uint64_t m = 0; m < messages; ++m) {
    MsgRec msg;
    msg.id = m % 2 == 0 ? m / 2 + 1 : 0;
    msg.conv = Bytes(16, static_cast<std::uint8_t>(m % conversations));
    msg.outgoing = m % 2 == 0;
    msg.sender = filled32(static_cast<std::uint8_t>(m % conversations + 50));
    msg.text = "See you at the station at ten, and bring the \"blue\" folder — the one with the maps.\n";
    msg.pos = position(290000000 + m);
    msg.epoch = m / 100;
    msg.verified = true;
    r.messages.push_back(std::move(msg));
  }
  // For 10000 messages the highest outgoing id is 5000, so next_id lies above every id used.
  r.next_id = messages;
  return r;
}

// save_state whole: JSON, payload, sealing and the durable replace of `state.bin`.
void BM_SaveState(benchmark::State& state) {
  constexpr std::size_t kConversations = 50;
  std::string templ = (std::filesystem::temp_directory_path() / "bench-state-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  const std::filesystem::path folder = std::filesystem::path(templ) / "profile";
  {
    auto device = core::generate_device_key_pair(system_rng());
    if (!device) std::abort();
    auto store = create_state(folder, *device, profile_with(kConversations, static_cast<std::size_t>(state.range(0))),
                              KeyKeeperChoice::profile_folder());
    if (!store) std::abort();
    for (std::size_t c = 0; c < kConversations; ++c) {
      // 50 conversations times 4 entries of 2048 bytes under 2-byte keys {c, e}: 200 entries,
      // 409600 bytes of values.
      for (std::uint8_t e = 0; e < 4; ++e) store->storage().put(Bytes{static_cast<std::uint8_t>(c), e}, Bytes(2048, e));
    }
    // Ten more entries of 2500 bytes under 48-byte keys.
    for (std::uint8_t k = 0; k < 10; ++k) store->storage().put(Bytes(48, k), Bytes(2500, k));
    for (auto _ : state) {
      // A save of unchanged records writes nothing; one changed field makes each save a whole one.
      ++store->records.next_id;
      if (!save_state(*store)) std::abort();
    }
    // The size of state.bin after the last timed save.
    state.counters["state_bytes"] = static_cast<double>(std::filesystem::file_size(folder / kStateFile));
  }
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
}
// Two record sizes: 1000 and 10000 messages over the 50 conversations.
BENCHMARK(BM_SaveState)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A saved profile of 50 conversations and `messages` messages in a temporary folder, with the same
// library storage as BM_SaveState.
class SavedProfile {
 public:
  explicit SavedProfile(std::size_t messages) {
    std::string templ = (std::filesystem::temp_directory_path() / "bench-state-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    root_ = templ;
    folder_ = root_ / "profile";
    auto device = core::generate_device_key_pair(system_rng());
    if (!device) std::abort();
    auto store = create_state(folder_, *device, profile_with(50, messages), KeyKeeperChoice::profile_folder());
    if (!store) std::abort();
    for (std::size_t c = 0; c < 50; ++c) {
      for (std::uint8_t e = 0; e < 4; ++e) store->storage().put(Bytes{static_cast<std::uint8_t>(c), e}, Bytes(2048, e));
    }
    for (std::uint8_t k = 0; k < 10; ++k) store->storage().put(Bytes(48, k), Bytes(2500, k));
    // Saved once here, so state.bin exists on disk before any benchmark reads or reopens it.
    if (!save_state(*store)) std::abort();
    store_.emplace(std::move(*store));
  }
  ~SavedProfile() {
    // The store is closed before its folder is removed.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SavedProfile(const SavedProfile&) = delete;
  SavedProfile& operator=(const SavedProfile&) = delete;

  ProfileStore& store() { return *store_; }
  // Drops the open store, so the profile can be opened afresh.
  void close() { store_.reset(); }
  const std::filesystem::path& folder() const { return folder_; }
  std::uintmax_t state_bytes() const { return std::filesystem::file_size(folder_ / kStateFile); }

 private:
  std::filesystem::path root_;
  std::filesystem::path folder_;
  std::optional<ProfileStore> store_;
};

// The steps of save_state one by one, in one buffer kept across iterations as a store keeps it:
// 0 the records' JSON written in its place, 1 the payload around it (head, library section and the
// digest of both), 2 sealing in place, 3 the durable replace of `state.bin`.
void BM_SaveStateStep(benchmark::State& state) {
  // Argument 0 picks the step and argument 1 the message count.
  SavedProfile profile(static_cast<std::size_t>(state.range(1)));
  ProfileStore& store = profile.store();
  SecretBytes file;
  const Bytes key(32, 9);
  LibraryEntries library;
  // The library entries are copied out once, so each build works from this copy rather than
  // reading storage.
  store.storage().read([&](const LibraryEntries& entries) { library = entries; });
  const BytesView priv = store.device_private().view();
  const BytesView pub = store.device_public();
  const std::size_t head_size = state_payload_head_size(priv, pub);
  // The JSON starts 4 bytes after the head, and those 4 bytes hold its size, written at json_at -
  // 4.
  const std::size_t json_at = kSealedPlaintextAt + head_size + 4;
  std::size_t json_size = 0;
  std::size_t end = 0;
  const auto encode = [&] {
    // Writes the records' JSON into file at json_at and answers its length.
    auto size = encode_records_at(store.records, file, json_at);
    if (!size) std::abort();
    json_size = *size;
  };
  // The library section follows the JSON directly; its end plus the AEAD tag bounds what is
  // sealed.
  const auto build = [&] {
    if (!put_state_payload_head(file.data() + kSealedPlaintextAt, priv, pub) ||
        !put_state_payload_json_size(file.data() + json_at - 4, json_size))
      std::abort();
    const auto library_size = state_payload_library_size(library);
    if (!library_size) std::abort();
    const std::size_t library_at = json_at + json_size;
    end = library_at + *library_size;
    // The buffer only grows, so once sized, later builds allocate nothing. For an end of 100 it
    // must hold 100 plus the tag size.
    if (file.size() < end + crypto::kAeadTagSize) file.resize(end + crypto::kAeadTagSize);
    put_state_payload_library(file.data() + library_at, library);
    // These two hashes give build the cost of the head and library digests; their results are
    // discarded.
    benchmark::DoNotOptimize(crypto::sha256(file.view().subspan(kSealedPlaintextAt, head_size)));
    benchmark::DoNotOptimize(crypto::sha256(file.view().subspan(library_at, *library_size)));
  };
  // The plaintext through end plus room for the tag, sealed in place.
  const auto sealed = [&] { return file.span().first(end + crypto::kAeadTagSize); };
  const auto seal = [&] {
    if (!seal_local_in_place(system_rng(), key, kStateSealName, sealed())) std::abort();
  };
  // One full pass before timing leaves the buffer at its final size and gives step 3 real sealed
  // bytes. Each timed step then repeats alone on what the pass left.
  encode();
  build();
  seal();
  switch (state.range(0)) {
    case 0:
      for (auto _ : state) encode();
      break;
    case 1:
      for (auto _ : state) build();
      break;
    case 2:
      for (auto _ : state) seal();
      break;
    default:
      // Step 3, and any value above it: only the durable replace of state.bin.
      for (auto _ : state) {
        if (!write_file_atomically(profile.folder(), kStateFile, kStateTemp, sealed())) std::abort();
      }
  }
  // json_size and end come from the last encode and build to run, so both counters hold for every
  // step.
  state.counters["json_bytes"] = static_cast<double>(json_size);
  state.counters["sealed_bytes"] = static_cast<double>(sealed().size());
}
BENCHMARK(BM_SaveStateStep)
    ->ArgNames({"step", "messages"})
    ->ArgsProduct({{0, 1, 2, 3}, {10000}})
    ->Unit(benchmark::kMillisecond);

// The heap a save needs: the first save after opening, when the store holds no buffers yet. Reports
// the highest live heap during the save above what was live before it, against `state.bin`'s size.
void BM_SaveStatePeakMemory(benchmark::State& state) {
  // Saved and then closed, so each iteration opens the profile from disk into a store that holds
  // no buffers yet.
  SavedProfile profile(static_cast<std::size_t>(state.range(0)));
  profile.close();
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Opening happens with timing paused and counting off, so neither its time nor its heap is
    // measured.
    auto store = open_state(profile.folder(), KeyKeeperChoice::profile_folder());
    if (!store) std::abort();
    // Reset before each save, so the peak measures growth above what was live when the save began.
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    state.ResumeTiming();
    if (!save_state(*store)) std::abort();
    state.PauseTiming();
    g_counting = false;
    // Keeps the highest peak over all iterations.
    peak = std::max(peak, g_peak.load());
    state.ResumeTiming();
  }
  const auto state_bytes = static_cast<double>(profile.state_bytes());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["state_bytes"] = state_bytes;
  // For example, a 3 MB peak against a 1 MB state.bin reports 3.
  state.counters["peak_over_state"] = static_cast<double>(peak) / state_bytes;
}
// Five iterations, or one when TESSARY_BENCH_ONCE is set.
BENCHMARK(BM_SaveStatePeakMemory)->Arg(10000)->Iterations(tessary::bench::iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::store
