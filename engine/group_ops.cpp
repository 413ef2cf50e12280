/*
 * Wraps the MLS group calls the read side makes and the identity checks it applies to members.
 * Processing and key derivation reject a group of another cipher suite, and processing and export
 * reject an inactive group, before calling into MLS; each MLS failure becomes a core library error
 * with the library's text. This device's own commit is checked at its landing time, and a
 * key-package lifetime failure clears the pending commit and comes back as a value. The membership
 * helpers walk group.leaves(), whose blank slots are empty.
 */
#include "engine/group_ops.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "core/labels.hpp"
#include "core/mls_settings.hpp"
#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "mls/suite.hpp"

namespace tessary::engine {

namespace {

core::CoreError library(mls::MlsError e) { return core::CoreError::library(std::string(mls::mls_error_text(e))); }

bool product_suite(const mls::Group& group) {
  return group.cipher_suite() == mls::kSuiteXWingAes256Sha384Ed25519;
}

}  // namespace

Result<mls::ProcessedMessage, core::CoreError> process_group_message(mls::Group& group, BytesView message,
                                                                     std::uint64_t validation_time) {
  if (!product_suite(group)) return unexpected(core::CoreError::cipher_suite(group.cipher_suite()));
  if (!group.active()) return unexpected(library(mls::MlsError::Inactive));
  auto processed = group.process(message, validation_time);
  if (!processed) return unexpected(library(processed.error()));
  return std::move(*processed);
}

Result<ByteArray<32>, core::CoreError> export_epoch_secret(const mls::Group& group, std::string_view label) {
  if (!group.active()) return unexpected(library(mls::MlsError::Inactive));
  // Asks for 32 bytes with an empty context; the size is still checked so a shorter result is an
  // error, not a read past its end.
  auto secret = group.export_secret(label, {}, 32);
  if (!secret) return unexpected(library(secret.error()));
  if (secret->size() != 32) {
    return unexpected(core::CoreError::library("exporter gave " + std::to_string(secret->size()) + " bytes"));
  }
  ByteArray<32> out{};
  std::copy_n(secret->data(), 32, out.begin());
  return out;
}

Result<EpochKeys, core::CoreError> derive_epoch_keys(const mls::Group& group) {
  if (!product_suite(group)) return unexpected(core::CoreError::cipher_suite(group.cipher_suite()));
  auto tag = export_epoch_secret(group, core::kLabelTag);
  if (!tag) return unexpected(tag.error());
  auto wire = export_epoch_secret(group, core::kLabelWire);
  if (!wire) return unexpected(wire.error());
  return EpochKeys{*tag, *wire};
}

Result<OwnMerge, core::CoreError> merge_own_commit(mls::Group& group, std::uint64_t landing_time) {
  auto checked = core::check_pending_commit(group, landing_time);
  if (!checked) {
    // Only a lifetime failure becomes an OwnMerge; other check failures pass up unchanged.
    if (checked.error().kind != core::CoreError::Kind::KeyPackageLifetime) return unexpected(checked.error());
    if (group.pending_commit()) {
      auto cleared = group.clear_pending_commit();
      if (!cleared) return unexpected(library(cleared.error()));
    }
    // Success carrying the lifetime error, after any pending commit is cleared so it cannot be
    // merged later.
    return OwnMerge{checked.error()};
  }
  auto merged = group.merge_pending_commit();
  if (!merged) return unexpected(library(merged.error()));
  return OwnMerge{};
}

std::optional<CredentialIdentity> credential_identity(const mls::Credential& credential) {
  // Only a basic credential of exactly 64 bytes, wallet then device key, gives an identity.
  if (credential.credential_type != mls::CredentialType::Basic || credential.identity.size() != 64) {
    return std::nullopt;
  }
  CredentialIdentity id{};
  std::copy_n(credential.identity.begin(), 64, id.begin());
  return id;
}

bool member_key_matches(const ByteArray<32>& device_key, const mls::Member& member) {
  // The length test comes first, so a key of another length fails and std::equal never reads past
  // a short one.
  return member.signature_key.size() == 32 && std::equal(device_key.begin(), device_key.end(), member.signature_key.begin());
}

bool peer_leaves_verified(const mls::Group& group, const ByteArray<32>& peer,
                          const std::optional<chain::IdentityRecord>& record, std::uint64_t slot) {
  const auto own = group.own_leaf();
  for (const auto& leaf : group.leaves()) {
    // Blank leaves and this device's own leaf are skipped; one failing peer leaf fails the group,
    // and a group with no other member passes.
    if (!leaf || leaf->index == own) continue;
    const auto id = credential_identity(leaf->credential);
    if (!id || identity_wallet(*id) != peer) return false;
    const auto device = identity_device(*id);
    // A missing record fails any peer leaf, as does a device inactive at the slot or a signature
    // key unlike the credential's device key.
    if (!member_key_matches(device, *leaf) || !record || !device_active_at(*record, device, slot)) return false;
  }
  return true;
}

std::vector<std::pair<std::uint32_t, Bytes>> member_signature_keys(const mls::Group& group) {
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  for (const auto& leaf : group.leaves()) {
    if (leaf) out.emplace_back(leaf->index, leaf->signature_key);
  }
  return out;
}

std::vector<std::pair<std::uint32_t, ByteArray<32>>> member_wallets(const mls::Group& group) {
  std::vector<std::pair<std::uint32_t, ByteArray<32>>> out;
  for (const auto& leaf : group.leaves()) {
    if (!leaf) continue;
    const auto id = credential_identity(leaf->credential);
    // A leaf without a readable identity still gets a value-initialized wallet, so every non-blank
    // leaf appears once.
    out.emplace_back(leaf->index, id ? identity_wallet(*id) : ByteArray<32>{});
  }
  return out;
}

std::vector<std::uint32_t> removed_leaves(std::span<const mls::CommitProposal> proposals) {
  std::vector<std::uint32_t> out;
  for (const auto& p : proposals) {
    if (const auto* remove = std::get_if<mls::Remove>(&p.proposal)) out.push_back(remove->removed);
  }
  return out;
}

std::vector<CredentialIdentity> added_identities(const mls::StagedCommit& staged) {
  std::vector<CredentialIdentity> out;
  for (const auto& p : staged.proposals()) {
    const auto* add = std::get_if<mls::Add>(&p.proposal);
    if (add == nullptr) continue;
    if (auto id = credential_identity(add->key_package.leaf_node.credential)) out.push_back(*id);
  }
  return out;
}

bool one_protocol_message(BytesView bytes) {
  mls::Reader r(bytes);
  mls::MlsMessage message;
  mls::tls_read(r, message);
  // A parse error or any trailing byte rejects the input, so two concatenated messages never pass
  // as one.
  if (!r.ok() || !r.at_end()) return false;
  const auto format = message.wire_format();
  return format == mls::WireFormat::PublicMessage || format == mls::WireFormat::PrivateMessage;
}

std::optional<mls::Member> member_at(const mls::Group& group, std::uint32_t leaf) {
  auto leaves = group.leaves();
  if (leaf >= leaves.size()) return std::nullopt;
  return std::move(leaves[leaf]);
}

}  // namespace tessary::engine
