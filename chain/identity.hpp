#pragma once
// Identity records: which device keys speak for a wallet, from which slot to which slot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/ledger.hpp"

namespace tessary::chain {

inline constexpr std::size_t kMaxDevices = 16;

enum class IdentityKind : std::uint8_t { Person, Bot };

struct DeviceEntry {
  Address key{};
  std::uint64_t added_slot = 0;
  std::uint64_t active_slot = 0;
  std::uint64_t revoked_slot = 0;  // 0: never revoked
  std::uint8_t flags = 0;
  bool operator==(const DeviceEntry&) const = default;
};

struct IdentityRecord {
  Address wallet{};
  IdentityKind kind = IdentityKind::Person;
  std::vector<DeviceEntry> devices;  // in the order they were added
  bool operator==(const IdentityRecord&) const = default;
};

// The one rule by which a device joins a record; refusals are ChangeRefused.
Result<IdentityRecord, IdentityError> add_device_rule(const std::optional<IdentityRecord>& existing,
                                                      const Address& wallet, const Address& device_key,
                                                      std::uint64_t slot);

// True when an entry has exactly that key, is active at or before the slot and is not revoked at it.
bool device_active_at(const IdentityRecord& record, const Address& device_key, std::uint64_t slot);

// Compact JSON, keys in field order.
std::string encode_identity_record(const IdentityRecord& r);
std::string encode_device_entry(const DeviceEntry& e);
std::string encode_identity_kind(IdentityKind k);

// Readers take the object or the positional array form, skip unknown keys and refuse missing or
// repeated fields; a failure is Malformed with the reader's own words.
Result<IdentityRecord, IdentityError> decode_identity_record(std::string_view json);
Result<DeviceEntry, IdentityError> decode_device_entry(std::string_view json);
Result<std::vector<DeviceEntry>, IdentityError> decode_device_list(std::string_view json);
Result<IdentityKind, IdentityError> decode_identity_kind(std::string_view json);

// The chain identity source's read; defined with the chain client.
Result<std::optional<IdentityRecord>, IdentityError> chain_read_identity_record(ChainClient& c,
                                                                              const Address& wallet);

}  // namespace tessary::chain
