#pragma once
// Starting a conversation with a wallet: reuse a sound one, or find the peer's best key package on
// the ledger and create a two-member group with that device, its Add commit queued.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "chain/identity.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "mls/messages.hpp"
#include "store/records.hpp"

namespace tessary::engine {

// Lifetimes up to 3 days and 1 hour are ordinary packages; longer ones are reserves.
inline constexpr std::uint64_t kOrdinaryLifetimeBelow = 262801;
inline constexpr std::uint64_t kKeyPackageScanWindow = 7786800;
inline constexpr std::uint64_t kKeyPackageFirstListing = 256;
inline constexpr int kKeyPackageScanPages = 4;
inline constexpr std::size_t kReplacesKept = 8;
// The size of a knock: a smaller post cannot carry the invitation notice.
inline constexpr std::uint64_t kKnockPostRoom = 1328;

struct PeerConversation {
  Bytes id;
  bool verified = false;
  bool usable = false;
  bool stuck = false;
};

struct KeyPackagePreference {
  bool ordinary = false;
  std::uint64_t not_before = 0;
};
KeyPackagePreference key_package_preference(const mls::KeyPackage& kp);
// Ordinary before reserve, then the later not_before; a tie keeps the earlier choice.
bool preferred(const KeyPackagePreference& candidate, const KeyPackagePreference& current);

struct KeyPackageChoice {
  mls::KeyPackage key_package;
  Bytes body;  // the post data after its format byte
  KeyPackagePreference preference;
  store::Bytes32 device{};
};

// A key package posted as an MLS message, passing the MLS layer's validation at `now`.
std::optional<mls::KeyPackage> read_key_package_post(BytesView bytes, std::uint64_t now);

// Whether the post holds a valid package of that device of the peer; a better one replaces the choice.
bool check_peer_identity(const store::Bytes32& peer, const store::Bytes32& device, std::uint64_t now,
                         BytesView data, std::optional<KeyPackageChoice>& choice);

std::vector<store::Bytes32> authorized_devices_at(const chain::IdentityRecord& record, std::uint64_t slot);

// Newest first: the retired conversations with that peer device that a new one announces as closed.
std::vector<std::pair<Bytes, std::uint64_t>> replaced_conversations(const std::vector<store::ConvRec>& conversations,
                                                                    const store::Bytes32& peer,
                                                                    const store::Bytes32& device);

// A new group holding this device with an Add of `key_package` pending and queued; the conversation
// is appended with the Welcome waiting in pending_invite. Nothing is saved here.
Result<Bytes, EngineError> create_conversation_group(Engine& engine, const store::Bytes32& peer,
                                                     const mls::KeyPackage& key_package,
                                                     std::vector<std::pair<store::Bytes32, Bytes>> invitees,
                                                     std::uint64_t now);

// The id of the conversation to write in with that wallet.
Result<Bytes, EngineError> start_conversation(Engine& engine, const store::Bytes32& peer);

}  // namespace tessary::engine
