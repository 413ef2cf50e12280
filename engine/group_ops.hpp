#pragma once
// The read side's boundary with the MLS layer: processing one protocol message of a conversation,
// the epoch's tag and wire key, merging this device's own commit at its landing time, and the
// identity and membership checks the epoch reader applies.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "chain/identity.hpp"
#include "core/error.hpp"
#include "mls/group.hpp"

namespace tessary::engine {

// The two wallets a conversation admits: this profile's and the peer's.
struct WalletPair {
  ByteArray<32> own{};
  ByteArray<32> peer{};
};

// A member credential's identity: the 32-byte wallet followed by the 32-byte device key.
using CredentialIdentity = ByteArray<64>;

struct EpochKeys {
  ByteArray<32> tag{};
  ByteArray<32> wire{};
  bool operator==(const EpochKeys&) const = default;
};

// What merging this device's own commit came to. `invalid` holds the key-package lifetime error when
// the commit was judged invalid at its landing time (and has been cleared).
struct OwnMerge {
  std::optional<core::CoreError> invalid;
  bool merged() const noexcept { return !invalid.has_value(); }
};

inline ByteArray<32> identity_wallet(const CredentialIdentity& id) {
  ByteArray<32> w{};
  std::copy_n(id.begin(), 32, w.begin());
  return w;
}
inline ByteArray<32> identity_device(const CredentialIdentity& id) {
  ByteArray<32> d{};
  std::copy_n(id.begin() + 32, 32, d.begin());
  return d;
}

// Suite and membership checks first: a group of another suite or one this device has left never
// reaches the MLS layer. Key packages that an Add carries are judged at `validation_time`.
Result<mls::ProcessedMessage, core::CoreError> process_group_message(mls::Group& group, BytesView message,
                                                                     std::uint64_t validation_time);

Result<EpochKeys, core::CoreError> derive_epoch_keys(const mls::Group& group);
Result<ByteArray<32>, core::CoreError> export_epoch_secret(const mls::Group& group, std::string_view label);

Result<OwnMerge, core::CoreError> merge_own_commit(mls::Group& group, std::uint64_t landing_time);

std::optional<CredentialIdentity> credential_identity(const mls::Credential& credential);
bool member_key_matches(const ByteArray<32>& device_key, const mls::Member& member);
using chain::device_active_at;
bool peer_leaves_verified(const mls::Group& group, const ByteArray<32>& peer,
                          const std::optional<chain::IdentityRecord>& record, std::uint64_t slot);

std::vector<std::pair<std::uint32_t, Bytes>> member_signature_keys(const mls::Group& group);
std::vector<std::pair<std::uint32_t, ByteArray<32>>> member_wallets(const mls::Group& group);
std::vector<std::uint32_t> removed_leaves(std::span<const mls::CommitProposal> proposals);
std::vector<CredentialIdentity> added_identities(const mls::StagedCommit& staged);

// Exactly one MLS message, nothing after it, of the public or private wire format.
bool one_protocol_message(BytesView bytes);

// The member at a leaf, none for a blank or missing leaf.
std::optional<mls::Member> member_at(const mls::Group& group, std::uint32_t leaf);

}  // namespace tessary::engine
