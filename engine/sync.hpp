#pragma once
// The sync driver: this device's posts, key-package upkeep, the inbox, then every active
// conversation through its epochs. A conversation that fails returns to its last save and becomes a
// fault; the others go on.
#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "store/records.hpp"

namespace tessary::engine {

inline constexpr int kEpochPassesPerSync = 64;
inline constexpr std::uint64_t kOrdinaryRenewAge = 86400;
inline constexpr std::uint64_t kReserveRenewLeft = 259200;
inline constexpr std::uint64_t kPackageKeptAfterExpiry = 86400;

// The summary's requests and counters as they stood at the last save, so that a failed
// conversation takes them back no further than the reload takes the records.
struct SummaryAtSave {
  std::vector<Bytes> requests;
  std::uint64_t received = 0;
  std::uint64_t epochs = 0;
  std::uint64_t resent = 0;
  std::uint64_t waiting = 0;

  static SummaryAtSave of(const SyncSummary& s);
  // Puts back requests and counters; posted and the faults stay.
  void restore(SyncSummary& s) const;
};

Result<SyncSummary, EngineError> sync_profile(Engine& engine);

// Adds to the summary as it goes; `at_save` follows every save it makes.
Status<EngineError> sync_conversation(Engine& engine, BytesView id, SyncSummary& summary,
                                      SummaryAtSave* at_save = nullptr);

std::vector<Bytes> active_conversation_ids(const store::Records& records);

Status<EngineError> finish_previous_epoch(Engine& engine, BytesView id, SyncSummary& summary);

std::uint64_t epoch_read_floor(const store::ConvRec& conversation);

// What the upkeep publishes at `now`; only packages whose private half is still held count.
struct UpkeepNeeds {
  bool ordinary = false;
  bool reserve = false;
};
UpkeepNeeds key_package_needs(const std::vector<store::PackageRec>& held, std::uint64_t now);

}  // namespace tessary::engine
