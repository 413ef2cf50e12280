// Two profiles on one file ledger chat through their desks, each in a child process that is killed
// at random moments of its sends and syncs and started again. At the end both sides sync until
// quiet, and the conversation must read the same on both: every acknowledged message there once and
// sent, nothing nobody sent, nothing stuck, and the same texts in the same order at the same slots.
#include "tests/soak/chat_soak.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "chain/file_ledger.hpp"
#include "src/desk/desk.hpp"
#include "tests/soak/children.hpp"

namespace tessary::soak {
namespace {

using nlohmann::json;

// Ledger time runs this much faster than the wall, so that key updates are decided and epoch
// windows close within the run. Every process reckons it from one real origin, so all agree on slots.
constexpr std::int64_t kChatPace = 50;
// While the two sides settle at the end, faster still: windows of 150 slots pass in a few syncs.
constexpr std::int64_t kSettlePace = 500;

// Clock that runs pace times faster than the real one. Wall time is origin plus the real
// milliseconds since real_origin times pace: with pace 50, two real seconds after real_origin read
// as origin plus 100000 ms. Monotonic time scales the steady time elapsed since construction by
// the same pace.
class PacedClock final : public Clock {
 public:
  PacedClock(std::int64_t real_origin_ms, std::int64_t origin_ms, std::int64_t pace)
      : real_origin_(real_origin_ms), origin_(origin_ms), pace_(pace) {}
  std::int64_t wall_millis() const override {
    return origin_ + (system_clock().wall_millis() - real_origin_) * pace_;
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return steady_origin_ + (std::chrono::steady_clock::now() - steady_origin_) * pace_;
  }

 private:
  std::int64_t real_origin_;
  std::int64_t origin_;
  std::int64_t pace_;
  // Taken when the clock is built, so each process's monotonic clock starts from its own steady
  // now and only the wall clock is shared between processes.
  std::chrono::steady_clock::time_point steady_origin_ = std::chrono::steady_clock::now();
};

// Children get a copy of this at fork time, so conversation must already be filled in before the
// chatters are spawned.
struct ChatWorld {
  std::filesystem::path root;
  std::int64_t origin_ms = 0;  // real and ledger time agree here
  std::string conversation;    // the conversation's id as the page names it
};

// _exit skips exit handlers and does not flush stdio buffers copied from the parent; status 5
// marks a child that gave up.
[[noreturn]] void child_fails(const std::string& what) {
  std::fprintf(stderr, "crash soak: %s\n", what.c_str());
  ::_exit(5);
}

// Turns the desk's callback dispatch into a blocking call: the answer callback fulfils a promise
// and the caller waits on its future, so the callback must answer exactly once.
desk::CommandAnswer call(const desk::Desk& d, std::string_view name, const json& args = json::object()) {
  std::promise<desk::CommandAnswer> done;
  auto answer = done.get_future();
  desk::dispatch(d, name, args.dump(), [&done](desk::CommandAnswer a) { done.set_value(std::move(a)); });
  return answer.get();
}

// A refused command ends the child with status 5; an accepted answer's text is parsed as JSON.
json must(const desk::Desk& d, std::string_view name, const json& args = json::object()) {
  const auto a = call(d, name, args);
  if (!a.ok) child_fails(fmt::format("{} answered: {}", name, a.text));
  return json::parse(a.text);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Each side gets its own profile folder, root/a or root/b, over the shared root/ledger file
// ledger; the empty MapEnv gives the desk no environment variables, and both desk and engine use
// the paced clock.
desk::Desk open_desk(const ChatWorld& w, char side, Clock& clock) {
  desk::LaunchConfig c;
  c.key_store = store::KeyKeeperChoice::profile_folder();
  c.profile_dir = w.root / std::string(1, side);
  c.ledger_spec = desk::LedgerSpec{desk::LedgerSpec::Kind::File, (w.root / "ledger").native()};
  desk::DeskOptions o;
  o.env = std::make_shared<desk::MapEnv>();
  o.clock = &clock;
  o.engine.clock = &clock;
  auto d = desk::start_engine_thread(c, o);
  if (!d) child_fails("no engine thread: " + d.error());
  return std::move(*d);
}

// The side letter, the number, a space, then filler letters: side 'b', n 27, filler 3 gives "b27
// bbb", since 27 % 26 is 1. The parent later reads the side and number back from this prefix.
std::string chat_text(char side, std::uint32_t n, std::size_t filler) {
  return fmt::format("{}{} {}", side, n, std::string(filler, static_cast<char>('a' + n % 26)));
}

// Creates both profiles and the conversation between them, and leaves its id in the folder.
void setup_child(const ChatWorld& w, int fd) {
  PacedClock clock(w.origin_ms, w.origin_ms, kChatPace);
  const auto a = open_desk(w, 'a', clock);
  const auto b = open_desk(w, 'b', clock);
  must(a, "create_profile");
  const std::string b_address = must(b, "create_profile")["me"]["address"];
  must(a, "publish");
  must(b, "publish");
  std::optional<std::string> id;
  // start is retried up to 50 times, 20 ms apart, until it answers ok; its answer parses to the
  // conversation id.
  for (int i = 0; i < 50 && !id; ++i) {
    pause_ms(20);
    if (const auto started = call(a, "start", {{"address", b_address}}); started.ok) id = json::parse(started.text);
  }
  if (!id) child_fails("the conversation did not start");
  bool asked = false;
  // Both sides sync, up to 100 times, until b's sync lists a request; only then can b accept.
  for (int i = 0; i < 100 && !asked; ++i) {
    pause_ms(20);
    must(a, "sync");
    asked = !must(b, "sync")["requests"].empty();
  }
  if (!asked) child_fails("the request never arrived");
  must(b, "accept", {{"id", *id}});
  // The forked child cannot write into the parent's memory, so the id passes through this file.
  std::ofstream(w.root / "conversation") << *id;
  send(fd, kDone, 0);
}

// Never returns; the parent kills it. Numbers start at first, so they continue across rounds.
// About one step in four is a sync wrapped in kSync and kSynced; the rest send one message wrapped
// in kBegin n and then kDone or kRefused n, with 0 to 299 filler letters.
void chatter_child(const ChatWorld& w, char side, std::uint32_t first, std::uint64_t seed, int fd) {
  PacedClock clock(w.origin_ms, w.origin_ms, kChatPace);
  const auto d = open_desk(w, side, clock);
  must(d, "session");
  send(fd, kReady, 0);
  std::mt19937_64 rng(seed);
  for (std::uint32_t n = first;;) {
    if (rng() % 4 == 0) {
      send(fd, kSync, 0);
      call(d, "sync");
      send(fd, kSynced, 0);
      continue;
    }
    send(fd, kBegin, n);
    const auto sent = call(d, "send", {{"id", w.conversation}, {"text", chat_text(side, n, rng() % 300)}});
    if (!sent.ok) std::fprintf(stderr, "crash soak: send %c%u answered: %s\n", side, n, sent.text.c_str());
    send(fd, sent.ok ? kDone : kRefused, n);
    ++n;
  }
}

// Syncs both sides until neither changes and nothing waits to go out, then leaves what each shows.
void settle_child(const ChatWorld& w, std::int64_t ledger_now, int fd) {
  // Real origin is now and ledger origin is where the chat left off, so ledger time goes on from
  // there at the faster settling pace.
  PacedClock clock(system_clock().wall_millis(), ledger_now, kSettlePace);
  const auto a = open_desk(w, 'a', clock);
  const auto b = open_desk(w, 'b', clock);
  const json id{{"id", w.conversation}};
  json shown;
  json faults;
  int quiet = 0;
  // Ends after 12 quiet rounds in a row or 400 rounds in all. A round is quiet when both outboxes
  // are empty and both message lists equal the previous round's.
  for (int round = 0; round < 400 && quiet < 12; ++round) {
    pause_ms(10);
    // Only the last round's faults are kept, for the report.
    faults = json{must(a, "sync")["faults"], must(b, "sync")["faults"]};
    json now{{"a", must(a, "messages", id)}, {"b", must(b, "messages", id)}};
    const bool drained = must(a, "status")["outbox"] == 0 && must(b, "status")["outbox"] == 0;
    quiet = drained && now == shown ? quiet + 1 : 0;
    shown = std::move(now);
  }
  shown["faults"] = faults;
  shown["conversations"] = json{must(a, "conversations"), must(b, "conversations")};
  shown["outbox"] = json{must(a, "status")["outbox"], must(b, "status")["outbox"]};
  shown["quiet"] = quiet;
  std::ofstream(w.root / "settled.json") << shown.dump();
  send(fd, kDone, 0);
}

// Waits for a child that is not killed to say it is done.
void await(Child& c, std::chrono::seconds limit, const char* what) {
  // Listens in 20 ms slices until kDone or the limit; a false listen means the pipe closed, so
  // waiting stops. The child is killed only if it never said done, and is reaped either way.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!c.last(kDone) && std::chrono::steady_clock::now() < until) {
    if (!listen(c, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) break;
  }
  const bool done = c.last(kDone).has_value();
  finish(c, !done);
  if (!done) fail(fmt::format("the {} child did not finish", what));
}

// The fewest messages that must move for one list to read in the other's order.
std::size_t out_of_order(const std::vector<std::string>& one, const std::vector<std::string>& two) {
  // Maps each text of two to its place, takes those places in one's order and finds the longest
  // increasing run by patience sorting; every text outside that run must move. For one = x,y,z and
  // two = y,z,x the places are 2,0,1, tails go [2], [0], [0,1], so 3 common minus 2 gives 1. Texts
  // missing from two are skipped.
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < two.size(); ++i) at[two[i]] = i;
  std::vector<std::size_t> tails;  // longest increasing run of places in `two`, patience style
  std::size_t common = 0;
  for (const auto& t : one) {
    const auto it = at.find(t);
    if (it == at.end()) continue;
    ++common;
    auto pos = std::lower_bound(tails.begin(), tails.end(), it->second);
    if (pos == tails.end()) {
      tails.push_back(it->second);
    } else {
      *pos = it->second;
    }
  }
  return common - tails.size();
}

// begun holds numbers seen in kBegin notes, acknowledged those in kDone notes, and next is the
// first number for that side's next chatter.
struct SideLog {
  std::set<std::uint32_t> begun;
  std::set<std::uint32_t> acknowledged;
  std::uint32_t next = 1;
};

// Every post whose bytes stand on the ledger more than once, counted once per extra copy.
std::size_t posts_made_twice(const std::filesystem::path& ledger) {
  auto journal = chain::read_journal(ledger);
  if (!journal) fail("the ledger does not read: " + journal.error().text());
  std::map<std::pair<std::vector<chain::Address>, Bytes>, int> seen;
  std::size_t twice = 0;
  for (const auto& rec : *journal) {
    for (const auto& ins : rec.instructions) twice += ++seen[{ins.tags, ins.data}] > 1 ? 1 : 0;
  }
  return twice;
}

}  // namespace

bool chat_soak(const std::filesystem::path& base, double seconds, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Gives a number from lo to hi inclusive by taking the generator's output modulo the width.
  const auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<std::uint64_t>(hi - lo + 1)); };
  // origin_ms is read once here; every child and the final chat clock reckon ledger time from it.
  ChatWorld w{base / "chat", system_clock().wall_millis(), {}};
  std::filesystem::create_directories(w.root);

  Child setup = spawn([&](int fd) { setup_child(w, fd); });
  await(setup, std::chrono::seconds(120), "setting-up");
  std::ifstream(w.root / "conversation") >> w.conversation;
  if (w.conversation.empty()) fail("no conversation was set up");

  std::map<char, SideLog> logs{{'a', {}}, {'b', {}}};
  int rounds = 0, kills = 0, inside = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    std::map<char, Child> sides;
    for (auto& [side, log] : logs) {
      const std::uint64_t child_seed = rng();
      const char s = side;
      const std::uint32_t first = log.next;
      // s, first and child_seed are captured by value so each child gets its own side's values; w
      // is reached by reference through the forked copy.
      sides.emplace(side, spawn([&, s, first, child_seed](int fd) { chatter_child(w, s, first, child_seed, fd); }));
    }
    for (auto& [side, c] : sides) wait_ready(c);
    const auto start = std::chrono::steady_clock::now();
    // Each side is killed 1 to 150 ms after both are ready, the earlier kill first.
    std::vector<std::pair<int, char>> order{{pick(1, 150), 'a'}, {pick(1, 150), 'b'}};
    std::sort(order.begin(), order.end());
    for (const auto& [at_ms, side] : order) {
      // Reads whatever each child has already written, without waiting, before waiting on the one
      // to be killed.
      for (auto& [s, c] : sides) listen(c, std::chrono::steady_clock::now());
      Child& c = sides.at(side);
      listen(c, start + std::chrono::milliseconds(at_ms));
      const int status = finish(c, true);
      // A chatter only ends by being killed, so any other ending, such as child_fails' status 5,
      // fails the soak.
      if (!WIFSIGNALED(status)) fail(fmt::format("a chatting child ended by itself with status {}", WEXITSTATUS(status)));
      ++kills;
      inside += c.killed_inside_work();
      auto& log = logs.at(side);
      for (const Note& n : c.notes) {
        if (n.kind == kBegin) log.begun.insert(n.n);
        if (n.kind == kDone) log.acknowledged.insert(n.n);
      }
      // The next round starts after the highest number begun, acknowledged or not, so a message
      // that may already be on the ledger never shares its number with a new one.
      if (!log.begun.empty()) log.next = *log.begun.rbegin() + 1;
    }
  }

  // Ledger time as the chat left it, so the settling clock goes on from there.
  const PacedClock chat_clock(w.origin_ms, w.origin_ms, kChatPace);
  const std::int64_t ledger_now = chat_clock.wall_millis();
  Child settle = spawn([&](int fd) { settle_child(w, ledger_now, fd); });
  await(settle, std::chrono::seconds(120), "settling");
  json shown;
  std::ifstream(w.root / "settled.json") >> shown;

  std::vector<std::string> failures;
  // Keeps at most 20 failures for the report.
  const auto failure = [&](std::string what) {
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  std::map<char, std::vector<std::string>> texts;
  std::map<char, std::map<std::string, std::optional<std::uint64_t>>> slots;
  for (const char side : {'a', 'b'}) {
    for (const auto& m : shown[std::string(1, side)]) {
      const std::string text = m["text"];
      texts[side].push_back(text);
      if (slots[side].contains(text)) failure(fmt::format("{} shows {} twice", side, text.substr(0, 8)));
      slots[side][text] = m["slot"].is_null() ? std::nullopt : std::optional(m["slot"].get<std::uint64_t>());
      const char from = text.empty() ? '?' : text[0];
      // strtoul stops at the space after the number, so "b27 bbb" gives 27.
      const std::uint32_t n = static_cast<std::uint32_t>(std::strtoul(text.c_str() + (text.empty() ? 0 : 1), nullptr, 10));
      // A message counts as sent by nobody when its first letter is neither side or its number was
      // never begun.
      if (!logs.contains(from) || !logs.at(from).begun.contains(n)) {
        failure(fmt::format("{} shows a message nobody sent: {}", side, text.substr(0, 16)));
        continue;
      }
      // outgoing must be true exactly when the showing side wrote the message.
      if (m["outgoing"] != (from == side)) failure(fmt::format("{} shows {} from the wrong side", side, text.substr(0, 8)));
      const std::string state = m["state"];
      if (from == side && state != "sent" && state != "finalized")
        failure(fmt::format("{} shows its own {} as {}", side, text.substr(0, 8), state));
    }
  }
  std::size_t acknowledged = 0;
  for (const auto& [from, log] : logs) {
    for (const std::uint32_t n : log.acknowledged) {
      ++acknowledged;
      // The trailing space keeps a1 from matching a10.
      const std::string marker = fmt::format("{}{} ", from, n);
      for (const char side : {'a', 'b'}) {
        const auto& list = texts[side];
        if (std::none_of(list.begin(), list.end(), [&](const std::string& t) { return t.starts_with(marker); }))
          failure(fmt::format("acknowledged message {}{} is missing on {}", from, n, side));
      }
    }
  }
  std::size_t different_slots = 0;
  // A text with different slots on the two sides is counted; a text on one side only is a failure
  // of its own.
  for (const auto& [text, slot] : slots['a']) {
    const auto it = slots['b'].find(text);
    if (it == slots['b'].end()) {
      failure(fmt::format("{} is on a only", text.substr(0, 8)));
    } else if (it->second != slot) {
      ++different_slots;
    }
  }
  for (const auto& [text, slot] : slots['b']) {
    if (!slots['a'].contains(text)) failure(fmt::format("{} is on b only", text.substr(0, 8)));
  }
  const std::size_t disorder = out_of_order(texts['a'], texts['b']);
  if (different_slots > 0) failure(fmt::format("{} messages stand at different slots on the two sides", different_slots));
  if (disorder > 0) failure(fmt::format("{} messages stand in a different order on the two sides", disorder));
  for (const auto& side : shown["conversations"]) {
    for (const auto& c : side) {
      if (c["stuck"] == true) failure("a conversation is stuck");
    }
  }
  if (shown["outbox"] != json{0, 0}) failure("posts still wait in an outbox: " + shown["outbox"].dump());
  // Fewer than 12 quiet rounds means the settle loop ran out of its 400 rounds.
  if (shown["quiet"].get<int>() < 12) failure("the two sides never settled; last faults: " + shown["faults"].dump());

  // Posts stored twice are only printed and do not fail the soak.
  const std::size_t twice = posts_made_twice(w.root / "ledger");
  std::printf(
      "crash soak, chat: %d rounds in %.0f s: %d kills (%d inside a send or sync), %zu messages acknowledged, "
      "%zu shown on a; %zu posts made twice, %zu messages at different slots, %zu order disagreements\n",
      rounds, seconds, kills, inside, acknowledged, texts['a'].size(), twice, different_slots, disorder);
  for (const auto& f : failures) std::fprintf(stderr, "crash soak, chat: %s\n", f.c_str());
  return failures.empty();
}

}  // namespace tessary::soak
