/*
 * Turns one knock into a stored request conversation. join_invitation opens the knock, checks the
 * chunk budget, reads the pointed blob, decodes the invitation, joins the MLS group from its
 * Welcome into the library storage, checks who the members are, reads the peer's identity record
 * and exports the epoch keys. Every ending goes through one Outcome: unreadable invitations have
 * their bundle remembered, ones not served yet wait in inbox_pending, and failures are counted
 * into inbox_retry. A storage snapshot is taken before the join, and each failure after it
 * restores that snapshot before reporting, so only an accepted invitation leaves the joined group
 * in storage.
 */
#include "engine/join.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "chain/services.hpp"
#include "core/labels.hpp"
#include "core/mls_settings.hpp"
#include "engine/blobs.hpp"
#include "engine/group_ops.hpp"
#include "engine/knocks.hpp"
#include "engine/lookup.hpp"
#include "engine/payload.hpp"
#include "engine/updates.hpp"
#include "mls/suite.hpp"

namespace tessary::engine {
namespace {

// Saturates at the top, so a try count never wraps back to zero.
std::uint32_t plus_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

EngineError given_up() { return EngineError::refused("an invitation could not be read after its tries and was given up"); }

bool is_store(const EngineError& e) { return e.kind() == EngineError::Kind::Store; }

// Only ledger or identity errors of the Unavailable kind. Such failures leave the try count where
// it was in failed().
bool unavailable(const EngineError& e) {
  if (const auto* l = e.ledger()) return l->kind == chain::LedgerErrorKind::Unavailable;
  if (const auto* i = e.identity()) return i->kind == chain::IdentityErrorKind::Unavailable;
  return false;
}

// What joining decided about one invitation, so each ending is written once.
class Outcome {
 public:
  // Holds references to the engine, post and summary, so it must not outlive the call that made
  // it.
  Outcome(Engine& engine, const chain::LedgerPost& post, std::uint32_t attempts, std::uint64_t s,
          SyncSummary& summary)
      : engine_(engine), post_(post), attempts_(attempts), s_(s), summary_(summary) {}

  // Never readable: its bundle is remembered so the knock is passed over from now on.
  Result<bool, EngineError> unreadable(const store::Bytes32& hash) {
    // open_bundle checks seen_bundles, so this pointer opens to nothing from now on.
    remember_bundle(engine_.records(), hash);
    return true;
  }

  Result<bool, EngineError> not_yet(const store::Bytes32& hash) {
    // A try counts only once s reaches kKnockAgeCounted slots past the knock. For a knock at slot
    // 1000, s = 1700 does not count (1700 < 1750), while s = 1750 does.
    const std::uint32_t counted =
        s_ >= saturating_add(post_.pos.slot, kKnockAgeCounted) ? plus_one(attempts_) : attempts_;
    // At kInvitationTries the bundle is remembered and a given_up fault is added. Otherwise the
    // knock waits in inbox_pending with its count and s.
    if (counted >= kInvitationTries) {
      remember_bundle(engine_.records(), hash);
      summary_.faults.push_back({given_up(), std::nullopt});
      return true;
    }
    engine_.records().inbox_pending.push_back({post_.pos, counted, s_});
    return true;
  }

  Result<bool, EngineError> failed(EngineError e) {
    // Store errors alone leave the call. Every other error is recorded as a fault and, below the
    // try limit, queued for retry.
    if (is_store(e)) return unexpected(std::move(e));
    // For example, with attempts = 2, a decode error makes the count 3 and the invitation is given
    // up; an Unavailable error keeps it at 2 and it is retried.
    const std::uint32_t counted = unavailable(e) ? attempts_ : plus_one(attempts_);
    summary_.faults.push_back({std::move(e), std::nullopt});
    if (counted >= kInvitationTries) {
      summary_.faults.push_back({given_up(), std::nullopt});
      return true;
    }
    engine_.records().inbox_retry.emplace_back(post_.pos, counted);
    return true;
  }

 private:
  Engine& engine_;
  const chain::LedgerPost& post_;
  std::uint32_t attempts_;
  std::uint64_t s_;
  SyncSummary& summary_;
};

struct Membership {
  bool accepted = false;
  store::Bytes32 peer{};
};

// Exactly this device and one device of one other wallet, in a group not already stored.
Membership check_membership(const mls::Group& group, const store::Records& records) {
  // Stays true only when every present leaf carries a credential identity. A leaf without one
  // rejects the group, but the scan still collects the rest.
  bool all = true;
  std::vector<store::Bytes32> wallets;
  std::vector<std::pair<mls::LeafIndex, store::Bytes32>> members;
  for (const auto& leaf : group.leaves()) {
    if (!leaf) continue;
    const auto identity = credential_identity(leaf->credential);
    if (!identity) {
      all = false;
      continue;
    }
    const auto wallet = to_array<32>(BytesView(*identity).first(32));
    members.emplace_back(leaf->index, wallet);
    if (std::find(wallets.begin(), wallets.end(), wallet) == wallets.end()) wallets.push_back(wallet);
  }
  // Others keep their order of first appearance, and the peer is the first of them. With no other
  // wallet, the default result is returned: not accepted, with a zero peer.
  const auto others = other_wallets(wallets, records.wallet);
  if (others.empty()) return {};
  Membership m{false, others.front()};
  std::uint64_t peer_leaves = 0;
  bool extra_own = false;
  for (const auto& [index, wallet] : members) {
    if (wallet == m.peer) ++peer_leaves;
    if (wallet == records.wallet && index != group.own_leaf()) extra_own = true;
  }
  // For leaves {this device, one peer device}, there are 2 wallets, 1 other and peer_leaves = 1,
  // so the group is accepted if its id is not stored yet. A second peer device makes peer_leaves =
  // 2, and a second own device sets extra_own; either rejects the group.
  m.accepted = all && !conversation_exists(records, group.group_id()) && others.size() == 1 &&
               wallets.size() == 2 && peer_leaves == 1 && !extra_own;
  return m;
}

}  // namespace

std::vector<store::Bytes32> other_wallets(const std::vector<store::Bytes32>& wallets, const store::Bytes32& own) {
  // Keeps the given order and any duplicates of wallets other than own.
  std::vector<store::Bytes32> out;
  for (const auto& w : wallets) {
    if (w != own) out.push_back(w);
  }
  return out;
}

bool conversation_exists(const store::Records& records, BytesView id) {
  // Matches the id bytewise against conversations in any state.
  return std::any_of(records.conversations.begin(), records.conversations.end(),
                     [&](const store::ConvRec& c) { return std::ranges::equal(c.id, id); });
}

Result<mls::Group, core::CoreError> join_from_welcome(store::LibraryStorage& storage, BytesView welcome,
                                                      const mls::RatchetTree& tree, BytesView device_private) {
  auto message = mls::decode_message(welcome, mls::WireFormat::Welcome);
  if (!message) return unexpected(core::CoreError::library(std::string(mls::mls_error_text(message.error()))));
  // The suite is checked twice: the one the Welcome declares before joining, and the joined
  // group's own after it. A group in any other suite is never returned.
  const auto suite = std::get<mls::Welcome>(message->body).cipher_suite;
  if (suite != mls::kSuiteXWingAes256Sha384Ed25519) return unexpected(core::CoreError::cipher_suite(suite));
  auto group = mls::Group::join(storage, core::group_create_config(), welcome, tree, device_private);
  if (!group) return unexpected(core::CoreError::library(std::string(mls::mls_error_text(group.error()))));
  if (group->cipher_suite() != mls::kSuiteXWingAes256Sha384Ed25519) {
    return unexpected(core::CoreError::cipher_suite(group->cipher_suite()));
  }
  return std::move(*group);
}

// Exports two epoch secrets under distinct labels. The identity record only passes through.
Result<JoinedKeys, core::CoreError> joined_epoch_keys(const mls::Group& group,
                                                      std::optional<chain::IdentityRecord> record) {
  if (group.cipher_suite() != mls::kSuiteXWingAes256Sha384Ed25519) return unexpected(core::CoreError::cipher_suite(group.cipher_suite()));
  auto tag = export_epoch_secret(group, core::kLabelTag);
  if (!tag) return unexpected(tag.error());
  auto wire = export_epoch_secret(group, core::kLabelWire);
  if (!wire) return unexpected(wire.error());
  return JoinedKeys{std::move(record), *tag, *wire};
}

Result<bool, EngineError> join_invitation(OperationContext& context, Engine& engine, const chain::LedgerPost& post,
                                          std::uint32_t attempts, std::uint64_t now, std::uint64_t s,
                                          std::uint64_t& budget, SyncSummary& summary) {
  Outcome end(engine, post, attempts, s, summary);
  auto& records = engine.records();

  auto opened = open_bundle(context, records, post.data);
  if (!opened) return end.failed(std::move(opened.error()));
  // Not a knock for this profile, or already seen: handled, and nothing is recorded.
  if (!*opened) return true;
  const auto& pointer = (*opened)->pointer;
  const auto hash = (*opened)->bundle_hash;
  // Checked before any blob read, so a false return spends nothing.
  if (budget < pointer.chunks) return false;

  // The budget is passed on by reference. A Rejected blob is never readable, while a Waiting one
  // may still be served later.
  auto read = read_pointed_blob(context, pointer, post.pos.slot, kInvitationBlobLength, kInvitationBlobChunks, budget);
  if (!read) return end.failed(std::move(read.error()));
  if (std::holds_alternative<BlobRead::Rejected>(read->value)) return end.unreadable(hash);
  if (std::holds_alternative<BlobRead::Waiting>(read->value)) return end.not_yet(hash);

  const auto payload = decode_invitation_payload(std::get<BlobRead::Complete>(read->value).bytes);
  // An invitation whose start slot is later than the knock's own slot is treated as unreadable.
  if (!payload || payload->start_slot > post.pos.slot) return end.unreadable(hash);
  // The Welcome and tree are decoded before storage is touched, so these endings need no restore.
  if (!mls::decode_message(payload->welcome, mls::WireFormat::Welcome)) return end.unreadable(hash);
  const auto tree = mls::decode<mls::RatchetTree>(payload->ratchet_tree);
  if (!tree) return end.unreadable(hash);

  auto& storage = context.storage;
  auto snapshot = store::snapshot_library_storage(storage);
  if (!snapshot) return end.failed(EngineError(std::move(snapshot.error())));
  // Every ending that does not add the conversation puts the storage back as it was.
  auto undo = [&]() -> Status<EngineError> {
    auto r = store::restore_library_storage(storage, std::move(*snapshot));
    if (!r) return unexpected(EngineError(std::move(r.error())));
    return {};
  };

  auto group = join_from_welcome(storage, payload->welcome, *tree, engine.device().private_key.view());
  if (!group) {
    // If the restore itself fails, that error is reported through failed() instead of marking the
    // invitation unreadable.
    if (auto r = undo(); !r) return end.failed(std::move(r.error()));
    return end.unreadable(hash);
  }

  const auto membership = check_membership(*group, records);
  if (!membership.accepted) {
    if (auto r = undo(); !r) return end.failed(std::move(r.error()));
    return end.unreadable(hash);
  }
  const auto& peer = membership.peer;

  // An identity read that fails is a retryable failure, not an unreadable invitation: the bundle
  // stays unremembered, so the knock can be opened again.
  auto record = chain::read_identity_record(context.identities, peer);
  if (!record) {
    if (auto r = undo(); !r) return end.failed(std::move(r.error()));
    return end.failed(EngineError(std::move(record.error())));
  }
  auto keys = joined_epoch_keys(*group, std::move(*record));
  if (!keys) {
    if (auto r = undo(); !r) return end.failed(std::move(r.error()));
    return end.failed(EngineError(std::move(keys.error())));
  }
  // The peer's leaves are checked against the record as it stood at the knock's slot.
  const bool verified = peer_leaves_verified(*group, peer, keys->record, post.pos.slot);

  store::ConvRec conv;
  conv.id = group->group_id();
  conv.peer = peer;
  conv.state = store::ConvState::Request;
  conv.peer_verified = verified;
  conv.epoch.number = group->epoch();
  conv.epoch.tag = keys->tag;
  conv.epoch.wire = keys->wire;
  conv.epoch.start_slot = payload->start_slot;
  conv.epoch.previous_committer = peer;
  conv.last_update = now;
  conv.needs_update = true;
  conv.answered = true;
  conv.peer_device = find_peer_device(storage, conv);

  // A verified request from the device of an active conversation offers to renew that one.
  if (verified && conv.peer_device) {
    // Each active, unretired conversation with the same peer and the same peer device is marked as
    // renewed by the new id at this slot, clearing any earlier decline. heard_from_peer in
    // messages.cpp clears that mark again.
    for (auto& other : records.conversations) {
      if (other.peer != peer || other.state != store::ConvState::Active || other.retired) continue;
      if (find_peer_device(storage, other) != conv.peer_device) continue;
      other.renewed_by = std::pair{conv.id, post.pos.slot};
      other.renewal_declined = false;
    }
  }

  // Here no undo runs: the joined group stays in storage, and the bundle is remembered so the
  // knock is not joined twice.
  summary.requests.push_back(conv.id);
  remember_bundle(records, hash);
  records.conversations.push_back(std::move(conv));
  return true;
}

}  // namespace tessary::engine
