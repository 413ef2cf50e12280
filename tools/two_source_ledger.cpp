/*
 * Fakes a ledger seen through two sources. Both View objects share one State, holding the slot
 * clock and the transaction list, and each reads its own ViewScript from it. A script can fail
 * chosen operations, lag by a delay in slots, hide or refuse signatures, rewrite data or block
 * times and cap page size, so the two sources can disagree about the same history. TwoSourceLedger
 * adds transactions straight into State and hands out the two views as handles.
 */
#include "tools/two_source_ledger.hpp"

#include <algorithm>

namespace tessary::tools {

using chain::Address;
using chain::FetchResult;
using chain::LedgerError;
using chain::LedgerPost;
using chain::PostInstruction;
using chain::PostReceipt;
using chain::Signature;
using chain::TagPage;
using chain::TagSignature;
using store::Pos;

// begin adds one per call, so this counts every call the view has taken.
std::uint64_t ViewScript::total_calls() const {
  std::uint64_t n = 0;
  for (auto c : calls) n += c;
  return n;
}

// n goes big-endian into the first eight bytes and `fill` into the rest, so n 1 starts with seven
// zero bytes and a 1; with the same fill, distinct n give distinct signatures.
Signature fake_signature(std::uint64_t n, std::uint8_t fill) {
  Signature s;
  s.fill(fill);
  for (int i = 0; i < 8; ++i) s[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return s;
}

struct TwoSourceLedger::State {
  std::uint64_t slot = 1;
  std::uint64_t next_signature = 1;
  std::int64_t block_time_base = 1'700'000'000;
  std::vector<FakeTransaction> txs;  // in the order they were added
  std::array<ViewScript, 2> views;

  // A transaction lands at `at` or, by default, one slot after the current one, and the clock
  // moves forward to it but never back: with slot 5, an add at 3 keeps slot 5, while a default add
  // lands at 6.
  PostReceipt add(std::vector<PostInstruction> instructions, std::optional<std::uint64_t> at,
                  std::optional<Signature> signature, const Address& signer) {
    const auto s = at ? *at : slot + 1;
    slot = std::max(slot, s);
    FakeTransaction tx{signature ? *signature : fake_signature(next_signature++, 0x5a), s, signer,
                       std::move(instructions)};
    txs.push_back(tx);
    return {tx.signature, tx.slot};
  }
};

namespace {

bool names(const PostInstruction& ins, const Address& tag) {
  return std::find(ins.tags.begin(), ins.tags.end(), tag) != ins.tags.end();
}

class View final : public chain::LedgerBackend {
 public:
  View(std::shared_ptr<TwoSourceLedger::State> state, int index) : state_(std::move(state)), index_(index) {}

  Result<std::uint64_t, LedgerError> current_slot() override {
    if (auto f = begin(LedgerOp::CurrentSlot)) return unexpected(*f);
    return now();
  }

  Result<std::optional<std::int64_t>, LedgerError> get_block_time(std::uint64_t slot) override {
    if (auto f = begin(LedgerOp::BlockTime)) return unexpected(*f);
    // A scripted time for the slot, even an empty one, wins over the computed one.
    if (auto it = script().block_times.find(slot); it != script().block_times.end()) return it->second;
    return block_time(slot);
  }

  Result<std::uint64_t, LedgerError> post_room() override {
    if (auto f = begin(LedgerOp::PostRoom)) return unexpected(*f);
    return script().post_room;
  }

  // A refused post never reaches State and takes no slot: it is refused for no instructions, for
  // an empty instruction, or for more total data than post_room.
  Result<PostReceipt, LedgerError> post(const std::vector<PostInstruction>& instructions) override {
    if (auto f = begin(LedgerOp::Post)) return unexpected(*f);
    if (instructions.empty()) return unexpected(LedgerError::invalid_request("a post needs an instruction"));
    std::uint64_t total = 0;
    for (const auto& ins : instructions) {
      if (ins.data.empty()) return unexpected(LedgerError::invalid_request("empty instruction data"));
      total += ins.data.size();
    }
    if (total > script().post_room) return unexpected(LedgerError::invalid_request("the post is too large"));
    return state_->add(instructions, std::nullopt, std::nullopt, Address{});
  }

  // Collects every served post that names the tag and lies past the cursor, and sorts them by
  // position. The page then fills by whole transactions and stops only at a slot boundary once the
  // limit is reached, so one slot can push a page past the limit. With limit 1 and slot 7 holding
  // two such transactions, both come back in one page.
  Result<TagPage, LedgerError> list_posts_at_tag(const Address& tag, const std::optional<Pos>& cursor,
                                                 std::uint64_t limit) override {
    if (auto f = begin(LedgerOp::ListPosts)) return unexpected(*f);
    if (script().page_limit) limit = std::min(limit, *script().page_limit);
    std::vector<LedgerPost> all;
    for (const auto& tx : state_->txs) {
      if (!served(tx)) continue;
      for (std::size_t i = 0; i < tx.instructions.size(); ++i) {
        if (!names(tx.instructions[i], tag)) continue;
        auto p = post_of(tx, static_cast<std::uint16_t>(i));
        if (!cursor || p.pos > *cursor) all.push_back(std::move(p));
      }
    }
    std::sort(all.begin(), all.end(), [](const LedgerPost& a, const LedgerPost& b) { return a.pos < b.pos; });
    TagPage page;
    std::uint64_t transactions = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool new_slot = i == 0 || all[i].pos.slot != all[i - 1].pos.slot;
      const bool new_tx = new_slot || all[i].pos.signature != all[i - 1].pos.signature;
      // A page never splits a slot.
      if (new_slot && i > 0 && transactions >= limit) {
        page.more = true;
        // The cursor is the last slot taken with every signature byte 0xff and index 0xffff, not
        // the position of the last post itself.
        Pos after{all[i - 1].pos.slot, {}, 0xffff};
        after.signature.fill(0xff);
        page.cursor = after;
        return page;
      }
      if (new_tx) ++transactions;
      page.posts.push_back(std::move(all[i]));
    }
    // Without more, the cursor is the last post returned, or the caller's cursor unchanged on an
    // empty page.
    page.cursor = page.posts.empty() ? cursor : std::optional<Pos>(page.posts.back().pos);
    return page;
  }

  // The checks go in order: hidden, refused, scripted pending, then the transaction itself. One
  // not yet served under the delay is pending, and one never added is unknown.
  Result<FetchResult, LedgerError> fetch_transaction(const Address& tag, const Signature& signature) override {
    if (auto f = begin(LedgerOp::Fetch)) return unexpected(*f);
    if (script().hidden.contains(signature)) return FetchResult::unknown();
    if (auto r = script().refused.find(signature); r != script().refused.end()) return unexpected(r->second);
    if (script().pending.contains(signature)) return FetchResult::pending();
    for (const auto& tx : state_->txs) {
      if (tx.signature != signature) continue;
      if (!served(tx)) return FetchResult::pending();
      std::vector<LedgerPost> posts;
      for (std::size_t i = 0; i < tx.instructions.size(); ++i) {
        if (names(tx.instructions[i], tag)) posts.push_back(post_of(tx, static_cast<std::uint16_t>(i)));
      }
      return FetchResult::found(std::move(posts));
    }
    return FetchResult::unknown();
  }

  Result<std::vector<TagSignature>, LedgerError> list_signatures_at_tag(const Address& tag,
                                                                        std::uint64_t limit) override {
    if (auto f = begin(LedgerOp::ListSignatures)) return unexpected(*f);
    std::vector<TagSignature> out;
    for (const auto& tx : state_->txs) {
      if (!served(tx)) continue;
      if (std::any_of(tx.instructions.begin(), tx.instructions.end(),
                      [&](const PostInstruction& ins) { return names(ins, tag); })) {
        out.push_back({tx.signature, tx.slot});
      }
    }
    // Newest first by slot, then by signature descending, so the limit keeps the newest.
    std::sort(out.begin(), out.end(), [](const TagSignature& a, const TagSignature& b) {
      return a.slot != b.slot ? a.slot > b.slot : a.signature > b.signature;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  // Only counts the call; a scripted failure for Reset is discarded.
  void reset_rpc_round() override { begin(LedgerOp::Reset); }

 private:
  ViewScript& script() { return state_->views[index_]; }

  std::optional<LedgerError> begin(LedgerOp op) {
    ++script().calls[static_cast<std::size_t>(op)];
    if (auto it = script().failures.find(op); it != script().failures.end()) return it->second;
    return std::nullopt;
  }

  // A scripted slot pins this view's clock, letting it lag behind or run ahead of the shared one.
  std::uint64_t now() { return script().slot ? *script().slot : state_->slot; }

  // Block time is base plus slot, for slots 1 through now: base 1,700,000,000 at slot 10 gives
  // 1,700,000,010, and slot 0 or a future slot has none.
  std::optional<std::int64_t> block_time(std::uint64_t slot) {
    if (slot == 0 || slot > now()) return std::nullopt;
    return state_->block_time_base + static_cast<std::int64_t>(slot);
  }

  // A view with no delay set serves nothing; with delay 2 and now 10, a transaction shows only if
  // its slot is 8 or earlier.
  bool served(const FakeTransaction& tx) {
    const auto& s = script();
    if (!s.delay || s.hidden.contains(tx.signature)) return false;
    return tx.slot + *s.delay <= now();
  }

  // Scripted data for the signature and index replaces the real bytes, and a scripted block time
  // for the slot replaces the computed one.
  LedgerPost post_of(const FakeTransaction& tx, std::uint16_t index) {
    LedgerPost p{{tx.slot, tx.signature, index}, tx.signer, tx.instructions[index].data, {}};
    if (auto it = script().data.find({tx.signature, index}); it != script().data.end()) p.data = it->second;
    auto bt = script().block_times.find(tx.slot);
    p.block_time = bt != script().block_times.end() ? bt->second : block_time(tx.slot);
    return p;
  }

  std::shared_ptr<TwoSourceLedger::State> state_;
  int index_;
};

}  // namespace

TwoSourceLedger::TwoSourceLedger()
    : state_(std::make_shared<State>()),
      one_(std::shared_ptr<chain::LedgerBackend>(std::make_shared<View>(state_, 0))),
      two_(std::shared_ptr<chain::LedgerBackend>(std::make_shared<View>(state_, 1))) {}

void TwoSourceLedger::set_block_time_base(std::int64_t base) { state_->block_time_base = base; }

chain::LedgerHandle TwoSourceLedger::one() const { return one_; }
chain::LedgerHandle TwoSourceLedger::two() const { return two_; }
// `which` 1 picks the first view's script, and any other value the second.
ViewScript& TwoSourceLedger::view(int which) { return state_->views[which == 1 ? 0 : 1]; }
std::uint64_t TwoSourceLedger::slot() const { return state_->slot; }
void TwoSourceLedger::set_slot(std::uint64_t slot) { state_->slot = slot; }
const std::vector<FakeTransaction>& TwoSourceLedger::transactions() const { return state_->txs; }

PostReceipt TwoSourceLedger::add(std::vector<PostInstruction> instructions, std::optional<std::uint64_t> slot,
                                 std::optional<Signature> signature, Address signer) {
  return state_->add(std::move(instructions), slot, signature, signer);
}

PostReceipt TwoSourceLedger::add_post(const Address& tag, Bytes data, std::optional<std::uint64_t> slot,
                                      std::optional<Signature> signature) {
  return add({PostInstruction{{tag}, std::move(data)}}, slot, signature);
}

}  // namespace tessary::tools
