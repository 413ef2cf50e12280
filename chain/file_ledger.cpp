#include "chain/file_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"

namespace tessary::chain {
namespace {

namespace sfs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kFixedBody = 8 + 64 + 32 + 8 + 2;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

sfs::path lock_path(const sfs::path& dir) { return dir / "ledger.lock"; }
sfs::path genesis_path(const sfs::path& dir) { return dir / "genesis"; }
sfs::path log_path(const sfs::path& dir) { return dir / "ledger.log"; }

Result<std::uint64_t, LedgerError> clock_ms(const Clock& clock) {
  const std::int64_t now = clock.wall_millis();
  if (now < 0) return unexpected(LedgerError::unavailable("the clock is before 1970"));
  return static_cast<std::uint64_t>(now);
}

std::optional<std::uint64_t> parse_genesis(BytesView raw) {
  std::string_view s(reinterpret_cast<const char*>(raw.data()), raw.size());
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> as_block_time(std::uint64_t seconds) {
  constexpr auto kI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(seconds, kI64));
}

// The larger of the last record's slot and the clock slot.
Result<std::uint64_t, LedgerError> current_slot_of(const FileLedger& l, const std::vector<JournalRecord>& journal) {
  auto now = clock_ms(*l.clock);
  if (!now) return unexpected(now.error());
  const std::uint64_t last = journal.empty() ? 0 : journal.back().slot;
  return std::max(last, clock_slot(l.genesis_ms, *now));
}

// The journal read under the shared lock.
Result<std::vector<JournalRecord>, LedgerError> read_locked(const FileLedger& l) {
  auto lock = lock_ledger(lock_path(l.dir), platform::LockMode::Shared, *l.ops);
  if (!lock) return unexpected(lock.error());
  return read_journal(l.dir, *l.ops);
}

std::vector<LedgerPost> scan_journal_at_tag(const std::vector<JournalRecord>& journal, const Address& tag,
                                            const std::optional<Pos>& cursor) {
  std::vector<LedgerPost> posts;
  for (const auto& r : journal) {
    for (std::size_t i = 0; i < r.instructions.size(); ++i) {
      const auto& ins = r.instructions[i];
      if (std::find(ins.tags.begin(), ins.tags.end(), tag) == ins.tags.end()) continue;
      Pos pos{r.slot, r.signature, static_cast<std::uint16_t>(i)};
      if (cursor && !(*cursor < pos)) continue;
      posts.push_back(LedgerPost{pos, r.poster, ins.data, as_block_time(r.block_time)});
    }
  }
  std::stable_sort(posts.begin(), posts.end(),
                   [](const LedgerPost& a, const LedgerPost& b) { return a.pos < b.pos; });
  return posts;
}

Result<std::vector<LedgerPost>, LedgerError> scan_locked(const FileLedger& l, const Address& tag,
                                                         const std::optional<Pos>& cursor) {
  auto journal = read_locked(l);
  if (!journal) return unexpected(journal.error());
  return scan_journal_at_tag(*journal, tag, cursor);
}

// Reads the record at `at` within `body`; false when the body ends first.
struct Reader {
  BytesView b;
  std::size_t at = 0;
  bool has(std::size_t n) const { return b.size() - at >= n; }
  std::uint64_t be(int width) {
    const auto v = get_be(b, at, width);
    at += static_cast<std::size_t>(width);
    return v;
  }
};

LedgerError torn() { return LedgerError::malformed("torn ledger record"); }

// The whole file, or none when it does not exist. Ledger files hold nothing secret.
Result<std::optional<Bytes>, IoKind> read_optional(const std::filesystem::path& path, platform::FileOps& ops) {
  auto read = platform::read_plain_file(path, ops);
  if (!read) {
    if (read.error().step == platform::ReadFailure::Step::Open && read.error().kind == IoKind::NotFound) {
      return std::optional<Bytes>{};
    }
    return unexpected(read.error().kind);
  }
  return std::optional<Bytes>(std::move(*read));
}

Status<LedgerError> append_record(platform::FileOps& ops, const std::filesystem::path& path, BytesView record) {
  const int raw = ops.open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (raw < 0) return unexpected(LedgerError::io("opening the ledger", errno));
  platform::UniqueFd fd(ops, raw);
  struct stat st {};
  if (ops.fstat(fd.get(), &st) != 0) return unexpected(LedgerError::io("appending to the ledger", errno));

  std::optional<LedgerError> failure;
  std::size_t done = 0;
  while (!failure && done < record.size()) {
    const ssize_t n = ops.write(fd.get(), record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = LedgerError::io("appending to the ledger", errno);
    else if (n == 0) failure = LedgerError::io("appending to the ledger", IoKind::WriteZero);
    else done += static_cast<std::size_t>(n);
  }
  if (!failure) {
    int rc;
    do rc = ops.fsync(fd.get());
    while (rc != 0 && errno == EINTR);
    if (rc != 0) failure = LedgerError::io("flushing the ledger", errno);
  }
  if (!failure && fd.close() != 0 && errno != EINTR) failure = LedgerError::io("flushing the ledger", errno);
  if (failure) {
    // A record cut short would make every later read refuse the journal for good, so the file is cut
    // back to where it was while the lock is still held.
    if (fd) (void)::ftruncate(fd.get(), st.st_size);
    else if (const int again = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY); again >= 0) {
      (void)::ftruncate(again, st.st_size);
      ::close(again);
    }
    return unexpected(*failure);
  }
  return {};
}

}  // namespace

std::uint64_t clock_slot(std::uint64_t genesis_ms, std::uint64_t now_ms) {
  if (now_ms < genesis_ms) return 1;
  return sat_add((now_ms - genesis_ms) / kSlotMillis, 1);
}

std::uint64_t slot_block_time(std::uint64_t genesis_ms, std::uint64_t slot) {
  return sat_add(genesis_ms, sat_mul(kSlotMillis, slot)) / 1000;
}

Signature file_signature(std::uint64_t slot) {
  Signature s{};
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(slot >> (56 - 8 * i));
  return s;
}

Result<platform::FileLock, LedgerError> lock_ledger(const std::filesystem::path& lock_path, platform::LockMode mode,
                                                   platform::FileOps& ops) {
  auto lock = platform::FileLock::acquire(lock_path, mode, platform::LockWait::Block, true, ops);
  if (!lock) {
    const bool opening = lock.error().step == platform::LockFailure::Step::Open;
    return unexpected(LedgerError::io(opening ? "opening the ledger lock" : "locking the ledger", lock.error().kind));
  }
  return std::move(*lock);
}

Result<FileLedger, LedgerError> open_file_ledger(const std::filesystem::path& dir, const Address& poster,
                                                 const Clock& clock, platform::FileOps& ops) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(LedgerError::io("creating the ledger directory", ec.value()));
  auto lock = lock_ledger(lock_path(dir), platform::LockMode::Exclusive, ops);
  if (!lock) return unexpected(lock.error());

  auto raw = read_optional(genesis_path(dir), ops);
  if (!raw) return unexpected(LedgerError::io("reading genesis", raw.error()));
  std::uint64_t genesis_ms = 0;
  if (*raw) {
    auto parsed = parse_genesis(**raw);
    if (!parsed) return unexpected(LedgerError::malformed("genesis"));
    genesis_ms = *parsed;
  } else {
    auto now = clock_ms(clock);
    if (!now) return unexpected(now.error());
    genesis_ms = *now;
    // Replaced whole, so an interrupted first opening never leaves an empty `genesis`.
    const std::string digits = std::to_string(genesis_ms);
    if (auto w = platform::write_file_atomically(dir, "genesis", "genesis.tmp", as_bytes(digits), ops); !w) {
      return unexpected(LedgerError::io("writing genesis", w.error().kind));
    }
  }
  return FileLedger{dir, genesis_ms, poster, &clock, &ops};
}

Result<Bytes, LedgerError> encode_journal_record(const JournalRecord& r) {
  if (r.instructions.size() > 0xFFFF) return unexpected(LedgerError::invalid_request("too many instructions"));
  std::uint64_t body_len = kFixedBody;
  for (const auto& ins : r.instructions) {
    if (ins.tags.size() > 0xFFFF) return unexpected(LedgerError::invalid_request("too many tags"));
    if (ins.data.size() > 0xFFFFFFFFu) return unexpected(LedgerError::invalid_request("too long"));
    body_len += 2 + 32 * ins.tags.size() + 4 + ins.data.size();
  }
  if (body_len > 0xFFFFFFFFu) return unexpected(LedgerError::invalid_request("too long"));
  Bytes out;
  out.reserve(4 + body_len);
  put_be(out, body_len, 4);
  put_be(out, r.slot, 8);
  append(out, r.signature);
  append(out, r.poster);
  put_be(out, r.block_time, 8);
  put_be(out, r.instructions.size(), 2);
  for (const auto& ins : r.instructions) {
    put_be(out, ins.tags.size(), 2);
    for (const auto& t : ins.tags) append(out, t);
    put_be(out, ins.data.size(), 4);
    append(out, ins.data);
  }
  return out;
}

Result<std::vector<JournalRecord>, LedgerError> parse_journal(BytesView bytes) {
  std::vector<JournalRecord> journal;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return unexpected(torn());
    const std::uint64_t len = get_be(bytes, at, 4);
    at += 4;
    if (len > bytes.size() - at) return unexpected(torn());
    if (len < kFixedBody) return unexpected(torn());
    Reader r{bytes.subspan(at, static_cast<std::size_t>(len))};
    at += static_cast<std::size_t>(len);

    JournalRecord rec;
    rec.slot = r.be(8);
    std::copy_n(r.b.begin() + static_cast<std::ptrdiff_t>(r.at), 64, rec.signature.begin());
    r.at += 64;
    std::copy_n(r.b.begin() + static_cast<std::ptrdiff_t>(r.at), 32, rec.poster.begin());
    r.at += 32;
    rec.block_time = r.be(8);
    const auto count = r.be(2);
    rec.instructions.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      PostInstruction ins;
      if (!r.has(2)) return unexpected(torn());
      const auto tags = r.be(2);
      if (!r.has(32 * static_cast<std::size_t>(tags))) return unexpected(torn());
      ins.tags.resize(static_cast<std::size_t>(tags));
      for (auto& t : ins.tags) {
        std::copy_n(r.b.begin() + static_cast<std::ptrdiff_t>(r.at), 32, t.begin());
        r.at += 32;
      }
      if (!r.has(4)) return unexpected(torn());
      const auto data_len = static_cast<std::size_t>(r.be(4));
      if (!r.has(data_len)) return unexpected(torn());
      const auto start = r.b.begin() + static_cast<std::ptrdiff_t>(r.at);
      ins.data.assign(start, start + static_cast<std::ptrdiff_t>(data_len));
      r.at += data_len;
      rec.instructions.push_back(std::move(ins));
    }
    if (r.at != r.b.size()) return unexpected(LedgerError::malformed("trailing bytes in a record"));
    journal.push_back(std::move(rec));
  }
  return journal;
}

Result<std::vector<JournalRecord>, LedgerError> read_journal(const std::filesystem::path& dir,
                                                             platform::FileOps& ops) {
  auto raw = read_optional(log_path(dir), ops);
  if (!raw) return unexpected(LedgerError::io("reading the ledger", raw.error()));
  if (!*raw) return std::vector<JournalRecord>{};
  return parse_journal(**raw);
}

Result<std::uint64_t, LedgerError> file_current_slot(const FileLedger& l) {
  auto journal = read_locked(l);
  if (!journal) return unexpected(journal.error());
  return current_slot_of(l, *journal);
}

Result<std::optional<std::int64_t>, LedgerError> file_block_time(const FileLedger& l, std::uint64_t slot) {
  auto journal = read_locked(l);
  if (!journal) return unexpected(journal.error());
  if (slot == 0) return std::optional<std::int64_t>{};
  auto current = current_slot_of(l, *journal);
  if (!current) return unexpected(current.error());
  if (slot > *current) return std::optional<std::int64_t>{};
  return as_block_time(slot_block_time(l.genesis_ms, slot));
}

Result<PostReceipt, LedgerError> file_post(const FileLedger& l, const std::vector<PostInstruction>& instructions) {
  if (instructions.empty()) return unexpected(LedgerError::invalid_request("no instructions"));
  std::uint64_t total = 0;
  for (const auto& ins : instructions) {
    if (ins.data.empty()) return unexpected(LedgerError::invalid_request("empty data"));
    total = sat_add(total, ins.data.size());
  }
  if (total > kFilePostRoom) {
    return unexpected(LedgerError::invalid_request(
        fmt::format("{} bytes of instruction data, over the room of {}", total, kFilePostRoom)));
  }

  auto lock = lock_ledger(lock_path(l.dir), platform::LockMode::Exclusive, *l.ops);
  if (!lock) return unexpected(lock.error());
  auto journal = read_journal(l.dir, *l.ops);
  if (!journal) return unexpected(journal.error());
  auto now = clock_ms(*l.clock);
  if (!now) return unexpected(now.error());

  const std::uint64_t next = journal->empty() ? 1 : sat_add(journal->back().slot, 1);
  JournalRecord rec;
  rec.slot = std::max(next, clock_slot(l.genesis_ms, *now));
  rec.signature = file_signature(rec.slot);
  rec.poster = l.poster;
  rec.block_time = slot_block_time(l.genesis_ms, rec.slot);
  rec.instructions = instructions;
  auto encoded = encode_journal_record(rec);
  if (!encoded) return unexpected(encoded.error());

  auto appended = append_record(*l.ops, log_path(l.dir), *encoded);
  if (!appended) return unexpected(appended.error());
  return PostReceipt{rec.signature, rec.slot};
}

TagPage cut_tag_page(std::vector<LedgerPost> posts, const std::optional<Pos>& cursor, std::uint64_t limit) {
  TagPage page;
  std::uint64_t transactions = 0;
  for (std::size_t k = 0; k < posts.size(); ++k) {
    const Pos& pos = posts[k].pos;
    const Pos* prev = k == 0 ? nullptr : &posts[k - 1].pos;
    const bool new_slot = !prev || prev->slot != pos.slot;
    if (prev && new_slot && transactions >= limit) {
      Pos after{prev->slot, {}, 0xFFFF};
      after.signature.fill(0xFF);
      posts.resize(k);
      page.posts = std::move(posts);
      page.cursor = after;
      page.more = true;
      return page;
    }
    if (new_slot || prev->signature != pos.signature) ++transactions;
  }
  page.cursor = posts.empty() ? cursor : std::optional<Pos>(posts.back().pos);
  page.posts = std::move(posts);
  page.more = false;
  return page;
}

Result<TagPage, LedgerError> file_list_posts_at_tag(const FileLedger& l, const Address& tag,
                                                    const std::optional<Pos>& cursor, std::uint64_t limit) {
  auto posts = scan_locked(l, tag, cursor);
  if (!posts) return unexpected(posts.error());
  return cut_tag_page(std::move(*posts), cursor, limit);
}

Result<FetchResult, LedgerError> file_fetch_transaction(const FileLedger& l, const Address& tag,
                                                        const Signature& signature) {
  auto posts = scan_locked(l, tag, std::nullopt);
  if (!posts) return unexpected(posts.error());
  std::vector<LedgerPost> found;
  for (auto& p : *posts) {
    if (p.pos.signature == signature) found.push_back(std::move(p));
  }
  if (found.empty()) return FetchResult::unknown();
  return FetchResult::found(std::move(found));
}

Result<std::vector<TagSignature>, LedgerError> file_list_signatures_at_tag(const FileLedger& l,
                                                                           const Address& tag,
                                                                           std::uint64_t limit) {
  auto posts = scan_locked(l, tag, std::nullopt);
  if (!posts) return unexpected(posts.error());
  std::vector<TagSignature> out;
  for (auto it = posts->rbegin(); it != posts->rend() && out.size() < limit; ++it) {
    if (!out.empty() && out.back().signature == it->pos.signature) continue;
    out.push_back(TagSignature{it->pos.signature, it->pos.slot});
  }
  return out;
}

}  // namespace tessary::chain
