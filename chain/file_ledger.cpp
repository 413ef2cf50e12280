#include "chain/file_ledger.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <compare>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"

namespace tessary::chain {
namespace {

namespace sfs = std::filesystem;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kFixedBody = 8 + 64 + 32 + 8 + 2;
constexpr std::size_t kLeastInstruction = 2 + 4;  // no tags, no data
constexpr std::size_t kHeadSize = 4 + 8 + 64;      // length, slot, signature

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

// ---- walking records ----

// How a record's fields lie against its length and against the bytes present.
enum class BodyFit { Whole, Trailing, PastLength, PastFile };

// Follows the fields of a body of `len` bytes of which `present` are at hand (present.size() <= len).
BodyFit fit_body(BytesView present, std::uint64_t len) {
  std::uint64_t at = 0;
  BodyFit short_of = BodyFit::Whole;
  const auto take = [&](std::uint64_t n) {
    if (n > len - at) short_of = BodyFit::PastLength;
    else if (n > present.size() - at) short_of = BodyFit::PastFile;
    else at += n;
    return short_of == BodyFit::Whole;
  };
  if (!take(kFixedBody)) return short_of;
  const auto count = get_be(present, kFixedBody - 2, 2);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!take(2) || !take(32 * get_be(present, static_cast<std::size_t>(at) - 2, 2))) return short_of;
    if (!take(4) || !take(get_be(present, static_cast<std::size_t>(at) - 4, 4))) return short_of;
  }
  return at == len ? BodyFit::Whole : BodyFit::Trailing;
}

// One whole record: the offset of its length prefix and its body.
struct RecordSpan {
  std::size_t at = 0;
  BytesView body;
};

// The whole records of `bytes` from its start, and where they end. A final record whose own fields
// run past the end of the bytes was cut short by an interrupted append that was never acknowledged,
// so the journal reads as ending before it. Anything else that does not fit is damage and refused: a
// length that overshoots a whole body must neither hide the records after it nor let a post cut
// them off. When `bytes` stops short of the end of the file, a record it cuts is left for later.
Result<std::size_t, LedgerError> walk_journal(BytesView bytes, std::vector<RecordSpan>& out, bool ends_file = true) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return at;
    const std::uint64_t len = get_be(bytes, at, 4);
    const BytesView rest = bytes.subspan(at + 4);
    if (len > rest.size()) {
      if (!ends_file || fit_body(rest, len) == BodyFit::PastFile) return at;
      return unexpected(torn());
    }
    const BytesView body = rest.first(static_cast<std::size_t>(len));
    switch (fit_body(body, len)) {
      case BodyFit::Whole: break;
      case BodyFit::Trailing: return unexpected(LedgerError::malformed("trailing bytes in a record"));
      default: return unexpected(torn());
    }
    out.push_back(RecordSpan{at, body});
    at += 4 + body.size();
  }
  return at;
}

// Calls `each(index, tags, data offset in the body, data length)` for the instructions of a body
// that fit_body found whole.
template <class Each>
void for_each_instruction(BytesView body, Each&& each) {
  std::size_t at = kFixedBody;
  const auto count = static_cast<std::size_t>(get_be(body, kFixedBody - 2, 2));
  for (std::size_t i = 0; i < count; ++i) {
    const auto tags = static_cast<std::size_t>(get_be(body, at, 2));
    at += 2;
    const BytesView tag_bytes = body.subspan(at, 32 * tags);
    at += 32 * tags;
    const auto data_len = static_cast<std::uint32_t>(get_be(body, at, 4));
    at += 4;
    each(i, tag_bytes, at, data_len);
    at += data_len;
  }
}

JournalRecord to_record(BytesView body) {
  JournalRecord rec;
  rec.slot = get_be(body, 0, 8);
  std::copy_n(body.begin() + 8, 64, rec.signature.begin());
  std::copy_n(body.begin() + 72, 32, rec.poster.begin());
  rec.block_time = get_be(body, 104, 8);
  // Every instruction takes at least six bytes, so the bytes left bound what the count may reserve.
  const auto count = static_cast<std::size_t>(get_be(body, kFixedBody - 2, 2));
  rec.instructions.reserve(std::min(count, (body.size() - kFixedBody) / kLeastInstruction));
  for_each_instruction(body, [&](std::size_t, BytesView tags, std::size_t data_at, std::uint32_t data_len) {
    PostInstruction ins;
    ins.tags.resize(tags.size() / 32);
    for (std::size_t t = 0; t < ins.tags.size(); ++t) std::copy_n(tags.begin() + 32 * t, 32, ins.tags[t].begin());
    ins.data.assign(body.begin() + static_cast<std::ptrdiff_t>(data_at),
                    body.begin() + static_cast<std::ptrdiff_t>(data_at + data_len));
    rec.instructions.push_back(std::move(ins));
  });
  return rec;
}

// ---- reading the file ----

LedgerError reading_failed(int err) { return LedgerError::io("reading the ledger", err); }

// Exactly `n` bytes from `offset`; a file that ends first is a failed read.
Status<LedgerError> read_at(platform::FileOps& ops, int fd, std::uint64_t offset, std::size_t n, Bytes& out) {
  out.resize(n);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return unexpected(reading_failed(errno));
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ops.read(fd, out.data() + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected(reading_failed(errno));
    if (got == 0) return unexpected(LedgerError::io("reading the ledger", IoKind::UnexpectedEof));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// ---- the index a process keeps of a journal ----

// Every record names a poster, and a journal has few of them.
constexpr std::uint32_t kMadeSignature = std::numeric_limits<std::uint32_t>::max();
// Numbers of records and instructions fit 32 bits up to here (an instruction takes six bytes or more).
constexpr std::uint64_t kMaxJournal = std::uint64_t{1} << 34;

// A record as the index keeps it. Most signatures are the ones a post makes from its slot; only
// others are stored, beside the index. Keeping this small keeps a whole read's memory (and its
// page faults) small.
struct IndexedRecord {
  std::uint64_t slot = 0;
  std::uint64_t block_time = 0;
  std::uint32_t poster = 0;                     // into JournalIndex::posters
  std::uint32_t signature = kMadeSignature;    // into JournalIndex::signatures
};
static_assert(sizeof(IndexedRecord) == 24);

// One instruction of a record. A tag's list names instructions by their number in the index, so
// an instruction is kept once however many tags it names.
struct IndexedInstruction {
  std::uint32_t record = 0;
  std::uint32_t data_len = 0;
  std::uint64_t data_at : 48 = 0;  // offset of its data in the file
  std::uint64_t number : 16 = 0;   // within its record
};
static_assert(sizeof(IndexedInstruction) == 16);

// Large index arrays ask for transparent huge pages: at 4 KiB a page, page faults are most of the
// cost of reading a long journal whole. Where huge pages are off, this is plain memory.
template <class T>
struct IndexAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  IndexAllocator() = default;
  template <class U>
  IndexAllocator(const IndexAllocator<U>&) noexcept {}

  static std::size_t huge_bytes(std::size_t n) { return (n * sizeof(T) + kHuge - 1) / kHuge * kHuge; }
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHuge) throw std::bad_array_new_length();
    if (n * sizeof(T) < kHuge) return std::allocator<T>{}.allocate(n);
    void* p = std::aligned_alloc(kHuge, huge_bytes(n));
    if (p == nullptr) throw std::bad_alloc();
    (void)::madvise(p, huge_bytes(n), MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHuge) std::allocator<T>{}.deallocate(p, n);
    else std::free(p);
  }
  template <class U>
  bool operator==(const IndexAllocator<U>&) const noexcept { return true; }
};

template <class T>
using IndexVector = std::vector<T, IndexAllocator<T>>;

struct AddressHash {
  std::size_t operator()(const Address& a) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, a.data(), sizeof h);
    return h;
  }
};

bool is_made_signature(BytesView sig, std::uint64_t slot) {
  const Signature made = file_signature(slot);
  return std::equal(made.begin(), made.end(), sig.begin());
}

// What this process knows of one journal, shared by every FileLedger on its folder. The journal
// only grows, so a call reads just what was appended since the last one; anything else it finds
// (another file, a shorter one, a different last record) makes it read the journal afresh.
struct JournalIndex {
  std::mutex mu;
  bool known = false;  // the fields below describe the file as last read
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t end = 0;       // where the last whole record ends
  std::uint64_t last_len = 0;  // the body length of the last whole record
  IndexVector<IndexedRecord> records;
  std::vector<Address> posters;
  std::unordered_map<Address, std::uint32_t, AddressHash> poster_ids;
  std::vector<Signature> signatures;
  IndexVector<IndexedInstruction> instructions;  // in file order
  std::unordered_map<Address, IndexVector<std::uint32_t>, AddressHash> tags;  // each in position order

  void forget() {
    known = false;
    end = 0;
    last_len = 0;
    records = {};
    instructions = {};
    posters.clear();
    poster_ids.clear();
    signatures = {};
    tags.clear();
  }

  Signature signature(const IndexedRecord& r) const {
    return r.signature == kMadeSignature ? file_signature(r.slot) : signatures[r.signature];
  }
  const IndexedRecord& record_of(std::uint32_t instruction) const { return records[instructions[instruction].record]; }
  Pos pos(std::uint32_t instruction) const {
    const auto& r = record_of(instruction);
    return Pos{r.slot, signature(r), static_cast<std::uint16_t>(instructions[instruction].number)};
  }
  // Position order of two records: by slot, then signature. Made signatures follow their slots.
  std::strong_ordering compare(const IndexedRecord& a, const IndexedRecord& b) const {
    if (a.slot != b.slot) return a.slot <=> b.slot;
    if (a.signature == kMadeSignature && b.signature == kMadeSignature) return std::strong_ordering::equal;
    return signature(a) <=> signature(b);
  }
  bool before(std::uint32_t a, std::uint32_t b) const {
    if (const auto c = compare(record_of(a), record_of(b)); c != 0) return c < 0;
    return instructions[a].number < instructions[b].number;
  }

  std::uint32_t poster_id(BytesView bytes) {
    // Posts come in runs from one poster: try the last one first.
    if (!records.empty()) {
      const auto& last = posters[records.back().poster];
      if (std::equal(last.begin(), last.end(), bytes.begin())) return records.back().poster;
    }
    const Address a = to_array<32>(bytes);
    const auto [it, fresh] = poster_ids.try_emplace(a, static_cast<std::uint32_t>(posters.size()));
    if (fresh) posters.push_back(a);
    return it->second;
  }

  // `at` is the offset of the record's length prefix in the file.
  void add(std::uint64_t at, BytesView body) {
    IndexedRecord r;
    r.slot = get_be(body, 0, 8);
    const BytesView sig = body.subspan(8, 64);
    if (!is_made_signature(sig, r.slot)) {
      r.signature = static_cast<std::uint32_t>(signatures.size());
      signatures.push_back(to_array<64>(sig));
    }
    r.poster = poster_id(body.subspan(72, 32));
    r.block_time = get_be(body, 104, 8);
    const auto index = static_cast<std::uint32_t>(records.size());
    records.push_back(r);
    last_len = body.size();
    for_each_instruction(body, [&](std::size_t i, BytesView tag_bytes, std::size_t data_at, std::uint32_t data_len) {
      IndexedInstruction e;
      e.record = index;
      e.data_len = data_len;
      e.data_at = at + 4 + data_at;
      e.number = static_cast<std::uint16_t>(i);
      const auto id = static_cast<std::uint32_t>(instructions.size());
      instructions.push_back(e);
      for (std::size_t t = 0; t < tag_bytes.size(); t += 32) insert(to_array<32>(tag_bytes.subspan(t, 32)), id);
    });
  }

  // Keeps position order (a journal's slots normally rise, so this appends), with equal positions in
  // file order; a tag named twice in one instruction gives one entry.
  void insert(const Address& tag, std::uint32_t id) {
    auto& list = tags[tag];
    auto at = list.end();
    if (!list.empty() && before(id, list.back())) {
      at = std::upper_bound(list.begin(), list.end(), id, [&](std::uint32_t a, std::uint32_t b) { return before(a, b); });
    }
    if (at != list.begin() && *std::prev(at) == id) return;
    list.insert(at, id);
  }
};

JournalIndex& index_for(const sfs::path& dir) {
  static std::mutex mu;
  static auto* indexes = new std::map<std::string, std::unique_ptr<JournalIndex>>();
  std::error_code ec;
  sfs::path key = sfs::absolute(dir, ec);
  if (ec) key = dir;
  key = key.lexically_normal();
  if (!key.has_filename() && key.has_parent_path()) key = key.parent_path();
  const std::lock_guard guard(mu);
  auto& slot = (*indexes)[key.string()];
  if (!slot) slot = std::make_unique<JournalIndex>();
  return *slot;
}

constexpr std::size_t kPiece = 256 << 10;

// A read buffer left unset until read into.
class Piece {
 public:
  explicit Piece(std::size_t n) : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(n)), size_(n) {}
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // Grows to `n`, keeping the first `keep` bytes.
  void resize(std::size_t n, std::size_t keep) {
    auto more = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::memcpy(more.get(), bytes_.get(), keep);
    bytes_ = std::move(more);
    size_ = n;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// Brings the index up to the journal and answers it open for reading post data (closed when there
// is no journal). The caller holds the ledger lock and the index's mutex.
Result<platform::UniqueFd, LedgerError> refresh(JournalIndex& ix, const sfs::path& dir, platform::FileOps& ops) {
  const int raw = ops.open(log_path(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (raw < 0) {
    if (errno != ENOENT) return unexpected(reading_failed(errno));
    ix.forget();
    return platform::UniqueFd{};
  }
  platform::UniqueFd fd(ops, raw);
  struct stat st {};
  if (ops.fstat(fd.get(), &st) != 0) return unexpected(reading_failed(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= kMaxJournal) return unexpected(LedgerError::io("reading the ledger", IoKind::FileTooLarge));

  bool same = ix.known && st.st_dev == ix.dev && st.st_ino == ix.ino && size >= ix.end;
  if (same && !ix.records.empty()) {
    // Inode numbers are reused at once, so the last whole record must still be where it was.
    const auto& last = ix.records.back();
    const Signature signature = ix.signature(last);
    Bytes head;
    if (auto r = read_at(ops, fd.get(), ix.end - 4 - ix.last_len, kHeadSize, head); !r) return unexpected(r.error());
    same = get_be(head, 0, 4) == ix.last_len && get_be(head, 4, 8) == last.slot &&
           std::equal(signature.begin(), signature.end(), head.begin() + 12);
  }
  if (!same) {
    ix.forget();
    ix.dev = st.st_dev;
    ix.ino = st.st_ino;
  }
  if (size > ix.end) {
    // Read in pieces, so a long journal is never held whole; a record cut by a piece's end waits
    // for the next piece, and only what is left at the end of the file is an incomplete record.
    if (::lseek(fd.get(), static_cast<off_t>(ix.end), SEEK_SET) < 0) return unexpected(reading_failed(errno));
    // A small piece: each fresh page a read touches costs a page fault, and the piece stays in cache.
    Piece piece(static_cast<std::size_t>(std::min<std::uint64_t>(size - ix.end, kPiece)));
    std::uint64_t at = ix.end;  // the file offset of piece[0]
    std::size_t have = 0;
    std::vector<RecordSpan> spans;
    // A whole read makes room for as many records as the bytes could hold, each with one
    // instruction; pages never written are never touched. Reads of what was appended grow the
    // index as usual.
    if (ix.records.empty()) {
      ix.records.reserve(static_cast<std::size_t>(size / (4 + kFixedBody)));
      ix.instructions.reserve(static_cast<std::size_t>(size / (4 + kFixedBody + kLeastInstruction)));
    }
    while (at + have < size) {
      if (have == piece.size()) piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * piece.size(), size - at)), have);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - have, size - at - have));
      const ssize_t got = ops.read(fd.get(), piece.data() + have, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return unexpected(reading_failed(errno));
      if (got == 0) return unexpected(LedgerError::io("reading the ledger", IoKind::UnexpectedEof));
      have += static_cast<std::size_t>(got);
      spans.clear();
      auto whole = walk_journal(BytesView(piece.data(), have), spans, at + have == size);
      if (!whole) {
        // Read afresh next time: what was added from earlier pieces is dropped with the rest.
        ix.forget();
        return unexpected(whole.error());
      }
      for (const auto& sp : spans) ix.add(at + sp.at, sp.body);
      std::memmove(piece.data(), piece.data() + *whole, have - *whole);
      at += *whole;
      have -= *whole;
    }
    ix.end = at;
  }
  ix.known = true;
  return fd;
}

// Runs `op(index, journal)` under the ledger lock with the index brought up to the journal.
template <class Op>
auto with_journal(const FileLedger& l, platform::LockMode mode, Op&& op)
    -> std::invoke_result_t<Op&, JournalIndex&, platform::UniqueFd&> {
  auto lock = lock_ledger(lock_path(l.dir), mode, *l.ops);
  if (!lock) return unexpected(lock.error());
  JournalIndex& ix = index_for(l.dir);
  const std::lock_guard guard(ix.mu);
  auto journal = refresh(ix, l.dir, *l.ops);
  if (!journal) return unexpected(journal.error());
  return op(ix, *journal);
}

std::uint64_t last_slot(const JournalIndex& ix) { return ix.records.empty() ? 0 : ix.records.back().slot; }

// The last slot this process has read in the journal, without reading it again; 0 before any read.
std::uint64_t known_last_slot(const sfs::path& dir) {
  JournalIndex& ix = index_for(dir);
  const std::lock_guard guard(ix.mu);
  return ix.known ? last_slot(ix) : 0;
}

Result<std::vector<LedgerPost>, LedgerError> posts_of(const JournalIndex& ix, platform::FileOps& ops, int fd,
                                                      std::span<const std::uint32_t> entries) {
  std::vector<LedgerPost> posts;
  posts.reserve(entries.size());
  for (const auto id : entries) {
    const auto& e = ix.instructions[id];
    const auto& r = ix.records[e.record];
    LedgerPost p{ix.pos(id), ix.posters[r.poster], {}, as_block_time(r.block_time)};
    if (auto read = read_at(ops, fd, e.data_at, e.data_len, p.data); !read) return unexpected(read.error());
    posts.push_back(std::move(p));
  }
  return posts;
}

// The instructions naming `tag`, in position order.
std::span<const std::uint32_t> entries_at(const JournalIndex& ix, const Address& tag) {
  const auto it = ix.tags.find(tag);
  if (it == ix.tags.end()) return {};
  return it->second;
}

// ---- the page rule ----

struct Extent {
  std::size_t kept = 0;
  bool more = false;
};

// How many of `n` posts in position order a page keeps: it never splits a slot, always keeps the
// first transaction, and stops at the first new slot once it holds `limit` transactions.
// `same_signature(j, k)` is asked only of two posts of one slot.
template <class Slot, class SameSignature>
Extent page_extent(std::size_t n, Slot slot, SameSignature same_signature, std::uint64_t limit) {
  std::uint64_t transactions = n > 0 ? 1 : 0;
  for (std::size_t k = 1; k < n; ++k) {
    const bool new_slot = slot(k - 1) != slot(k);
    if (new_slot && transactions >= limit) return {k, true};
    if (new_slot || !same_signature(k - 1, k)) ++transactions;
  }
  return {n, false};
}

TagPage make_page(std::vector<LedgerPost> posts, Extent extent, const std::optional<Pos>& cursor) {
  TagPage page;
  posts.resize(extent.kept);
  if (extent.more) {
    Pos after{posts.back().pos.slot, {}, 0xFFFF};
    after.signature.fill(0xFF);
    page.cursor = after;
  } else {
    page.cursor = posts.empty() ? cursor : std::optional<Pos>(posts.back().pos);
  }
  page.posts = std::move(posts);
  page.more = extent.more;
  return page;
}

// ---- appending ----

// Appends one record where the whole records end, first cutting back an incomplete final record
// that an interrupted append left. Answers the journal's device and inode.
Result<struct stat, LedgerError> append_record(platform::FileOps& ops, const std::filesystem::path& path,
                                               std::uint64_t end, BytesView record) {
  const int raw = ops.open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (raw < 0) return unexpected(LedgerError::io("opening the ledger", errno));
  platform::UniqueFd fd(ops, raw);
  struct stat st {};
  if (ops.fstat(fd.get(), &st) != 0) return unexpected(LedgerError::io("appending to the ledger", errno));
  if (static_cast<std::uint64_t>(st.st_size) > end && ::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) {
    return unexpected(LedgerError::io("appending to the ledger", errno));
  }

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
    // Cut back at once while the lock is still held, rather than leave the next post to do it.
    if (fd) (void)::ftruncate(fd.get(), static_cast<off_t>(end));
    else if (const int again = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY); again >= 0) {
      (void)::ftruncate(again, static_cast<off_t>(end));
      ::close(again);
    }
    return unexpected(*failure);
  }
  return st;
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
  std::vector<RecordSpan> spans;
  auto whole = walk_journal(bytes, spans);
  if (!whole) return unexpected(whole.error());
  std::vector<JournalRecord> journal;
  journal.reserve(spans.size());
  for (const auto& s : spans) journal.push_back(to_record(s.body));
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
  return with_journal(l, platform::LockMode::Shared,
                      [&](JournalIndex& ix, platform::UniqueFd&) -> Result<std::uint64_t, LedgerError> {
                        auto now = clock_ms(*l.clock);
                        if (!now) return unexpected(now.error());
                        return std::max(last_slot(ix), clock_slot(l.genesis_ms, *now));
                      });
}

Result<std::optional<std::int64_t>, LedgerError> file_block_time(const FileLedger& l, std::uint64_t slot) {
  if (slot == 0) return std::optional<std::int64_t>{};
  auto now = clock_ms(*l.clock);
  if (!now) return unexpected(now.error());
  // Up to the clock slot, or up to a slot this process has already read in the journal, the time
  // follows from the slot alone; only above both is the journal read, when posts ran ahead of the
  // clock. A chat's first view asks this once a message.
  if (slot > clock_slot(l.genesis_ms, *now) && slot > known_last_slot(l.dir)) {
    auto current = file_current_slot(l);
    if (!current) return unexpected(current.error());
    if (slot > *current) return std::optional<std::int64_t>{};
  }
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

  return with_journal(l, platform::LockMode::Exclusive,
                      [&](JournalIndex& ix, platform::UniqueFd& journal) -> Result<PostReceipt, LedgerError> {
    journal.reset();
    auto now = clock_ms(*l.clock);
    if (!now) return unexpected(now.error());

    const std::uint64_t next = ix.records.empty() ? 1 : sat_add(ix.records.back().slot, 1);
    JournalRecord rec;
    rec.slot = std::max(next, clock_slot(l.genesis_ms, *now));
    rec.signature = file_signature(rec.slot);
    rec.poster = l.poster;
    rec.block_time = slot_block_time(l.genesis_ms, rec.slot);
    rec.instructions = instructions;
    auto encoded = encode_journal_record(rec);
    if (!encoded) return unexpected(encoded.error());
    if (encoded->size() >= kMaxJournal - ix.end) {
      return unexpected(LedgerError::io("appending to the ledger", IoKind::FileTooLarge));
    }

    auto appended = append_record(*l.ops, log_path(l.dir), ix.end, *encoded);
    if (!appended) return unexpected(appended.error());
    if (!ix.known || appended->st_dev != ix.dev || appended->st_ino != ix.ino) {
      // The journal was made by this post.
      ix.forget();
      ix.dev = appended->st_dev;
      ix.ino = appended->st_ino;
    }
    ix.add(ix.end, BytesView(*encoded).subspan(4));
    ix.end += encoded->size();
    ix.known = true;
    return PostReceipt{rec.signature, rec.slot};
  });
}

TagPage cut_tag_page(std::vector<LedgerPost> posts, const std::optional<Pos>& cursor, std::uint64_t limit) {
  const Extent extent = page_extent(
      posts.size(), [&](std::size_t k) { return posts[k].pos.slot; },
      [&](std::size_t j, std::size_t k) { return posts[j].pos.signature == posts[k].pos.signature; }, limit);
  return make_page(std::move(posts), extent, cursor);
}

Result<TagPage, LedgerError> file_list_posts_at_tag(const FileLedger& l, const Address& tag,
                                                    const std::optional<Pos>& cursor, std::uint64_t limit) {
  return with_journal(l, platform::LockMode::Shared,
                      [&](JournalIndex& ix, platform::UniqueFd& journal) -> Result<TagPage, LedgerError> {
    auto entries = entries_at(ix, tag);
    if (cursor) {
      const auto first = std::upper_bound(entries.begin(), entries.end(), *cursor,
                                          [&](const Pos& c, std::uint32_t id) { return c < ix.pos(id); });
      entries = entries.subspan(static_cast<std::size_t>(first - entries.begin()));
    }
    const Extent extent = page_extent(
        entries.size(),
        [&](std::size_t k) { return ix.record_of(entries[k]).slot; },
        [&](std::size_t j, std::size_t k) { return ix.compare(ix.record_of(entries[j]), ix.record_of(entries[k])) == 0; },
        limit);
    auto posts = posts_of(ix, *l.ops, journal.get(), entries.first(extent.kept));
    if (!posts) return unexpected(posts.error());
    return make_page(std::move(*posts), extent, cursor);
  });
}

Result<FetchResult, LedgerError> file_fetch_transaction(const FileLedger& l, const Address& tag,
                                                        const Signature& signature) {
  return with_journal(l, platform::LockMode::Shared,
                      [&](JournalIndex& ix, platform::UniqueFd& journal) -> Result<FetchResult, LedgerError> {
    std::vector<std::uint32_t> matching;
    for (const auto id : entries_at(ix, tag)) {
      if (ix.signature(ix.record_of(id)) == signature) matching.push_back(id);
    }
    if (matching.empty()) return FetchResult::unknown();
    auto posts = posts_of(ix, *l.ops, journal.get(), matching);
    if (!posts) return unexpected(posts.error());
    return FetchResult::found(std::move(*posts));
  });
}

Result<std::vector<TagSignature>, LedgerError> file_list_signatures_at_tag(const FileLedger& l,
                                                                           const Address& tag,
                                                                           std::uint64_t limit) {
  return with_journal(l, platform::LockMode::Shared,
                      [&](JournalIndex& ix, platform::UniqueFd&) -> Result<std::vector<TagSignature>, LedgerError> {
    const auto entries = entries_at(ix, tag);
    std::vector<TagSignature> out;
    for (auto it = entries.rbegin(); it != entries.rend() && out.size() < limit; ++it) {
      const auto& r = ix.record_of(*it);
      const Signature signature = ix.signature(r);
      if (!out.empty() && out.back().signature == signature) continue;
      out.push_back(TagSignature{signature, r.slot});
    }
    return out;
  });
}

}  // namespace tessary::chain
