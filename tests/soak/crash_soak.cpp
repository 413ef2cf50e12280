// Crash safety, shown: child processes post to one file ledger, save one profile and create
// profiles, and are killed with SIGKILL at random moments. After every kill the ledger opens and
// takes posts, holding every acknowledged post exactly once; the profile opens at the last
// acknowledged save or the one in progress; and a creation cut short, once set aside, can be made
// again. Then two profiles chat under kills for as long again (chat_soak.cpp).
//
//   crash_soak [seconds] [seed]     (defaults: TESSARY_SOAK_SECONDS or 20, and a fixed seed)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "chain/file_ledger.hpp"
#include "core/device.hpp"
#include "store/profile_store.hpp"
#include "tests/soak/chat_soak.hpp"
#include "tests/soak/children.hpp"
#include "tools/temp_dir.hpp"

namespace {

using namespace tessary;
using namespace tessary::soak;
namespace fs = std::filesystem;

// ---- the ledger half ----

chain::Address filled(std::uint8_t v) {
  chain::Address a;
  a.fill(v);
  return a;
}

// Each post carries its poster and number up front, then filler up to nearly the room of a post,
// so that most appends cross a page boundary.
Bytes post_data(std::uint8_t poster, std::uint32_t n, std::size_t filler) {
  Bytes d{poster};
  put_be(d, n, 4);
  d.resize(d.size() + filler, static_cast<std::uint8_t>(n));
  return d;
}

void poster_child(const fs::path& ledger, std::uint8_t poster, std::uint32_t first, std::uint64_t seed, int fd) {
  auto l = chain::open_file_ledger(ledger, filled(poster));
  if (!l) ::_exit(2);
  std::mt19937_64 rng(seed);
  send(fd, kReady, 0);
  for (std::uint32_t n = first;; ++n) {
    const std::size_t filler = 2000 + rng() % 1790;
    send(fd, kBegin, n);
    auto posted = chain::file_post(*l, {chain::PostInstruction{{filled(0x7a)}, post_data(poster, n, filler)}});
    if (!posted) {
      std::fprintf(stderr, "crash soak: a post failed: %s\n", posted.error().text().c_str());
      ::_exit(3);
    }
    send(fd, kDone, n);
  }
}

// Offsets of complete records, and whether an incomplete one follows them.
struct Tail {
  std::uint64_t complete_bytes = 0;
  bool torn = false;
};

Tail journal_tail(const fs::path& ledger) {
  const Bytes raw = test_support::read_raw(ledger / "ledger.log");
  Tail t;
  std::uint64_t at = 0;
  while (at < raw.size()) {
    if (raw.size() - at < 4) break;
    const std::uint64_t len = get_be(raw, at, 4);
    if (raw.size() - at - 4 < len) break;
    at += 4 + len;
  }
  t.complete_bytes = at;
  t.torn = at < raw.size();
  return t;
}

struct LedgerCheck {
  std::map<std::pair<std::uint8_t, std::uint32_t>, int> seen;
};

// Every acknowledged post once, none twice; then a post of our own lands.
void check_ledger(const fs::path& ledger, const std::vector<Child>& posters, const std::vector<std::uint8_t>& ids,
                  std::uint32_t& own, int& repairs) {
  const Tail before = journal_tail(ledger);
  auto journal = chain::read_journal(ledger);
  if (!journal) fail("the ledger does not read after a kill: " + journal.error().text());
  std::map<std::pair<std::uint8_t, std::uint32_t>, int> seen;
  for (const auto& rec : *journal) {
    for (const auto& ins : rec.instructions) {
      if (ins.data.size() < 5) fail("a post without its number");
      const auto key = std::make_pair(ins.data[0], static_cast<std::uint32_t>(get_be(ins.data, 1, 4)));
      if (++seen[key] > 1) fail(fmt::format("post {}/{} appears twice", key.first, key.second));
    }
  }
  for (std::size_t i = 0; i < posters.size(); ++i) {
    for (const Note& n : posters[i].notes) {
      if (n.kind == kDone && !seen.count({ids[i], n.n}))
        fail(fmt::format("acknowledged post {}/{} is missing", ids[i], n.n));
    }
  }
  auto l = chain::open_file_ledger(ledger, filled(0xee));
  if (!l) fail("the ledger does not open after a kill: " + l.error().text());
  auto posted = chain::file_post(*l, {chain::PostInstruction{{filled(0x7a)}, post_data(0xee, ++own, 16)}});
  if (!posted) fail("the ledger takes no post after a kill: " + posted.error().text());
  if (before.torn) {
    const Tail after = journal_tail(ledger);
    if (after.torn || after.complete_bytes <= before.complete_bytes) fail("a torn tail was not cut back");
    ++repairs;
  }
}

// ---- the profile half ----

store::Records records_at(std::uint32_t n) {
  store::Records r;
  r.wallet.fill(0xa1);
  r.next_id = n;
  // The state grows and shrinks, so saves differ in length as well as content.
  store::MsgRec m;
  m.id = n;
  m.text = std::string(100 + (n * 37) % 5000, 'x');
  r.messages.push_back(m);
  return r;
}

const store::KeyKeeperChoice kFolderKeeper = store::KeyKeeperChoice::profile_folder();

void saver_child(const fs::path& folder, std::uint32_t first, int fd) {
  auto opened = store::open_state(folder, kFolderKeeper);
  if (!opened) ::_exit(2);
  send(fd, kReady, 0);
  for (std::uint32_t n = first;; ++n) {
    opened->records = records_at(n);
    send(fd, kBegin, n);
    if (!store::save_state(*opened)) ::_exit(3);
    send(fd, kDone, n);
  }
}

void check_profile(const fs::path& folder, const Child& saver, std::uint32_t& last_good) {
  auto opened = store::open_state(folder, kFolderKeeper);
  if (!opened) fail("the profile does not open after a kill: " + store::to_string(opened.error()));
  const std::uint32_t at = static_cast<std::uint32_t>(opened->records.next_id);
  const auto done = saver.last(kDone);
  const auto begun = saver.last(kBegin);
  const std::uint32_t acknowledged = done.value_or(last_good);
  const bool in_progress = begun && (!done || *begun > *done) && at == *begun;
  if (at != acknowledged && !in_progress)
    fail(fmt::format("the profile holds save {}, not {} or the one in progress", at, acknowledged));
  if (opened->records != records_at(at)) fail("the profile's records are not those of the save");
  last_good = at;
}

core::DeviceKeyPair device() {
  struct Counting final : Rng {
    Status<IoKind> fill(std::span<std::uint8_t> out) override {
      for (auto& b : out) b = next++;
      return {};
    }
    std::uint8_t next = 1;
  } rng;
  auto pair = core::generate_device_key_pair(rng);
  if (!pair) fail("no device key");
  return std::move(*pair);
}

void creator_child(const fs::path& folder, int fd) {
  send(fd, kReady, 0);
  send(fd, kBegin, 0);
  if (!store::create_state(folder, device(), records_at(0), kFolderKeeper)) ::_exit(3);
  send(fd, kDone, 0);
}

// A creation cut short is moved aside whole, as the desk does before it makes a profile; nothing
// in it is deleted. Then the folder must take a new profile.
bool check_creation(const fs::path& folder, const Child& creator, int round) {
  std::error_code ec;
  const bool made = fs::exists(folder / store::kStateFile);
  if (creator.last(kDone) && !made) fail("an acknowledged creation left no state file");
  if (made) {
    if (!store::open_state(folder, kFolderKeeper)) fail("a created profile does not open");
    return false;
  }
  bool set_aside = false;
  if (fs::exists(folder) && !fs::is_empty(folder)) {
    fs::rename(folder, fs::path(folder.string() + fmt::format(".aside-{}", round)), ec);
    if (ec) fail("could not set an unfinished creation aside");
    set_aside = true;
  }
  if (auto again = store::create_state(folder, device(), records_at(0), kFolderKeeper); !again)
    fail("a folder could not be created again: " + store::to_string(again.error()));
  return set_aside;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  if (const char* env = std::getenv("TESSARY_SOAK_SECONDS")) seconds = std::atof(env);
  if (argc > 1) seconds = std::atof(argv[1]);
  std::uint64_t seed = 0x50a4;
  if (argc > 2) seed = std::strtoull(argv[2], nullptr, 0);
  std::mt19937_64 rng(seed);
  const auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<std::uint64_t>(hi - lo + 1)); };

  test_support::TempDir root("crash-soak");
  const fs::path ledger = root.path() / "ledger";
  const fs::path profile = root.path() / "profile";
  if (!store::create_state(profile, device(), records_at(0), kFolderKeeper)) fail("no first profile");

  int runs = 0, post_kills = 0, save_kills = 0, repairs = 0, creations = 0, set_aside = 0;
  std::uint32_t own = 0, last_good = 0;
  std::uint32_t next_post = 1, next_save = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    ++runs;
    // Two posters and a saver at once, each killed at its own moment.
    const std::vector<std::uint8_t> ids{1, 2};
    std::vector<Child> posters;
    for (const std::uint8_t id : ids) {
      const std::uint64_t child_seed = rng();
      posters.push_back(spawn([&, id, child_seed](int fd) { poster_child(ledger, id, next_post, child_seed, fd); }));
    }
    Child saver = spawn([&](int fd) { saver_child(profile, next_save, fd); });
    for (auto& p : posters) wait_ready(p);
    wait_ready(saver);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<int, Child*>> order{{pick(1, 60), &posters[0]}, {pick(1, 60), &posters[1]},
                                              {pick(1, 60), &saver}};
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at_ms, child] : order) {
      const auto until = start + std::chrono::milliseconds(at_ms);
      for (auto& p : posters) listen(p, std::chrono::steady_clock::now());
      listen(saver, std::chrono::steady_clock::now());
      listen(*child, until);
      const int status = finish(*child, true);
      if (!WIFSIGNALED(status)) fail(fmt::format("a child ended by itself with status {}", WEXITSTATUS(status)));
      if (child == &saver) {
        save_kills += saver.killed_inside_work();
      } else {
        post_kills += child->killed_inside_work();
      }
    }
    for (const auto& p : posters) next_post = std::max(next_post, p.last(kBegin).value_or(0) + 1);
    next_save = std::max(next_save, saver.last(kBegin).value_or(0) + 1);
    check_ledger(ledger, posters, ids, own, repairs);
    check_profile(profile, saver, last_good);

    // A creation in a fresh folder, killed early.
    const fs::path folder = root.path() / fmt::format("new-{}", runs);
    Child creator = spawn([&](int fd) { creator_child(folder, fd); });
    wait_ready(creator);
    listen(creator, std::chrono::steady_clock::now() + std::chrono::microseconds(pick(0, 8000)));
    finish(creator, true);
    ++creations;
    set_aside += check_creation(folder, creator, runs);
    fs::remove_all(folder);
    fs::remove_all(fs::path(folder.string() + fmt::format(".aside-{}", runs)));
  }

  std::printf(
      "crash soak: %d runs in %.0f s (seed %llu): %d kills inside a post, %d inside a save, %d torn tails "
      "repaired; %d creations killed, %d set aside and created again\n",
      runs, seconds, static_cast<unsigned long long>(seed), post_kills, save_kills, repairs, creations, set_aside);
  std::fflush(stdout);
  return chat_soak(root.path(), seconds, seed) ? 0 : 1;
}
