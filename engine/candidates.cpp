#include "engine/candidates.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "core/frame.hpp"
#include "core/mls_settings.hpp"
#include "core/ordering.hpp"
#include "core/pointer.hpp"
#include "engine/blobs.hpp"
#include "engine/lookup.hpp"
#include "engine/reads.hpp"
#include "engine/rows.hpp"
#include "engine/sealing.hpp"

namespace tessary::engine {

namespace {

using store::CandStatus;

CandStatus invalid() { return CandStatus{CandStatus::Invalid{}}; }

// The unknown list already shows the conversation stuck: three sightings spanning the give-up window.
bool shows_stuck(const std::vector<std::uint64_t>& unknown) {
  if (unknown.size() < 3) return false;
  const auto span = unknown.back() >= unknown.front() ? unknown.back() - unknown.front() : 0;
  return span > kStuckSpan;
}

// A chunk the ledger does not know is noted once per slot, and only once its landing window has
// passed, so that a conversation is found stuck only behind a commit whose pieces never came.
std::vector<std::uint64_t> note_unknown(std::vector<std::uint64_t> unknown, std::uint64_t slot,
                                        std::uint64_t current) {
  if (current >= saturating_add(slot, core::kLandingWindow) && !shows_stuck(unknown) &&
      (unknown.empty() || unknown.back() < current)) {
    unknown.push_back(current);
  }
  return unknown;
}

bool revoked_by(const chain::IdentityRecord& record, const ByteArray<32>& device, std::uint64_t slot) {
  if (device_active_at(record, device, slot)) return false;
  return std::any_of(record.devices.begin(), record.devices.end(), [&](const chain::DeviceEntry& e) {
    return e.key == device && e.revoked_slot != 0 && e.revoked_slot <= slot;
  });
}

// Bytes posted twice can land on both sides of a package's end. A copy at an earlier slot that is
// Own, or unresolved with the same bytes, keeps the pending commit for itself: the earliest copy in
// time wins. An Own candidate always carries the commit that is pending, so it needs no digest.
bool earlier_copy_may_win(const store::ConvRec& conversation, std::uint64_t slot, const Bytes32& digest) {
  return std::any_of(conversation.candidates.begin(), conversation.candidates.end(), [&](const store::CandRec& c) {
    if (c.pos.slot >= slot) return false;
    if (std::holds_alternative<CandStatus::Own>(c.status.value)) return true;
    const auto* unresolved = std::get_if<CandStatus::Unresolved>(&c.status.value);
    return unresolved != nullptr && post_digest(unresolved->data) == digest;
  });
}

// This device's own post: it counts only while the commit it carries is still pending, and only
// when the key packages it adds were valid when it landed.
Result<CandStatus, EngineError> judge_own(OperationContext& ctx, mls::Group& group,
                                          const store::ConvRec& conversation, std::uint64_t slot, BytesView data,
                                          const Bytes32& digest, std::optional<core::CoreError>* cleared) {
  if (!group.pending_commit()) return invalid();
  auto time = block_time_of_slot(ctx, slot);
  if (!time) return unexpected(time.error());
  if (!*time) return unresolved_candidate(data);
  auto checked = core::check_pending_commit(group, **time);
  if (checked) return CandStatus{CandStatus::Own{}};
  if (checked.error().kind != core::CoreError::Kind::KeyPackageLifetime) return unexpected(EngineError(checked.error()));
  if (earlier_copy_may_win(conversation, slot, digest)) return invalid();
  if (!group.clear_pending_commit()) return unexpected(EngineError::mls("clearing an invalid own commit"));
  if (cleared != nullptr) *cleared = std::move(checked.error());
  return invalid();
}

// The committer's own device must speak for its wallet at the commit's slot: without this a device
// its owner revoked would stay in the conversation renewing its keys. An unverified conversation
// refuses only a device that its record shows revoked.
Result<bool, EngineError> committer_device_allowed(OperationContext& ctx, const store::ConvRec& conversation,
                                                   const CredentialIdentity& committer, std::uint64_t slot) {
  auto record = read_identity_cached(ctx, identity_wallet(committer));
  if (!record) return unexpected(record.error());
  const auto device = identity_device(committer);
  if (conversation.peer_verified) return *record && device_active_at(**record, device, slot);
  return !*record || !revoked_by(**record, device, slot);
}

}  // namespace

CandStatus unresolved_candidate(BytesView data) {
  return CandStatus{CandStatus::Unresolved{Bytes(data.begin(), data.end()), {}}};
}

Result<CandStatus, EngineError> handle_commit_candidate(OperationContext& ctx, mls::Group& group,
                                                        const store::ConvRec& conversation, const WalletPair& wallets,
                                                        std::uint64_t slot, BytesView data,
                                                        std::vector<std::uint64_t> unknown, std::uint64_t current,
                                                        std::optional<core::CoreError>* cleared) {
  auto frame = core::open_sealed_frame(conversation.epoch.wire, core::SealDomain::Wire, conversation.epoch.tag, data);
  if (!frame) return invalid();

  const auto digest = post_digest(data);
  const bool own = std::any_of(conversation.own_posts.begin(), conversation.own_posts.end(),
                               [&](const auto& p) { return p.second == digest; });
  if (own) return judge_own(ctx, group, conversation, slot, data, digest, cleared);

  Bytes commit;
  if (frame->frame_class.byte == core::FrameClass::kCommit) {
    commit = std::move(frame->body);
  } else if (frame->frame_class.byte == core::FrameClass::kPointer) {
    auto pointer = core::decode_blob_pointer(frame->body);
    if (!pointer) return invalid();
    // Announced sizes are judged before anything is fetched.
    if (pointer->chunks > kCommitBlobChunks || pointer->length > kCommitBlobLength) return invalid();
    std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
    auto blob = read_pointed_blob(ctx, *pointer, slot, kCommitBlobLength, kCommitBlobChunks, budget);
    if (!blob) return unexpected(blob.error());
    if (auto* complete = std::get_if<BlobRead::Complete>(&blob->value)) {
      commit = std::move(complete->bytes);
    } else if (auto* waiting = std::get_if<BlobRead::Waiting>(&blob->value)) {
      auto u = waiting->kind == chain::FetchResult::Kind::Pending ? std::vector<std::uint64_t>{}
                                                                  : note_unknown(std::move(unknown), slot, current);
      return CandStatus{CandStatus::Unresolved{Bytes(data.begin(), data.end()), std::move(u)}};
    } else {
      return invalid();
    }
  } else {
    return invalid();
  }

  if (!one_protocol_message(commit)) return invalid();
  auto time = block_time_of_slot(ctx, slot);
  if (!time) return unexpected(time.error());
  if (!*time) return unresolved_candidate(data);

  auto processed = process_group_message(group, commit, **time);
  if (!processed) return invalid();
  if (!member_at(group, processed->sender)) return invalid();
  const auto committer = credential_identity(processed->credential);
  if (!committer) return invalid();
  const auto committer_wallet = identity_wallet(*committer);
  if (committer_wallet != wallets.own && committer_wallet != wallets.peer) return invalid();
  const auto* staged = std::get_if<mls::StagedCommit>(&processed->content);
  if (staged == nullptr) return invalid();
  if (!commit_acceptable(*staged, *committer, wallets, member_wallets(group))) return invalid();

  auto allowed = committer_device_allowed(ctx, conversation, *committer, slot);
  if (!allowed) return unexpected(allowed.error());
  if (!*allowed) return invalid();
  for (const auto& added : added_identities(*staged)) {
    auto record = read_identity_cached(ctx, identity_wallet(added));
    if (!record) return unexpected(record.error());
    if (!*record || !device_active_at(**record, identity_device(added), slot)) return invalid();
  }

  return CandStatus{CandStatus::Valid{committer_wallet, staged->to_text(), removed_leaves(staged->proposals())}};
}

bool commit_acceptable(const mls::StagedCommit& staged, const CredentialIdentity& committer,
                       const WalletPair& wallets, const std::vector<std::pair<std::uint32_t, ByteArray<32>>>& members) {
  if (const auto* leaf = staged.path_leaf()) {
    const auto id = credential_identity(leaf->credential);
    if (!id || *id != committer) return false;
    if (leaf->signature_key.size() != 32 ||
        !std::equal(leaf->signature_key.begin(), leaf->signature_key.end(), committer.begin() + 32)) {
      return false;
    }
  }
  const auto removed = removed_leaves(staged.proposals());
  unsigned own = 0;
  unsigned peer = 0;
  const auto count = [&](const ByteArray<32>& wallet) {
    if (wallet == wallets.own) {
      ++own;
    } else if (wallet == wallets.peer) {
      ++peer;
    } else {
      return false;
    }
    return true;
  };
  for (const auto& [leaf, wallet] : members) {
    if (std::find(removed.begin(), removed.end(), leaf) != removed.end()) continue;
    if (!count(wallet)) return false;
  }
  for (const auto& p : staged.proposals()) {
    if (std::holds_alternative<mls::Remove>(p.proposal)) continue;
    const auto* add = std::get_if<mls::Add>(&p.proposal);
    if (add == nullptr) return false;
    const auto& leaf = add->key_package.leaf_node;
    const auto id = credential_identity(leaf.credential);
    if (!id) return false;
    if (leaf.signature_key.size() != 32 || !std::equal(leaf.signature_key.begin(), leaf.signature_key.end(), id->begin() + 32)) {
      return false;
    }
    if (!count(identity_wallet(*id))) return false;
  }
  return own < 2 && peer < 2;
}

}  // namespace tessary::engine
