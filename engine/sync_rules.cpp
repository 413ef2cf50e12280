// The sync driver's decisions that need no ledger: package upkeep, which conversations it walks, and
// how far back a conversation's previous epoch is read.
#include <algorithm>
#include <limits>
#include <variant>

#include "engine/lookup.hpp"
#include "engine/sync.hpp"

namespace tessary::engine {

// Snapshots only these five counters; restore writes them back and leaves every other SyncSummary
// field, faults among them, untouched.
SummaryAtSave SummaryAtSave::of(const SyncSummary& s) {
  return {s.requests, s.received, s.epochs, s.resent, s.waiting};
}

void SummaryAtSave::restore(SyncSummary& s) const {
  s.requests = requests;
  s.received = received;
  s.epochs = epochs;
  s.resent = resent;
  s.waiting = waiting;
}

// Gives two flags: whether the newest ordinary package has reached kOrdinaryRenewAge, and whether
// the longest-lived reserve package has at most kReserveRenewLeft seconds left, which also holds
// with no reserve. Example: now 10000 and one ordinary package with not_before 5000 give newest
// 8600 and age 1400.
UpkeepNeeds key_package_needs(const std::vector<store::PackageRec>& held, std::uint64_t now) {
  std::optional<std::uint64_t> newest;
  std::optional<std::uint64_t> left;
  for (const auto& p : held) {
    if (!p.reserve) {
      newest = std::max(newest.value_or(0), saturating_add(p.not_before, 3600));
    } else {
      left = std::max(left.value_or(0), p.not_after > now ? p.not_after - now : 0);
    }
  }
  // No ordinary package counts as age now; a start still ahead counts as age 0.
  const std::uint64_t age = !newest ? now : (*newest > now ? 0 : now - *newest);
  return {age >= kOrdinaryRenewAge, !left || *left <= kReserveRenewLeft};
}

std::vector<Bytes> active_conversation_ids(const store::Records& records) {
  std::vector<Bytes> out;
  for (const auto& c : records.conversations) {
    if (c.state == store::ConvState::Active && !c.retired) out.push_back(c.id);
  }
  return out;
}

// Lowest of read_through and each non-Invalid candidate's slot: read_through 40 with candidates at
// slot 35 and at slot 20 (Invalid) gives 35.
std::uint64_t epoch_read_floor(const store::ConvRec& conversation) {
  std::uint64_t floor = conversation.epoch.read_through;
  for (const auto& c : conversation.candidates) {
    if (!std::holds_alternative<store::CandStatus::Invalid>(c.status.value)) floor = std::min(floor, c.pos.slot);
  }
  return floor;
}

}  // namespace tessary::engine
