/*
 * Tests the file-backed ledger, a folder holding a genesis text file, a lock file and an
 * append-only ledger.log journal. Slots come from the clock and genesis, each post appends one
 * length-prefixed record, and reads build tag listings, fetches, signature listings and block
 * times from the records. Raw journal bytes are written by hand to pin the record layout, to tell
 * damaged records from an append cut short, and to check that changes by other writers or
 * processes are seen. Scripted file operations force failed appends, failed opens and lock errors.
 * A replaced operator new measures the largest allocation made while parsing.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <limits>
#include <map>

#include "chain/file_ledger.hpp"
#include "chain/ledger.hpp"
#include "chain/services.hpp"
#include "tests/chain/ledger_fixture.hpp"
#include "tools/fake_clock.hpp"
#include "tools/faulty_file_ops.hpp"
#include "tools/filled.hpp"

namespace tessary::chain {
namespace {

using tools::filled;

using testing::read_raw;
using testing::read_text;
using testing::write_raw;
using testing::ScriptedFileOps;
using testing::TempDir;
using ::testing::HasSubstr;

// Genesis wall time in milliseconds; the tests take each slot as 400 ms, so genesis+399 is still
// slot 1 and genesis+400 is slot 2.
constexpr std::int64_t kGenesis = 1'700'000'000'000;

// One post instruction naming `tags`, with `size` data bytes all equal to `fill`.
PostInstruction ins(std::vector<Address> tags, std::size_t size, std::uint8_t fill = 0xAB) {
  return PostInstruction{std::move(tags), Bytes(size, fill)};
}

// A cursor past every position at `slot`: the largest signature and instruction index, so a
// listing resumed from it starts at the next slot.
Pos after_slot(std::uint64_t slot) {
  Pos p{slot, {}, 0xFFFF};
  p.signature.fill(0xFF);
  return p;
}

class FileLedgerTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp.path() / "ledger"; }
  std::filesystem::path log() const { return dir() / "ledger.log"; }

  // On failure records the test failure and returns a default FileLedger so the test body can go
  // on.
  FileLedger open(platform::FileOps& ops = platform::system_file_ops()) {
    auto l = open_file_ledger(dir(), filled(0x11), clock, ops);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    return l.value_or(FileLedger{});
  }

  // Sets the clock so that its slot is `slot`.
  void clock_at_slot(std::uint64_t slot) {
    // Slot 1 starts at genesis, so slot n begins (n-1)*kSlotMillis later; for example slot 10 is
    // genesis+3600. Callers pass slots of 1 or more, since slot-1 would wrap for 0.
    clock.set_wall_millis(kGenesis + static_cast<std::int64_t>((slot - 1) * kSlotMillis));
  }

  // The receipt's slot equals the clock slot only while the journal's last slot is below it.
  PostReceipt post_at(const FileLedger& l, std::uint64_t slot, std::vector<PostInstruction> i) {
    clock_at_slot(slot);
    auto r = file_post(l, i);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->slot, slot);
    return *r;
  }

  TempDir tmp;
  tools::FakeClock clock{kGenesis};
  Address tag = filled(0x7A);
};

// The genesis file holds the first open's wall millis as decimal text, the lock file is made at
// open, and ledger.log appears only with the first post.
TEST_F(FileLedgerTest, NewFolderWritesGenesisAndReadsEmpty) {
  clock.set_wall_millis(kGenesis + 399);
  const FileLedger l = open();
  EXPECT_EQ(read_text(dir() / "genesis"), "1700000000399");
  EXPECT_EQ(l.genesis_ms, static_cast<std::uint64_t>(kGenesis + 399));
  EXPECT_TRUE(std::filesystem::exists(dir() / "ledger.lock"));
  EXPECT_FALSE(std::filesystem::exists(log()));

  EXPECT_EQ(file_current_slot(l), 1u);
  clock.advance(std::chrono::milliseconds(399));
  EXPECT_EQ(file_current_slot(l), 1u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(file_current_slot(l), 2u);

  // Listing an empty journal hands back the cursor it was given, no posts and no more.
  const Pos cursor{9, {}, 3};
  auto page = file_list_posts_at_tag(l, tag, cursor, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, (TagPage{cursor, {}, false}));
  EXPECT_EQ(file_fetch_transaction(l, tag, file_signature(1)), FetchResult::unknown());
  EXPECT_EQ(file_list_signatures_at_tag(l, tag, 10), std::vector<TagSignature>{});

  // Opening again keeps the first genesis whatever the clock says.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(open().genesis_ms, static_cast<std::uint64_t>(kGenesis + 399));
}

// Surrounding whitespace and one leading '+' are accepted across the full uint64 range; a minus
// sign, no digits, inner characters or a value past the maximum are refused.
TEST_F(FileLedgerTest, GenesisText) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> genesis;  // none: refused as "genesis"
  };
  const Case cases[] = {
      {" 1700000000000\n", 1700000000000},
      {"\t42\r\n", 42},
      {"+5", 5},
      {"18446744073709551615", 18446744073709551615u},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"12a4", std::nullopt},
      {"1 2", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir());
    write_raw(dir() / "genesis", as_bytes(c.text));
    // The genesis file already exists, so open reads it instead of writing the clock time.
    auto l = open_file_ledger(dir(), filled(1), clock);
    if (c.genesis) {
      ASSERT_TRUE(l) << c.text << ": " << l.error().text();
      EXPECT_EQ(l->genesis_ms, *c.genesis) << c.text;
    } else {
      ASSERT_FALSE(l) << c.text;
      EXPECT_EQ(l.error().text(), "malformed ledger reply: genesis") << c.text;
    }
  }
}

TEST_F(FileLedgerTest, ClockBefore1970IsUnavailable) {
  // One millisecond before the epoch is refused as unavailable.
  clock.set_wall_millis(-1);
  auto l = open_file_ledger(dir(), filled(1), clock);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "ledger unavailable: the clock is before 1970");
}

// When posts outpace the clock each takes one past the journal's last slot, keeping slots strictly
// rising, and the current slot is the larger of the clock slot and the journal's last slot.
TEST_F(FileLedgerTest, FastPostsRunAheadOfTheClock) {
  const FileLedger l = open();
  clock_at_slot(10);
  std::vector<std::uint64_t> slots;
  for (int i = 0; i < 3; ++i) {
    auto r = file_post(l, {ins({tag}, 4)});
    ASSERT_TRUE(r) << r.error().text();
    // A post's signature is made from its slot through file_signature.
    EXPECT_EQ(r->signature, file_signature(r->slot));
    slots.push_back(r->slot);
  }
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{10, 11, 12}));
  EXPECT_EQ(file_current_slot(l), 12u);

  // Once the clock passes the journal, the clock slot wins again.
  clock_at_slot(20);
  EXPECT_EQ(file_current_slot(l), 20u);
  EXPECT_EQ(file_post(l, {ins({tag}, 1)})->slot, 20u);
}

// Record layout: a 4-byte big-endian body length, then 114 bytes of fixed fields (8-byte slot,
// 64-byte signature, 32-byte poster, 8-byte block time in seconds, 2-byte instruction count), then
// per instruction a 2-byte tag count, 32 bytes per tag, a 4-byte data length and the data.
TEST_F(FileLedgerTest, RecordLayoutAndMadeSignatureAtSlot258) {
  const FileLedger l = open();
  const Address other = filled(0x22);
  const PostReceipt r = post_at(l, 258, {ins({tag, other}, 3, 0xC1), ins({}, 1, 0xC2)});

  // The slot is stored big-endian in the first 8 bytes and the rest is zero: 258 is 0x0102, so
  // bytes 6 and 7 are 1 and 2.
  Signature want{0, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ(r.signature, want);

  Bytes expected;
  // Body length 114 + 73 + 7 = 194: the first instruction has two tags and 3 data bytes, the
  // second no tags and 1 byte.
  put_be(expected, 114 + (2 + 64 + 4 + 3) + (2 + 0 + 4 + 1), 4);
  put_be(expected, 258, 8);
  append(expected, want);
  append(expected, filled(0x11));
  // Block time is genesis plus slot*400 ms in whole seconds: (1700000000000 + 103200) / 1000 =
  // 1700000103.
  put_be(expected, (kGenesis + 400 * 258) / 1000, 8);
  put_be(expected, 2, 2);
  put_be(expected, 2, 2);
  append(expected, tag);
  append(expected, other);
  put_be(expected, 3, 4);
  append(expected, Bytes(3, 0xC1));
  put_be(expected, 0, 2);
  put_be(expected, 1, 4);
  expected.push_back(0xC2);
  EXPECT_EQ(read_raw(log()), expected);

  auto page = file_list_posts_at_tag(l, tag, std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->posts.size(), 1u);
  // Only the instruction naming the tag becomes a post; the one with no tags gives none.
  EXPECT_EQ(page->posts[0], (LedgerPost{Pos{258, want, 0}, filled(0x11), Bytes(3, 0xC1), (kGenesis + 400 * 258) / 1000}));
}

// Requests are checked before the journal is touched: none, any empty data, or total data over the
// 3800-byte room whichever instruction crosses it; exactly 3800 is accepted.
TEST_F(FileLedgerTest, PostRefusals) {
  const FileLedger l = open();
  struct Case {
    std::vector<PostInstruction> instructions;
    std::string text;
  };
  const Case cases[] = {
      {{}, "invalid ledger request: no instructions"},
      {{ins({tag}, 1), ins({tag}, 0)}, "invalid ledger request: empty data"},
      {{ins({tag}, 1901), ins({tag}, 1900)}, "invalid ledger request: 3801 bytes of instruction data, over the room of 3800"},
      {{ins({tag}, 1900), ins({tag}, 1901)}, "invalid ledger request: 3801 bytes of instruction data, over the room of 3800"},
  };
  for (const auto& c : cases) {
    auto r = file_post(l, c.instructions);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_FALSE(std::filesystem::exists(log())) << "a refused post leaves the journal untouched";

  auto full = file_post(l, {ins({tag}, 1900), ins({tag}, 1900)});
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(LedgerHandle(l).post_room(), kFilePostRoom);
}

// Records at the given slots, one post of `fill` bytes each, as another writer would leave them.
Bytes journal_bytes(std::initializer_list<std::uint64_t> slots, std::uint8_t fill, const Address& tag) {
  // Each record uses the slot-made signature, filled(0x44) as poster and the slot itself as block
  // time.
  Bytes out;
  for (const auto slot : slots) {
    const JournalRecord r{slot, file_signature(slot), filled(0x44), slot, {ins({tag}, 3, fill)}};
    append(out, *encode_journal_record(r));
  }
  return out;
}

// The text of a failed call, or "succeeded".
template <class T>
std::string failure(const Result<T, LedgerError>& r) {
  return r ? std::string("succeeded") : r.error().text();
}

// Grows the length of the record that starts at `start` by `by`, leaving its bytes as they are.
void grow_length(Bytes& b, std::size_t start, std::uint64_t by) {
  // Rewrites only the 4-byte big-endian length prefix, so the length then claims `by` bytes more
  // than the body has.
  const auto len = get_be(b, start, 4) + by;
  for (int i = 0; i < 4; ++i) b[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
}

// Where the last record of a sound journal starts.
std::size_t last_record_at(const Bytes& b) {
  // Steps from prefix to prefix, each record taking 4 plus its length, so every length must be
  // right.
  std::size_t at = 0, start = 0;
  while (at < b.size()) {
    start = at;
    at += 4 + get_be(b, at, 4);
  }
  return start;
}

// Damage is told apart from an append cut short: a record is damaged when its length is
// impossible, overshoots while its fields fit the bytes present, or leaves trailing bytes. Every
// read and post then fails with the same text and the file is left as it was.
TEST_F(FileLedgerTest, DamagedJournalFailsEveryRead) {
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string text;
  };
  const std::string torn = "malformed ledger reply: torn ledger record";
  const Case cases[] = {
      {"length covers one byte more", [](Bytes& b) {
         // The appended zero byte sits inside the last record once its length grows by one, so the
         // body parses with one byte to spare.
         const auto start = last_record_at(b);
         b.push_back(0);
         grow_length(b, start, 1);
       },
       "malformed ledger reply: trailing bytes in a record"},
      // Its fields all fit the bytes present: the length is damaged, not the append cut short.
      {"last length overshoots a whole body", [](Bytes& b) { grow_length(b, last_record_at(b), 1); }, torn},
      {"first length overshoots into the next record", [](Bytes& b) { grow_length(b, 0, 200); }, torn},
      {"first record damaged, last cut short", [](Bytes& b) {
         // The first record swallows the second's first byte and reports trailing bytes before the
         // cut end of the last record is considered.
         grow_length(b, 0, 1);
         b.pop_back();
       },
       "malformed ledger reply: trailing bytes in a record"},
      {"length below the fixed fields", [](Bytes& b) {
         // A length of 113 cannot hold the 114 fixed bytes.
         const Bytes rec{0, 0, 0, 113};
         b.insert(b.end(), rec.begin(), rec.end());
         b.insert(b.end(), 113, 0);
       },
       torn},
      {"length below the fixed fields, cut short", [](Bytes& b) {
         // Even with only 50 of the 100 claimed bytes present, an impossible length is damage, not
         // a cut-short append.
         const Bytes rec{0, 0, 0, 100};
         b.insert(b.end(), rec.begin(), rec.end());
         b.insert(b.end(), 50, 0);
       },
       torn},
      {"tag count past the body", [](Bytes& b) {
         Bytes rec;
         // A body of the 112 bytes before the count, the count, and one tag count, which claims a
         // tag the body does not hold.
         put_be(rec, 114 + 2, 4);
         rec.insert(rec.end(), 112, 0);
         put_be(rec, 1, 2);   // one instruction
         put_be(rec, 1, 2);   // naming one tag that is not there
         append(b, rec);
       },
       torn},
  };
  for (const auto& c : cases) {
    // Damaged before this process first reads it, so every call reads it whole.
    clock.set_wall_millis(kGenesis);
    TempDir fresh;
    auto opened = open_file_ledger(fresh.path(), filled(0x11), clock);
    ASSERT_TRUE(opened);
    const FileLedger& l = *opened;
    clock_at_slot(5);
    Bytes raw = journal_bytes({5, 6}, 1, tag);
    c.damage(raw);
    write_raw(fresh.path() / "ledger.log", raw);

    EXPECT_EQ(failure(file_current_slot(l)), c.text) << c.name;
    EXPECT_EQ(failure(file_block_time(l, 100)), c.text) << c.name;
    EXPECT_EQ(failure(file_list_posts_at_tag(l, tag, std::nullopt, 5)), c.text) << c.name;
    EXPECT_EQ(failure(file_fetch_transaction(l, tag, file_signature(5))), c.text) << c.name;
    EXPECT_EQ(failure(file_list_signatures_at_tag(l, tag, 5)), c.text) << c.name;
    // Posting refuses too, instead of cutting the damaged tail away.
    EXPECT_EQ(failure(file_post(l, {ins({tag}, 1)})), c.text) << c.name;
    EXPECT_EQ(read_raw(fresh.path() / "ledger.log"), raw) << c.name << ": a refused journal is left as it is";
  }
}

// An append killed midway leaves an incomplete final record that was never acknowledged: readers
// read the journal as ending before it, and the next post cuts it back.
TEST_F(FileLedgerTest, IncompleteFinalRecordIsReadAsTheEnd) {
  struct Case {
    std::string name;
    std::size_t keep;  // bytes of the second record left
  };
  const Case cases[] = {
      {"lacks its final byte", 4 + 114 + 2 + 32 + 4 + 3 - 1},
      {"three bytes of its length", 3},
      {"length alone", 4},
      {"cut inside the fixed fields", 50},
      {"cut inside a tag", 4 + 114 + 2 + 10},
      {"cut before the data length", 4 + 114 + 2 + 32 + 2},
  };
  for (const auto& c : cases) {
    clock.set_wall_millis(kGenesis);
    TempDir fresh;
    auto opened = open_file_ledger(fresh.path(), filled(0x11), clock);
    ASSERT_TRUE(opened);
    const FileLedger& l = *opened;
    clock_at_slot(5);
    ASSERT_TRUE(file_post(l, {ins({tag}, 2, 1)}));
    const Bytes first = read_raw(fresh.path() / "ledger.log");
    ASSERT_TRUE(file_post(l, {ins({tag}, 3, 2)}));
    Bytes raw = read_raw(fresh.path() / "ledger.log");
    ASSERT_EQ(raw.size(), first.size() + 4 + 114 + 2 + 32 + 4 + 3);
    raw.resize(first.size() + c.keep);
    write_raw(fresh.path() / "ledger.log", raw);

    auto page = file_list_posts_at_tag(l, tag, std::nullopt, 5);
    ASSERT_TRUE(page) << c.name << ": " << page.error().text();
    ASSERT_EQ(page->posts.size(), 1u) << c.name;
    EXPECT_EQ(page->posts[0].data, Bytes(2, 1)) << c.name;
    EXPECT_EQ(file_current_slot(l), 5u) << c.name;
    // Slot 6 is past the current slot 5 and not in the journal, so it has no block time.
    EXPECT_EQ(file_block_time(l, 6).value(), std::optional<std::int64_t>{}) << c.name;
    auto journal = read_journal(fresh.path());
    ASSERT_TRUE(journal) << c.name;
    EXPECT_EQ(journal->size(), 1u) << c.name;
    // Reads never truncate; only the next post cuts the incomplete tail before appending, and so
    // takes slot 6 again.
    EXPECT_EQ(read_raw(fresh.path() / "ledger.log"), raw) << c.name << ": readers never cut";

    auto next = file_post(l, {ins({tag}, 4, 3)});
    ASSERT_TRUE(next) << c.name << ": " << next.error().text();
    EXPECT_EQ(next->slot, 6u);
    const Bytes repaired = read_raw(fresh.path() / "ledger.log");
    // The repaired file is the first record plus one new 160-byte record with 4 data bytes.
    ASSERT_EQ(repaired.size(), first.size() + 4 + 114 + 2 + 32 + 4 + 4) << c.name;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), repaired.begin())) << c.name;
    EXPECT_EQ(read_journal(fresh.path())->back().instructions[0].data, Bytes(4, 3)) << c.name;
  }
}

// Every call reads only what was appended since the last one; what it knows must still describe the
// file, whoever changed it.
TEST_F(FileLedgerTest, ReadsFollowEveryChangeToTheJournal) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& log, const Address& tag)> change;
    std::vector<std::uint64_t> slots;  // what a listing then holds
  };
  const Case cases[] = {
      {"another process posts",
       [&](const std::filesystem::path& log, const Address& t) {
         // The child's clock is a copy at slot 5 and the journal ends at 6, so its post lands at
         // 7; _exit skips the test framework's exit handlers in the child.
         const pid_t pid = fork();
         if (pid == 0) {
           auto other = open_file_ledger(log.parent_path(), filled(0x99), clock);
           _exit(other && file_post(*other, {ins({t}, 3)}) ? 0 : 1);
         }
         int status = 0;
         waitpid(pid, &status, 0);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       {5, 6, 7}},
      {"replaced by another file", [](const std::filesystem::path& log, const Address& t) {
         write_raw(log.string() + ".new", journal_bytes({8, 9}, 0xEE, t));
         // Rename swaps in a new file rather than changing the one already read.
         std::filesystem::rename(log.string() + ".new", log);
       },
       {8, 9}},
      {"rewritten in place at the same size", [](const std::filesystem::path& log, const Address& t) {
         // Only slots and fill differ from the old records, so the file keeps its size and the
         // change is seen only by reading its content.
         write_raw(log, journal_bytes({15, 16}, 0xEE, t));
       },
       {15, 16}},
      {"cut back", [](const std::filesystem::path& log, const Address& t) {
         write_raw(log, journal_bytes({5}, 0xEE, t));
       },
       {5}},
      {"cut back and grown past where it ended", [](const std::filesystem::path& log, const Address& t) {
         // The file is first shorter and then longer than the size already read, with different
         // bytes where it was read before.
         write_raw(log, journal_bytes({5, 20, 21}, 0xEE, t));
       },
       {5, 20, 21}},
      {"removed", [](const std::filesystem::path& log, const Address&) { std::filesystem::remove(log); }, {}},
  };
  for (const auto& c : cases) {
    clock.set_wall_millis(kGenesis);
    TempDir fresh;
    auto opened = open_file_ledger(fresh.path(), filled(0x11), clock);
    ASSERT_TRUE(opened);
    clock_at_slot(5);
    ASSERT_TRUE(file_post(*opened, {ins({tag}, 3)}));
    ASSERT_TRUE(file_post(*opened, {ins({tag}, 3)}));
    // A second value on the folder shares what the first one read.
    const FileLedger copy = *opened;
    ASSERT_EQ(file_list_posts_at_tag(copy, tag, std::nullopt, 10)->posts.size(), 2u);

    c.change(fresh.path() / "ledger.log", tag);
    auto page = file_list_posts_at_tag(*opened, tag, std::nullopt, 10);
    ASSERT_TRUE(page) << c.name << ": " << page.error().text();
    std::vector<std::uint64_t> slots;
    for (const auto& p : page->posts) slots.push_back(p.pos.slot);
    EXPECT_EQ(slots, c.slots) << c.name;
    if (!c.slots.empty()) {
      const auto fetched = file_fetch_transaction(copy, tag, file_signature(c.slots.back()));
      ASSERT_TRUE(fetched) << c.name;
      EXPECT_EQ(fetched->posts, std::vector<LedgerPost>{page->posts.back()}) << c.name;
    }
    const std::uint64_t last = c.slots.empty() ? 0 : c.slots.back();
    // The current slot is the larger of the journal's last slot and clock slot 5; with the journal
    // removed the last slot is 0 and the clock wins.
    EXPECT_EQ(file_current_slot(copy), std::max<std::uint64_t>(last, 5)) << c.name;
    auto next = file_post(copy, {ins({tag}, 3)});
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->slot, std::max<std::uint64_t>(last + 1, 5)) << c.name;
  }
}

// A journal longer than one read's piece: records cut by a piece's end are read whole, and damage
// past the first piece keeps its own text.
TEST_F(FileLedgerTest, LongJournalsAreReadInPieces) {
  Bytes sound;
  std::vector<std::size_t> starts;
  // 400 records of 3156 bytes each, about 1.26 MB in all, which the test takes as longer than one
  // read piece.
  for (std::uint64_t slot = 1; slot <= 400; ++slot) {
    starts.push_back(sound.size());
    const JournalRecord r{slot, file_signature(slot), filled(0x44), slot, {ins({tag}, 3000, static_cast<std::uint8_t>(slot))}};
    append(sound, *encode_journal_record(r));
  }
  ASSERT_GT(sound.size(), 1u << 20);
  Bytes damaged = sound;
  // A zero byte inserted where record 351 starts, taken into record 350 by growing its length,
  // gives trailing bytes about 1.1 MB into the file.
  damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(starts[351]), 0);
  grow_length(damaged, starts[350], 1);
  Bytes torn = sound;
  // Dropping the last 5 bytes cuts the final record short, so the listing ends at slot 399.
  torn.resize(torn.size() - 5);

  const struct {
    std::string name;
    Bytes journal;
    std::string result;  // the last slot listed, or the failure
  } cases[] = {
      {"sound", sound, "400"},
      {"damaged past the first piece", damaged, "malformed ledger reply: trailing bytes in a record"},
      {"last record cut short", torn, "399"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    auto l = open_file_ledger(fresh.path(), filled(0x11), clock);
    ASSERT_TRUE(l);
    write_raw(fresh.path() / "ledger.log", c.journal);
    auto page = file_list_posts_at_tag(*l, tag, std::nullopt, 1000);
    const std::string result = page ? std::to_string(page->posts.back().pos.slot) : page.error().text();
    EXPECT_EQ(result, c.result) << c.name;
    if (page) {
      EXPECT_EQ(page->posts.size(), std::stoul(c.result)) << c.name;
      // Post 200 is slot 201, whose data is 3000 bytes of 201.
      EXPECT_EQ(page->posts[200].data, Bytes(3000, 201)) << c.name;
    }
  }
}

// After a read of the sound prefix, damage appended later is refused on every call; the loop runs
// twice to show the refusal repeats, and the file is not cut.
TEST_F(FileLedgerTest, DamageAppendedAfterAReadIsRefused) {
  const FileLedger l = open();
  post_at(l, 5, {ins({tag}, 3)});
  ASSERT_EQ(file_list_posts_at_tag(l, tag, std::nullopt, 10)->posts.size(), 1u);

  Bytes bad = journal_bytes({6}, 1, tag);
  bad.push_back(0);
  grow_length(bad, 0, 1);
  Bytes raw = read_raw(log());
  append(raw, bad);
  write_raw(log(), raw);
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(failure(file_list_posts_at_tag(l, tag, std::nullopt, 10)),
              "malformed ledger reply: trailing bytes in a record");
    EXPECT_EQ(failure(file_post(l, {ins({tag}, 1)})), "malformed ledger reply: trailing bytes in a record");
  }
  EXPECT_EQ(read_raw(log()), raw);
}

// A journal this ledger did not write: signatures not made from the slot, several posters, block
// times of their own and slots out of order. Each record keeps its own fields, listings follow
// position order, and a later change to a record with such a signature is still seen.
TEST_F(FileLedgerTest, RecordsWrittenElsewhereKeepTheirOwnFields) {
  // The slot-made signature of 7 begins with zero bytes, so at slot 7 the order by signature is
  // file_signature(7), then low (0x01...), then high (0xBB...).
  Signature low, high;
  low.fill(0x01);
  high.fill(0xBB);
  const struct {
    std::uint64_t slot;
    Signature signature;
    Address poster;
    std::uint64_t block_time;
  } written[] = {
      {7, high, filled(0x51), 900},
      {5, file_signature(5), filled(0x52), 800},
      {7, file_signature(7), filled(0x51), 901},
      {7, low, filled(0x53), 902},
  };
  Bytes raw;
  for (std::size_t i = 0; i < std::size(written); ++i) {
    const auto& w = written[i];
    const JournalRecord r{w.slot, w.signature, w.poster, w.block_time, {ins({tag}, 2, static_cast<std::uint8_t>(i))}};
    append(raw, *encode_journal_record(r));
  }
  const FileLedger l = open();
  write_raw(log(), raw);

  // Position order: slot, then signature, whatever the file order.
  const std::size_t order[] = {1, 2, 3, 0};
  auto page = file_list_posts_at_tag(l, tag, std::nullopt, 10);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->posts.size(), std::size(order));
  for (std::size_t k = 0; k < std::size(order); ++k) {
    const auto& w = written[order[k]];
    const LedgerPost want{Pos{w.slot, w.signature, 0}, w.poster, Bytes(2, static_cast<std::uint8_t>(order[k])),
                          static_cast<std::int64_t>(w.block_time)};
    EXPECT_EQ(page->posts[k], want) << k;
  }
  EXPECT_EQ(file_fetch_transaction(l, tag, low)->posts, std::vector<LedgerPost>{page->posts[2]});
  // Signatures are listed newest position first, so a limit of 2 gives high and then low.
  EXPECT_EQ(file_list_signatures_at_tag(l, tag, 2),
            (std::vector<TagSignature>{{high, 7}, {low, 7}}));
  EXPECT_EQ(file_current_slot(l), 7u);

  // The last record rewritten in place with another signature: read afresh.
  Signature other;
  other.fill(0x02);
  // The signature sits 12 bytes into a record, after the 4-byte length and 8-byte slot; same-size
  // overwriting leaves only the content changed.
  std::copy(other.begin(), other.end(), raw.begin() + static_cast<std::ptrdiff_t>(last_record_at(raw) + 12));
  write_raw(log(), raw);
  EXPECT_EQ(file_fetch_transaction(l, tag, low), FetchResult::unknown());
  EXPECT_EQ(file_fetch_transaction(l, tag, other)->posts.at(0).signer, filled(0x53));
}

TEST_F(FileLedgerTest, BlockTimes) {
  const FileLedger l = open();
  post_at(l, 3, {ins({tag}, 1)});
  clock_at_slot(7);
  // Slot 0 has no time.
  EXPECT_EQ(file_block_time(l, 0).value(), std::optional<std::int64_t>{});
  EXPECT_EQ(file_block_time(l, 3).value(), (kGenesis + 400 * 3) / 1000);
  // No record at slot 6, but it is at or below the current slot.
  EXPECT_EQ(file_block_time(l, 6).value(), (kGenesis + 400 * 6) / 1000);
  // Slot 7 is the current clock slot, the highest with a time; slot 8 is past it.
  EXPECT_EQ(file_block_time(l, 7).value(), (kGenesis + 400 * 7) / 1000);
  EXPECT_EQ(file_block_time(l, 8).value(), std::optional<std::int64_t>{});
  // The millisecond sum would pass the uint64 maximum; the expected value equals that maximum
  // divided by 1000.
  EXPECT_EQ(slot_block_time(std::numeric_limits<std::uint64_t>::max() - 5, 1'000'000),
            std::numeric_limits<std::uint64_t>::max() / 1000);

  // Posts ahead of the clock: a slot already read in the journal is answered without reading it
  // again; a later one still needs the journal.
  ASSERT_EQ(file_post(l, {ins({tag}, 1)}).value().slot, 7u);
  ASSERT_EQ(file_post(l, {ins({tag}, 1)}).value().slot, 8u);
  // A ledger whose opens of ledger.log fail with EIO: slot 8 is answered with no open call at all,
  // while slot 9 fails.
  tools::FaultyFileOps ops;
  ops.fail(tools::FileCall::Open, EIO, "ledger.log");
  const FileLedger failing = open(ops);
  const int opens = ops.calls(tools::FileCall::Open);
  EXPECT_EQ(file_block_time(failing, 8).value(), (kGenesis + 400 * 8) / 1000);
  EXPECT_EQ(ops.calls(tools::FileCall::Open), opens);
  EXPECT_FALSE(file_block_time(failing, 9).has_value());
}

// Pages end at slot boundaries: the cursor after a cut page is after_slot of its last slot with
// more set, the final page's cursor is its last post's position, and an empty page keeps the
// cursor.
TEST_F(FileLedgerTest, PagesNeverSplitASlot) {
  const FileLedger l = open();
  const PostReceipt p5 = post_at(l, 5, {ins({tag}, 1, 5)});
  post_at(l, 6, {ins({tag}, 1, 6)});
  const PostReceipt p7 = post_at(l, 7, {ins({tag}, 1, 7)});

  auto first = file_list_posts_at_tag(l, tag, std::nullopt, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->posts.size(), 2u);
  EXPECT_EQ(first->posts[0].pos.slot, 5u);
  EXPECT_EQ(first->posts[1].pos.slot, 6u);
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->cursor, after_slot(6));

  auto second = file_list_posts_at_tag(l, tag, first->cursor, 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->posts.size(), 1u);
  EXPECT_EQ(second->posts[0].pos, (Pos{7, p7.signature, 0}));
  EXPECT_FALSE(second->more);
  EXPECT_EQ(second->cursor, (Pos{7, p7.signature, 0}));

  auto third = file_list_posts_at_tag(l, tag, second->cursor, 2);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->posts.empty());
  EXPECT_EQ(third->cursor, second->cursor);

  // A limit of 0 still yields the first transaction.
  auto none = file_list_posts_at_tag(l, tag, std::nullopt, 0);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->posts.size(), 1u);
  EXPECT_EQ(none->posts[0].pos.signature, p5.signature);
  EXPECT_TRUE(none->more);
  EXPECT_EQ(none->cursor, after_slot(5));
}

TEST(CutTagPage, KeepsEveryTransactionOfTheLastSlot) {
  // Three transactions at slot 4 and one at slot 9 (as an RPC listing can give them).
  std::vector<LedgerPost> posts;
  for (std::uint8_t s : {1, 2, 3}) {
    Signature sig{};
    sig[0] = s;
    posts.push_back(LedgerPost{Pos{4, sig, 0}, {}, {s}, {}});
  }
  posts.push_back(LedgerPost{Pos{9, file_signature(9), 0}, {}, {9}, {}});
  // A limit of 1 still returns all three posts at slot 4, since a slot is never split.
  const TagPage page = cut_tag_page(posts, std::nullopt, 1);
  EXPECT_EQ(page.posts.size(), 3u);
  EXPECT_TRUE(page.more);
  EXPECT_EQ(page.cursor, after_slot(4));
}

// A tag named twice in one instruction gives one post, post indexes are instruction indexes, and a
// transaction with nothing at the tag is fetched as unknown.
TEST_F(FileLedgerTest, TagsAcrossInstructionsAndSignatureListing) {
  const FileLedger l = open();
  const Address other = filled(0x33);
  const PostReceipt a = post_at(l, 2, {ins({tag, tag}, 1, 1)});
  const PostReceipt b = post_at(l, 3, {ins({other}, 1, 2), ins({tag}, 1, 3), ins({other, tag}, 1, 4)});
  post_at(l, 4, {ins({other}, 1, 5)});

  auto page = file_list_posts_at_tag(l, tag, std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->posts.size(), 3u);  // a tag named twice in one instruction gives one post
  EXPECT_EQ(page->posts[0].pos, (Pos{2, a.signature, 0}));
  EXPECT_EQ(page->posts[1].pos, (Pos{3, b.signature, 1}));
  EXPECT_EQ(page->posts[2].pos, (Pos{3, b.signature, 2}));
  EXPECT_EQ(page->posts[2].data, Bytes{4});

  auto fetched = file_fetch_transaction(l, tag, b.signature);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->kind, FetchResult::Kind::Found);
  EXPECT_EQ(fetched->posts, (std::vector<LedgerPost>{page->posts[1], page->posts[2]}));
  // Known to the journal, but it holds nothing at this tag.
  EXPECT_EQ(file_fetch_transaction(l, tag, file_signature(4)), FetchResult::unknown());

  auto sigs = file_list_signatures_at_tag(l, tag, 10);
  ASSERT_TRUE(sigs);
  // One entry per transaction, newest first; a limit of 0 gives none, unlike the post listing.
  EXPECT_EQ(*sigs, (std::vector<TagSignature>{{b.signature, 3}, {a.signature, 2}}));
  EXPECT_EQ(file_list_signatures_at_tag(l, tag, 1)->size(), 1u);
  EXPECT_TRUE(file_list_signatures_at_tag(l, tag, 0)->empty());
}

TEST_F(FileLedgerTest, FailedAppendLeavesTheLedgerReadable) {
  struct Case {
    std::string name;
    std::function<void(ScriptedFileOps&)> fault;
    std::string text;
  };
  const Case cases[] = {
      {"disk fills mid-record",
       [](ScriptedFileOps& o) {
         // The write stops after 50 bytes with ENOSPC, leaving a partial record.
         o.tear_after = 50;
         o.write_error = ENOSPC;
       },
       "ledger unavailable: appending to the ledger: no storage space"},
      {"flush fails", [](ScriptedFileOps& o) { o.fsync_error = EIO; },
       "ledger unavailable: flushing the ledger: input/output error"},
  };
  for (const auto& c : cases) {
    clock.set_wall_millis(kGenesis);
    TempDir fresh;
    auto opened = open_file_ledger(fresh.path(), filled(0x11), clock);
    ASSERT_TRUE(opened);
    clock_at_slot(5);
    ASSERT_TRUE(file_post(*opened, {ins({tag}, 8, 1)}));
    ASSERT_TRUE(file_post(*opened, {ins({tag}, 8, 2)}));
    // The file must be back to this size after either failed append.
    const auto size_before = std::filesystem::file_size(fresh.path() / "ledger.log");

    ScriptedFileOps ops;
    ops.target = "ledger.log";
    c.fault(ops);
    // A copy sharing the folder with opened, only its file operations replaced by the scripted
    // ones.
    FileLedger faulty = *opened;
    faulty.ops = &ops;
    auto failed = file_post(faulty, {ins({tag}, 3000, 3)});
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().text(), c.text);

    EXPECT_EQ(std::filesystem::file_size(fresh.path() / "ledger.log"), size_before) << c.name;
    auto page = file_list_posts_at_tag(*opened, tag, std::nullopt, 10);
    ASSERT_TRUE(page) << c.name << ": " << page.error().text();
    ASSERT_EQ(page->posts.size(), 2u);
    EXPECT_EQ(page->posts[1].data, Bytes(8, 2));
    auto next = file_post(*opened, {ins({tag}, 1)});
    ASSERT_TRUE(next);
    // The failed append did not use slot 7, so the next post after 5 and 6 gets it.
    EXPECT_EQ(next->slot, 7u);
  }
}

TEST_F(FileLedgerTest, LockFailuresNameTheStep) {
  const FileLedger l = open();
  // A directory in place of the lock file makes opening the lock fail; both the slot read and the
  // post take the lock and report the step.
  std::filesystem::remove(dir() / "ledger.lock");
  std::filesystem::create_directory(dir() / "ledger.lock");
  EXPECT_EQ(file_current_slot(l).error().text(), "ledger unavailable: opening the ledger lock: is a directory");
  EXPECT_EQ(file_post(l, {ins({tag}, 1)}).error().text(),
            "ledger unavailable: opening the ledger lock: is a directory");
}

// Two processes post to one folder at once; the lock keeps every post and the slots strictly rising.
TEST_F(FileLedgerTest, TwoProcessesPostAtOnce) {
  // The children inherit the same frozen clock, so their posts run ahead of it one slot at a time.
  open();
  constexpr int kPosts = 40;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto l = open_file_ledger(dir(), filled(static_cast<std::uint8_t>(0xA0 + c)), clock);
      int failures = l ? 0 : 1;
      for (int i = 0; l && i < kPosts; ++i) {
        // Counts failed posts; the child exits 0 only if it opened and all 40 posts succeeded.
        if (!file_post(*l, {ins({tag}, 16, static_cast<std::uint8_t>(i))})) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children[c] = pid;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto journal = read_journal(dir());
  ASSERT_TRUE(journal) << journal.error().text();
  ASSERT_EQ(journal->size(), 2u * kPosts);
  std::map<std::uint8_t, int> per_poster;
  for (std::size_t i = 0; i < journal->size(); ++i) {
    if (i > 0) {
      // Strictly rising slots across both posters show no two posts took the same slot.
      EXPECT_LT((*journal)[i - 1].slot, (*journal)[i].slot);
    }
    // Posters are filled(0xA0) and filled(0xA1), so the first byte tells them apart.
    ++per_poster[(*journal)[i].poster[0]];
  }
  EXPECT_EQ(per_poster[0xA0], kPosts);
  EXPECT_EQ(per_poster[0xA1], kPosts);
}

TEST_F(FileLedgerTest, HandleAndServicesReachTheFileLedger) {
  const FileLedger l = open();
  const LedgerHandle handle(l);
  clock_at_slot(4);
  auto posted = handle.post({ins({tag}, 2)});
  ASSERT_TRUE(posted);
  EXPECT_EQ(current_slot(handle), 4u);
  // Slot 4's time is (genesis + 4*400) / 1000 seconds.
  EXPECT_EQ(handle.get_block_time(4).value(), (kGenesis + 1600) / 1000);
  EXPECT_EQ(handle.list_posts_at_tag(tag, std::nullopt, 5)->posts.size(), 1u);
  EXPECT_EQ(handle.fetch_transaction(tag, posted->signature)->kind, FetchResult::Kind::Found);
  EXPECT_EQ(handle.list_signatures_at_tag(tag, 5)->size(), 1u);
  handle.reset_rpc_round();
  const LedgerHandle copy = handle;
  ASSERT_NE(copy.file(), nullptr);
  EXPECT_EQ(copy.file()->dir, dir());
  // A handle made from a file ledger points at it and has no RPC client.
  EXPECT_EQ(copy.rpc(), nullptr);
}

// The largest single allocation made while `watch` is set.
std::atomic<bool> watch{false};
// Raised to the largest size requested from operator new while watch is set.
std::atomic<std::size_t> largest{0};

// A count is believed only as far as the bytes can hold it: a record claiming 65,535 instructions in
// a handful of bytes must not reserve room for them.
TEST(ParseJournal, CountsReserveNoMoreThanTheBytesHold) {
  Bytes whole;
  // Body length 120: 112 zero bytes, an instruction count of 0xFFFF, and 6 bytes that hold one
  // instruction with no tags and no data.
  put_be(whole, 114 + 6, 4);
  whole.insert(whole.end(), 112, 0);
  put_be(whole, 0xFFFF, 2);
  whole.insert(whole.end(), 6, 0);
  Bytes cut_short = whole;
  // The length now claims 1000 bytes past the file's end, so the record is read as an append cut
  // short and the journal as empty.
  grow_length(cut_short, 0, 1000);
  const struct {
    std::string name;
    Bytes journal;
    bool refused;
  } cases[] = {{"whole record", whole, true}, {"final record cut short", cut_short, false}};
  for (const auto& c : cases) {
    largest = 0;
    watch = true;
    // Only allocations between the two flips of watch are measured.
    const auto parsed = parse_journal(c.journal);
    watch = false;
    EXPECT_EQ(!parsed, c.refused) << c.name;
    if (parsed) {
      EXPECT_TRUE(parsed->empty()) << c.name;
    }
    // Neither case reserves room by the 65,535 count.
    EXPECT_LT(largest.load(), 4096u) << c.name;
  }
}

// Identity mapping keeps only the message of a malformed error under "malformed identity record:
// "; every other kind keeps its whole ledger text under "identity source unavailable: ".
TEST(LedgerErrors, TextsAndIdentityMapping) {
  struct Case {
    LedgerError error;
    std::string text;
    std::string as_identity;
  };
  const Case cases[] = {
      {LedgerError::unavailable("reading the ledger: entity not found"),
       "ledger unavailable: reading the ledger: entity not found",
       "identity source unavailable: ledger unavailable: reading the ledger: entity not found"},
      {LedgerError::malformed("torn ledger record"), "malformed ledger reply: torn ledger record",
       "malformed identity record: torn ledger record"},
      {LedgerError::not_landed("x"), "transaction did not land: x",
       "identity source unavailable: transaction did not land: x"},
      {LedgerError::invalid_request("y"), "invalid ledger request: y",
       "identity source unavailable: invalid ledger request: y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(identity_error_from_ledger(c.error).text(), c.as_identity);
  }
  EXPECT_EQ(IdentityError::change_refused("z").text(), "identity change refused: z");
  // An io error names the step and the errno text, as unavailable.
  EXPECT_EQ(LedgerError::io("locking the ledger", EACCES).text(), "ledger unavailable: locking the ledger: permission denied");
}

}  // namespace
}  // namespace tessary::chain

// Counts through malloc and free, which g++ takes for a mismatch when it inlines them into gtest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // On a failed exchange compare_exchange_weak reloads seen, so the loop retries until largest is
  // at least n.
  if (tessary::chain::watch.load(std::memory_order_relaxed)) {
    std::size_t seen = tessary::chain::largest.load();
    while (n > seen && !tessary::chain::largest.compare_exchange_weak(seen, n)) {
    }
  }
  // A zero-size request asks malloc for 1 byte, so new still returns a distinct non-null block.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The no-throw forms too, so every block the replaced deletes free came from malloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
// Every replaced new allocates with malloc, so each delete form frees with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
