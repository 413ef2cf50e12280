// The engine's benchmarks, over the in-process two-source ledger and, for sending, a file ledger.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "bench/runs.hpp"
#include "chain/file_ledger.hpp"
#include "chain/identity_directory.hpp"
#include "chain/services.hpp"
#include "core/device.hpp"
#include "core/mls_settings.hpp"
#include "engine/blobs.hpp"
#include "engine/content.hpp"
#include "engine/engine.hpp"
#include "engine/epochs.hpp"
#include "engine/outbox.hpp"
#include "engine/reads.hpp"
#include "engine/rows.hpp"
#include "engine/requests.hpp"
#include "engine/sealing.hpp"
#include "engine/sending.hpp"
#include "engine/sync.hpp"
#include "store/library_storage.hpp"
#include "tests/engine/conversation_fixture.hpp"
#include "tools/forwarding_file_ops.hpp"
#include "tools/forwarding_ledger.hpp"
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

// ---- Sending and the outbox on a file ledger ----

using engine::testing::Device;
using tools::filled;

// Alice and Bob hold one conversation on a file ledger whose journal already has 1,000 posts, and
// Alice's profile stores 100 messages of it.
struct FileConversation {
  test_support::TempDir dir{"tessary-bench-send"};
  tools::FakeClock clock;
  Device alice{dir.path() / "alice", filled(0xA1), 0xA1, clock};
  Device bob{dir.path() / "bob", filled(0xB2), 0xB2, clock};
  tools::HashRng setup_rng{0x5E};
  Bytes conv;

  FileConversation() {
    auto filler = ledger();
    for (std::uint64_t i = 0; i < 1000; ++i) {
      (void)filler.post({{{tag_of(static_cast<std::uint8_t>(i % 251))}, Bytes(300, 7)}});
    }
    alice.engine.emplace(created(alice));
    bob.engine.emplace(created(bob));
    const auto now = static_cast<std::uint64_t>(clock.wall_millis() / 1000);
    conv = engine::testing::make_conversation(*alice, *bob, now, setup_rng);
    for (std::uint64_t i = 1; i <= 100; ++i) {
      store::MsgRec m;
      m.id = i;
      m.conv = conv;
      m.outgoing = i % 2 == 0;
      m.text = "a message of ordinary length, about sixty bytes in all......";
      m.pos = store::Pos{i, chain::file_signature(i), 0};
      alice->records().messages.push_back(std::move(m));
    }
    alice->records().next_id = 100;
    (void)engine::save_state(*alice);
  }

  chain::LedgerHandle ledger() {
    auto l = chain::open_file_ledger(dir.path() / "ledger", filled(0x11), clock);
    if (!l) throw std::runtime_error(l.error().text());
    return chain::LedgerHandle(std::move(*l));
  }
  engine::Engine created(Device& d) {
    auto e = d.create(ledger(), ledger(), chain::IdentitySource(chain::IdentityDirectory{dir.path() / "ids"}));
    if (!e) throw std::runtime_error(engine::to_string(e.error()));
    return std::move(*e);
  }
};

// The smallest post room that splits a commit of `size` bytes into two chunks.
std::uint64_t two_chunk_room(std::size_t size) {
  for (std::uint64_t room = 285;; room += 256) {
    const auto chunk = engine::chunk_size(room);
    if (chunk && *chunk * 2 >= size) return room;
  }
}

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The whole send, with its three saves and its post. The counters split it: beside each send, one
// save and one post of the same size on the same journal are timed, and the send's own work is
// what is left after three saves and a post.
void BM_SendText(benchmark::State& state) {
  FileConversation f;
  auto& e = *f.alice;
  const std::string text = "a message of ordinary length, about sixty bytes in all......";
  double sending = 0;
  double saving = 0;
  double posting = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto row = engine::send_text(e, f.conv, text);
    sending += millis_since(start);
    if (!row) return state.SkipWithError(engine::to_string(row.error()).c_str());
    state.PauseTiming();
    e.records().messages.resize(100);  // the profile keeps 100 stored messages
    start = std::chrono::steady_clock::now();
    (void)engine::save_state(e);
    saving += millis_since(start);
    const auto& rec = *engine::find_conversation(e.records(), f.conv);
    auto page = e.ledger().list_posts_at_tag(rec.epoch.tag, std::nullopt, 1);
    const Bytes data(page && !page->posts.empty() ? page->posts[0].data.size() : 0, 9);
    start = std::chrono::steady_clock::now();
    (void)e.ledger().post({{{tag_of(5)}, data}});
    posting += millis_since(start);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = saving / n;
  state.counters["post_ms"] = posting / n;
  state.counters["own_ms"] = (sending - 3 * saving - posting) / n;
}
BENCHMARK(BM_SendText)->Unit(benchmark::kMillisecond);

// One key update of two chunks and its pointer: both chunks posted, the blob read back from both
// read sources, the pointer posted.
void BM_ConfirmOwnPostsOfATwoChunkCommit(benchmark::State& state) {
  FileConversation f;
  auto& e = *f.alice;
  // The commit's size fixes the room that splits it in two.
  auto group = engine::load_group(e.storage(), f.conv);
  if (!group) return state.SkipWithError("no group");
  auto probe = group->commit_self_update(f.alice.rng);
  if (!probe) return state.SkipWithError("no commit");
  const std::uint64_t room = two_chunk_room(probe->commit.size());
  for (auto _ : state) {
    state.PauseTiming();
    if (engine::testing::queue_key_update(f.alice, f.conv, room).empty() || e.records().outbox.size() != 3) {
      return state.SkipWithError("not two chunks and a pointer");
    }
    state.ResumeTiming();

    engine::FaultList faults;
    auto posted = engine::confirm_own_posts(e, faults);
    if (!posted || *posted != 3 || !faults.empty()) state.SkipWithError("not posted");
  }
}
BENCHMARK(BM_ConfirmOwnPostsOfATwoChunkCommit)->Unit(benchmark::kMillisecond);

// ---- Reading epochs on the two-source fake ----

namespace read_side {

// Counts the identity records read from the folder, so a benchmark can show that a pass reads
// each wallet's record once and not once per message.
class CountingOps final : public tools::ForwardingFileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    if (std::string_view(path).ends_with(".json")) ++record_reads;
    return real().open(path, flags, mode);
  }
  std::uint64_t record_reads = 0;
};

// Alice and Bob hold one conversation at epoch 1 on the fake, both devices in their records.
struct FakeConversation {
  test_support::TempDir dir{"tessary-bench-read"};
  tools::FakeClock clock;
  tools::TwoSourceLedger fake;
  CountingOps ops;
  Device alice{dir.path() / "alice", filled(0xA1), 0xA1, clock};
  Device bob{dir.path() / "bob", filled(0xB2), 0xB2, clock};
  tools::HashRng setup_rng{0x5E};
  Bytes conv;

  FakeConversation() {
    auto ids = chain::open_identity_directory(dir.path() / "ids");
    if (!ids) throw std::runtime_error("no identity folder");
    alice.engine.emplace(created(alice));
    bob.engine.emplace(created(bob));
    for (Device* d : {&alice, &bob}) {
      if (!chain::file_add_device(*ids, d->wallet, (*d)->device_key(), 1)) throw std::runtime_error("no record");
    }
    fake.set_slot(10);
    conv = engine::testing::make_conversation(*alice, *bob, now(), setup_rng);
  }
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wall_millis() / 1000); }
  engine::Engine created(Device& d) {
    chain::IdentitySource ids(chain::IdentityDirectory{dir.path() / "ids", &ops});
    auto e = d.create(fake.one(), fake.two(), std::move(ids));
    if (!e) throw std::runtime_error(engine::to_string(e.error()));
    return std::move(*e);
  }
  store::ConvRec& rec(Device& d) { return *engine::find_conversation(d->records(), conv); }
};

// Two passes over 1,000 messages of Bob's in one epoch: each pass lists one page of 500 from both
// sources and stores what it lists. Alice goes back to her last save before each round.
void BM_ReadEpochOf1000PeerMessages(benchmark::State& state) {
  FakeConversation f;
  {
    auto ctx = engine::make_context(*f.bob);
    auto group = engine::load_group(f.bob->storage(), f.conv);
    if (!ctx || !group) return state.SkipWithError("no context");
    const auto content = engine::encode_text_content("a message of ordinary length, about sixty bytes in all......");
    for (std::uint64_t i = 0; i < 1000; ++i) {
      auto data = engine::encrypt_message(*ctx, *group, f.rec(f.bob), content, ctx->post_room);
      if (!data) return state.SkipWithError("not sealed");
      f.fake.add_post(f.rec(f.bob).epoch.tag, std::move(*data), 20 + i);
    }
  }
  f.fake.set_slot(2000);
  auto& e = *f.alice;
  std::uint64_t passes = 0;
  std::uint64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!engine::reload_state(e)) return state.SkipWithError("not reloaded");
    const auto before = f.ops.record_reads;
    state.ResumeTiming();

    engine::SyncSummary summary;
    auto first = engine::read_epoch(e, f.conv, summary);
    auto second = engine::read_epoch(e, f.conv, summary);

    state.PauseTiming();
    if (!first || *first != engine::EpochStep::Partial || !second || *second != engine::EpochStep::Quiet ||
        summary.received != 1000) {
      return state.SkipWithError("the passes did not read the 1,000 messages");
    }
    reads += f.ops.record_reads - before;
    passes += 2;
    state.ResumeTiming();
  }
  state.counters["identity_reads_per_pass"] = static_cast<double>(reads) / static_cast<double>(passes);
}
BENCHMARK(BM_ReadEpochOf1000PeerMessages)->Unit(benchmark::kMillisecond);

// One pass of Alice's that judges Bob's key update, a pointer to two chunks, finds it the winner
// and enters the next epoch.
void BM_ReadEpochJudgingATwoChunkCommit(benchmark::State& state) {
  FakeConversation f;
  {
    // The commit's size fixes the room that splits it in two.
    auto group = engine::load_group(f.bob->storage(), f.conv);
    if (!group) return state.SkipWithError("no group");
    auto probe = group->commit_self_update(f.bob.rng);
    if (!probe) return state.SkipWithError("no commit");
    const auto room = two_chunk_room(probe->commit.size());
    if (engine::testing::queue_key_update(f.bob, f.conv, room).empty() || f.bob->records().outbox.size() != 3) {
      return state.SkipWithError("not two chunks and a pointer");
    }
    engine::FaultList faults;
    auto posted = engine::confirm_own_posts(*f.bob, faults);
    if (!posted || *posted != 3) return state.SkipWithError("not posted");
  }
  f.fake.set_slot(f.fake.slot() + 200);
  auto& e = *f.alice;
  for (auto _ : state) {
    state.PauseTiming();
    if (!engine::reload_state(e)) return state.SkipWithError("not reloaded");
    state.ResumeTiming();
    engine::SyncSummary summary;
    auto step = engine::read_epoch(e, f.conv, summary);
    if (!step || *step != engine::EpochStep::Advanced) return state.SkipWithError("not advanced");
  }
}
BENCHMARK(BM_ReadEpochJudgingATwoChunkCommit)->Unit(benchmark::kMillisecond);

}  // namespace read_side

}  // namespace

// ---- Syncing a profile on a file ledger ----

namespace {
namespace sync_bench {

// Adds up the time a read source spends answering.
class TimedLedger final : public tools::ForwardingLedger {
 public:
  TimedLedger(chain::LedgerHandle inner, double& millis) : ForwardingLedger(std::move(inner)), millis_(millis) {}

  template <class F>
  auto timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    auto r = f();
    millis_ += millis_since(start);
    return r;
  }

  Result<std::uint64_t, chain::LedgerError> current_slot() override {
    return timed([&] { return inner_.current_slot(); });
  }
  Result<std::optional<std::int64_t>, chain::LedgerError> get_block_time(std::uint64_t slot) override {
    return timed([&] { return inner_.get_block_time(slot); });
  }
  Result<chain::TagPage, chain::LedgerError> list_posts_at_tag(const chain::Address& tag,
                                                               const std::optional<chain::Pos>& cursor,
                                                               std::uint64_t limit) override {
    return timed([&] { return inner_.list_posts_at_tag(tag, cursor, limit); });
  }
  Result<chain::FetchResult, chain::LedgerError> fetch_transaction(const chain::Address& tag,
                                                                   const chain::Signature& signature) override {
    return timed([&] { return inner_.fetch_transaction(tag, signature); });
  }
  Result<std::vector<chain::TagSignature>, chain::LedgerError> list_signatures_at_tag(const chain::Address& tag,
                                                                                      std::uint64_t limit) override {
    return timed([&] { return inner_.list_signatures_at_tag(tag, limit); });
  }

 private:
  double& millis_;
};

// Counts the profile's saves: each one ends in a rename of the state file.
class CountingFileOps final : public tools::ForwardingFileOps {
 public:
  int rename(const char* from, const char* to) override {
    ++renames;
    return real().rename(from, to);
  }
  int renames = 0;
};

// Bob has written `each` messages in each of `conversations` conversations with Alice, on a file
// ledger that also holds `filler` posts of others; Alice's profile, saved before she read any of it,
// is kept aside so that each run starts from it.
struct Backlog {
  test_support::TempDir dir{"tessary-bench-sync"};
  tools::FakeClock clock;
  // Ahead of the devices: Alice's engine writes through these until it closes.
  CountingFileOps files;
  double read_ms = 0;
  Device alice{dir.path() / "alice", filled(0xA1), 0xA1, clock};
  Device bob{dir.path() / "bob", filled(0xB2), 0xB2, clock};
  tools::HashRng setup_rng{0x5E};
  std::vector<Bytes> conversations;

  Backlog(int conversation_count, std::uint64_t each, std::uint64_t filler) {
    auto other = ledger();
    for (std::uint64_t i = 0; i < filler; ++i) {
      (void)other.post({{{tag_of(static_cast<std::uint8_t>(i % 251))}, Bytes(300, 7)}});
    }
    auto ids = chain::open_identity_directory(dir.path() / "ids");
    if (!ids) throw std::runtime_error("no identity folder");
    alice.engine.emplace(created(alice));
    bob.engine.emplace(created(bob));
    for (auto* d : {&alice, &bob}) {
      if (!chain::file_add_device(*ids, d->wallet, (*d)->device_key(), *chain::current_slot(other))) {
        throw std::runtime_error("not registered");
      }
    }
    const auto now = static_cast<std::uint64_t>(clock.wall_millis() / 1000);
    for (int c = 0; c < conversation_count; ++c) {
      conversations.push_back(engine::testing::make_conversation(*alice, *bob, now, setup_rng));
    }
    auto ctx = engine::make_context(*bob);
    if (!ctx) throw std::runtime_error("no context");
    const std::string text = "a message of ordinary length, about sixty bytes in all......";
    for (const auto& id : conversations) {
      auto group = engine::load_group(bob->storage(), id);
      if (!group) throw std::runtime_error("no group");
      const auto& rec = *engine::find_conversation(bob->records(), id);
      for (std::uint64_t i = 0; i < each; ++i) {
        auto sealed = engine::encrypt_message(*ctx, *group, rec, engine::encode_text_content(text), ctx->post_room);
        if (!sealed) throw std::runtime_error(engine::to_string(sealed.error()));
        if (!bob->ledger().post({{{rec.epoch.tag}, *sealed}})) throw std::runtime_error("not posted");
      }
    }
    bob.engine.reset();
    alice.engine.reset();
    std::filesystem::copy(alice.folder, dir.path() / "alice-saved", std::filesystem::copy_options::recursive);
    clock.advance(std::chrono::seconds(60));
  }

  chain::LedgerHandle ledger() {
    auto l = chain::open_file_ledger(dir.path() / "ledger", filled(0x11), clock);
    if (!l) throw std::runtime_error(l.error().text());
    return chain::LedgerHandle(std::move(*l));
  }
  chain::IdentitySource identities() { return chain::IdentitySource(chain::IdentityDirectory{dir.path() / "ids"}); }
  engine::Engine created(Device& d) {
    auto e = d.create(ledger(), ledger(), identities());
    if (!e) throw std::runtime_error(engine::to_string(e.error()));
    return std::move(*e);
  }

  // Alice as she was before reading the backlog, her reads timed and her saves counted.
  engine::Engine& fresh_alice() {
    alice.engine.reset();
    std::filesystem::remove_all(alice.folder);
    std::filesystem::copy(dir.path() / "alice-saved", alice.folder, std::filesystem::copy_options::recursive);
    return open_alice();
  }
  engine::Engine& open_alice() {
    alice.engine.reset();
    alice.env.store.files = &files;
    auto timed = [&] { return chain::LedgerHandle(std::make_shared<TimedLedger>(ledger(), read_ms)); };
    auto e = alice.open(timed(), timed(), identities());
    if (!e) throw std::runtime_error(engine::to_string(e.error()));
    alice.engine.emplace(std::move(*e));
    return *alice.engine;
  }
  std::size_t received() const {
    std::size_t n = 0;
    for (const auto& m : alice.engine->records().messages) n += m.outgoing ? 0 : 1;
    return n;
  }
};

// The time of one save that writes the profile as it stands (a save that changes nothing writes
// nothing, so each one here changes a counter and the next takes the change back).
double one_save_ms(engine::Engine& e) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ++e.records().next_id;
    (void)engine::save_state(e);
    --e.records().next_id;
    (void)engine::save_state(e);
  }
  return millis_since(start) / 6;
}

// Splits a timed sync into ledger reads, saves (those that wrote, each costed as one written save)
// and the rest (MLS and the engine's own work).
void report_split(benchmark::State& state, double total, double reads, double saves, double saving, int runs) {
  const double n = runs;
  state.counters["sync_ms"] = total / n;
  state.counters["reads_ms"] = reads / n;
  state.counters["saves"] = saves / n;
  state.counters["saves_ms"] = saving / n;
  state.counters["mls_and_rest_ms"] = (total - reads - saving) / n;
}

// Peak resident memory in MB since the last reset (VmHWM).
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace sync_bench

// One sync that reads a backlog of 1,000 messages in one conversation.
void BM_SyncABacklogOf1000Messages(benchmark::State& state) {
  sync_bench::Backlog f(1, 1000, 0);
  double total = 0, reads = 0, saves = 0, saving = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto& e = f.fresh_alice();
    f.read_ms = 0;
    f.files.renames = 0;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto summary = engine::sync_profile(e);
    const double took = millis_since(start);
    state.PauseTiming();
    if (!summary || !summary->faults.empty() || f.received() != 1000) {
      return state.SkipWithError("the backlog was not read in one sync");
    }
    total += took;
    reads += f.read_ms;
    saves += f.files.renames;
    saving += f.files.renames * sync_bench::one_save_ms(e);
    ++runs;
    state.ResumeTiming();
  }
  sync_bench::report_split(state, total, reads, saves, saving, runs);
}
BENCHMARK(BM_SyncABacklogOf1000Messages)->Unit(benchmark::kMillisecond)->Iterations(tessary::bench::iterations(5));

// A sync that finds nothing new: 20 conversations, 2,000 stored messages, 2,500 posts in the journal.
void BM_SyncWithNothingNew(benchmark::State& state) {
  sync_bench::Backlog f(20, 100, 500);
  auto& e = f.fresh_alice();
  for (int i = 0; i < 3 && f.received() < 2000; ++i) (void)engine::sync_profile(e);
  if (f.received() != 2000) return state.SkipWithError("the backlog was not read");
  (void)engine::sync_profile(e);
  double total = 0, reads = 0, saves = 0, saving = 0;
  int runs = 0;
  const double save_ms = sync_bench::one_save_ms(e);
  for (auto _ : state) {
    f.read_ms = 0;
    f.files.renames = 0;
    const auto start = std::chrono::steady_clock::now();
    auto summary = engine::sync_profile(e);
    total += millis_since(start);
    if (!summary || !summary->faults.empty() || summary->received != 0) return state.SkipWithError("not quiet");
    reads += f.read_ms;
    saves += f.files.renames;
    saving += f.files.renames * save_ms;
    ++runs;
  }
  sync_bench::report_split(state, total, reads, saves, saving, runs);
}
BENCHMARK(BM_SyncWithNothingNew)->Unit(benchmark::kMillisecond);

// Peak resident memory while syncs read a backlog of n messages in one conversation, until all are in.
void BM_PeakMemoryOfABacklog(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  sync_bench::Backlog f(1, n, 0);
  double peak = 0;
  int syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto& e = f.fresh_alice();
    sync_bench::reset_peak_rss();
    state.ResumeTiming();
    for (syncs = 0; syncs < 200 && f.received() < n; ++syncs) {
      auto summary = engine::sync_profile(e);
      if (!summary) return state.SkipWithError(engine::to_string(summary.error()).c_str());
    }
    peak = std::max(peak, sync_bench::peak_rss_mb());
  }
  if (f.received() != n) return state.SkipWithError("the backlog was not read");
  state.counters["peak_rss_mb"] = peak;
  state.counters["syncs"] = syncs;
}
BENCHMARK(BM_PeakMemoryOfABacklog)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
