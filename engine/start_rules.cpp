// The start's choices that need no ledger: which key package is better, which devices speak for a
// wallet, and which retired conversations a new one replaces.
#include <utility>

#include "engine/start.hpp"

namespace tessary::engine {

// span is not_after minus not_before, or 0 when the range is reversed. For example, a span of
// 262800 (3 days, 1 hour) is ordinary, while 262801 is a reserve.
KeyPackagePreference key_package_preference(const mls::KeyPackage& kp) {
  const auto& life = kp.leaf_node.lifetime;
  const std::uint64_t span = life.not_after > life.not_before ? life.not_after - life.not_before : 0;
  return {span < kOrdinaryLifetimeBelow, life.not_before};
}

bool preferred(const KeyPackagePreference& candidate, const KeyPackagePreference& current) {
  // Ordinary outranks reserve; within a rank, only a strictly later not_before wins, so a tie
  // keeps current.
  if (candidate.ordinary != current.ordinary) return candidate.ordinary;
  return candidate.not_before > current.not_before;
}

std::vector<store::Bytes32> authorized_devices_at(const chain::IdentityRecord& record, std::uint64_t slot) {
  std::vector<store::Bytes32> out;
  for (const auto& d : record.devices) {
    // A revoked_slot of 0 means never revoked. For example, with active_slot 10 and revoked_slot
    // 100, slots 10 to 99 count and slot 100 does not.
    if (d.active_slot <= slot && (d.revoked_slot == 0 || slot < d.revoked_slot)) out.push_back(d.key);
  }
  return out;
}

std::vector<std::pair<Bytes, std::uint64_t>> replaced_conversations(const std::vector<store::ConvRec>& conversations,
                                                                    const store::Bytes32& peer,
                                                                    const store::Bytes32& device) {
  std::vector<std::pair<Bytes, std::uint64_t>> out;
  // Walks the records from the back so that later-appended conversations come first, stopping at
  // kReplacesKept (8). Ids that are empty or longer than 32 bytes are skipped.
  for (auto it = conversations.rbegin(); it != conversations.rend() && out.size() < kReplacesKept; ++it) {
    if (it->peer == peer && it->retired && !it->closed_by_peer && !it->id.empty() && it->id.size() <= 32 &&
        it->peer_device == device) {
      out.emplace_back(it->id, it->epoch.number);
    }
  }
  return out;
}

}  // namespace tessary::engine
