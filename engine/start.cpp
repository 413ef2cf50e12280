/*
 * Starts a conversation with a peer wallet, either by reusing one of the peer's active
 * conversations or by building a new two-member group. start_conversation notes each active,
 * unretired conversation with the peer, and choose picks one to reuse. Failing that, create clears
 * the unusable ones, reads the peer's identity record and searches each authorized device's
 * key-package tag for the best package. It then builds the group, whose Add commit waits in the
 * outbox. Once the state is saved, the commit is posted and the conversation synced, and a failure
 * after the save that is not a store failure still returns the id.
 */
#include "engine/start.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "chain/services.hpp"
#include "core/device.hpp"
#include "core/labels.hpp"
#include "core/mls_settings.hpp"
#include "engine/deferred.hpp"
#include "engine/epochs.hpp"
#include "engine/group_ops.hpp"
#include "engine/inbox.hpp"
#include "engine/lookup.hpp"
#include "engine/reads.hpp"
#include "engine/requests.hpp"
#include "engine/rows.hpp"
#include "engine/sending.hpp"
#include "engine/sync.hpp"
#include "engine/updates.hpp"
#include "mls/key_package.hpp"

namespace tessary::engine {
namespace {

// Reads the current slot from both the ledger and the second source and returns the lower one, so
// any bound built on it is a slot both have reached. A failure from either source fails the call.
Result<std::uint64_t, EngineError> lower_current_slot(const Engine& engine) {
  auto one = chain::current_slot(engine.ledger());
  if (!one) return unexpected(EngineError(std::move(one.error())));
  auto two = chain::current_slot(engine.second_source());
  if (!two) return unexpected(EngineError(std::move(two.error())));
  return std::min(*one, *two);
}

// verified copies peer_verified and stuck comes from conversation_stuck. usable stays false for an
// undelivered or stuck conversation, and also when its group cannot be loaded.
PeerConversation note(const Engine& engine, const store::ConvRec& c) {
  PeerConversation p{c.id, c.peer_verified, false, conversation_stuck(c)};
  if (c.undelivered || p.stuck) return p;
  auto group = load_group(engine.storage(), c.id);
  // A conversation at epoch 0 whose first commit was cleared can never reach the peer.
  p.usable = group && (c.epoch.number != 0 || group->pending_commit().has_value());
  return p;
}

// Picks a conversation in three tiers: first a verified one that is usable, and failing that an
// unverified one that is usable. If there are none of either, the caller creates a new
// conversation.
std::optional<Bytes> choose(const std::vector<PeerConversation>& noted) {
  for (const auto& p : noted) {
    if (p.verified && p.usable) return p.id;
  }
  // If any conversation is verified but none of the verified ones is usable, nothing is reused;
  // for example, [unverified usable A, verified unusable B] yields nullopt, and a fresh
  // conversation is created instead of falling back to A.
  if (std::any_of(noted.begin(), noted.end(), [](const auto& p) { return p.verified; })) return std::nullopt;
  for (const auto& p : noted) {
    if (p.usable) return p.id;
  }
  return std::nullopt;
}

// The best valid package of one device: the newest listings first, then a deeper scan when no
// ordinary package turned up.
Result<std::optional<KeyPackageChoice>, EngineError> search_device(Engine& engine, OperationContext& context,
                                                                   const store::Bytes32& peer,
                                                                   const store::Bytes32& device, std::uint64_t now) {
  const store::Bytes32 tag = core::key_package_tag(device);
  std::optional<KeyPackageChoice> choice;
  // The first listing covers at most kKeyPackageFirstListing (256) entries at the device's tag,
  // and each entry is fetched separately.
  auto listed = inbox_transactions(context, tag, kKeyPackageFirstListing, kNoHorizon);
  if (!listed) return unexpected(std::move(listed.error()));
  for (const auto& entry : *listed) {
    // Once an ordinary package is held, no reserve can outrank it, so the remaining entries are
    // not fetched.
    if (choice && choice->preference.ordinary) break;
    auto fetched = fetch_tag_transaction(context, tag, entry.signature, kNoHorizon);
    if (!fetched) {
      // Anyone may post at a key-package tag; a transaction no source can read is passed over.
      if (condemned_transaction(context, tag, entry.signature, fetched.error())) continue;
      return unexpected(std::move(fetched.error()));
    }
    // Only a transaction that was found has posts to check; any other fetch result is skipped.
    if (fetched->kind != chain::FetchResult::Kind::Found) continue;
    // check_peer_identity replaces choice only when the package is better under preferred, so the
    // best package across all posts survives.
    for (const auto& post : fetched->posts) check_peer_identity(peer, device, now, post.data, choice);
  }
  // The deeper scan runs when only a reserve package was found, or no package at all.
  if (choice && choice->preference.ordinary) return choice;

  auto s2 = lower_current_slot(engine);
  if (!s2) return unexpected(std::move(s2.error()));
  // The scan starts kKeyPackageScanWindow slots before the lower current slot, clamped at 0. For
  // example, s2 = 10,000,000 starts the scan at slot 2,213,200, and s2 = 5,000,000 starts it at
  // slot 0.
  store::Pos cursor{*s2 >= kKeyPackageScanWindow ? *s2 - kKeyPackageScanWindow : 0, {}, 0};
  for (int page = 0; page < kKeyPackageScanPages; ++page) {
    auto listing = list_tag_posts(context, tag, cursor);
    if (!listing) return unexpected(std::move(listing.error()));
    bool any = false;
    for (const auto& post : listing->posts) {
      // Posts beyond the lower slot are ignored. any is set when a page held a valid package for
      // this device, even if that package did not replace the choice.
      if (post.pos.slot <= *s2) any = check_peer_identity(peer, device, now, post.data, choice) || any;
    }
    // The scan stops after at most kKeyPackageScanPages pages, or earlier on a page that found a
    // package, a listing complete through kNoHorizon, a missing cursor, or a cursor that does not
    // move forward. The last condition keeps the loop from repeating a page.
    if (any || listing->complete_through == kNoHorizon || !listing->cursor || !(*listing->cursor > cursor)) break;
    cursor = *listing->cursor;
  }
  return choice;
}

// Clears the way for a new conversation: what cannot reach the peer goes, a stuck one keeps its
// history. A failure here sets the conversation aside instead and never ends the start.
void clear_unusable(Engine& engine, const std::vector<PeerConversation>& noted) {
  for (const auto& p : noted) {
    if (p.usable) continue;
    // A stuck conversation loses only its group and keeps its records; any other unusable
    // conversation is deleted whole.
    auto r = p.stuck ? delete_retired_group(engine.storage(), engine.records(), p.id)
                     : delete_conversation(engine.storage(), engine.records(), p.id);
    if (!r) retire_conversation(engine.records(), p.id);
  }
}

Result<Bytes, EngineError> create(Engine& engine, OperationContext& context, const store::Bytes32& peer,
                                  const std::vector<PeerConversation>& noted, std::uint64_t now) {
  clear_unusable(engine, noted);
  // The post room is checked before any ledger reads, so a ledger whose posts cannot carry a knock
  // fails at once.
  if (context.post_room < kKnockPostRoom) {
    return unexpected(EngineError::refused("this ledger's posts are too small for a knock; enable v1 transactions"));
  }
  auto s = lower_current_slot(engine);
  if (!s) return unexpected(std::move(s.error()));
  // A read failure and a missing record fail differently: the first passes the ledger error
  // through, and the second is not_found.
  auto record = chain::read_identity_record(context.identities, peer);
  if (!record) return unexpected(EngineError(std::move(record.error())));
  if (!*record) return unexpected(EngineError::not_found("that address has no identity record"));

  std::optional<KeyPackageChoice> best;
  // Devices are the ones authorized at the lower current slot. A search error on any device aborts
  // the whole start, while a device with no valid package is simply skipped.
  for (const auto& device : authorized_devices_at(**record, *s)) {
    auto choice = search_device(engine, context, peer, device, now);
    if (!choice) return unexpected(std::move(choice.error()));
    if (!*choice) continue;
    // Across devices the best package is kept by preferred; on a tie the device listed first keeps
    // it.
    if (!best || preferred((*choice)->preference, best->preference)) {
      best = std::move(**choice);
      best->device = device;
    }
  }
  if (!best) return unexpected(EngineError::not_found("no valid key package from an authorized device of that address"));

  // The list of retired conversations with the chosen device is computed before the new group is
  // appended, and becomes the new conversation's replaces.
  auto replaces = replaced_conversations(engine.records().conversations, peer, best->device);
  std::vector<std::pair<store::Bytes32, Bytes>> invitees{{peer, best->body}};
  auto id = create_conversation_group(engine, peer, best->key_package, std::move(invitees), now);
  if (!id) return id;
  // create_conversation_group appended the conversation to the records, so it is looked up again
  // by id to set replaces and peer_device.
  auto* conv = find_conversation(engine.records(), *id);
  if (!conv) return unexpected(EngineError::not_found("conversation"));
  conv->replaces = std::move(replaces);
  conv->peer_device = best->device;
  return id;
}

}  // namespace

// Accepts only a message whose version is 1, decoded as the KeyPackage wire format, holding a
// package of version 1 that validates at now under the X-Wing suite; anything else gives nullopt.
std::optional<mls::KeyPackage> read_key_package_post(BytesView bytes, std::uint64_t now) {
  auto message = mls::decode_message(bytes, mls::WireFormat::KeyPackage);
  if (!message || message->version != 1) return std::nullopt;
  auto& kp = std::get<mls::KeyPackage>(message->body);
  if (kp.version != 1 || !mls::validate_key_package(kp, now, mls::kSuiteXWingAes256Sha384Ed25519)) return std::nullopt;
  return std::move(kp);
}

bool check_peer_identity(const store::Bytes32& peer, const store::Bytes32& device, std::uint64_t now,
                         BytesView data, std::optional<KeyPackageChoice>& choice) {
  // The post must start with the format byte 0x01; the bytes after it are the MLS message, and are
  // also what the choice keeps as body.
  if (data.empty() || data[0] != 0x01) return false;
  const auto body = data.subspan(1);
  auto kp = read_key_package_post(body, now);
  if (!kp || kp->cipher_suite != mls::kSuiteXWingAes256Sha384Ed25519) return false;
  // The expected credential identity is the peer's 32 bytes followed by the device's 32 bytes, so
  // the package must name both the wallet and that device. Its signature key must also equal the
  // device key.
  Bytes expected(peer.begin(), peer.end());
  append(expected, device);
  const auto identity = credential_identity(kp->leaf_node.credential);
  if (!identity || !std::ranges::equal(*identity, expected)) return false;
  if (!std::ranges::equal(kp->leaf_node.signature_key, device)) return false;
  if (!core::key_package_valid_at(kp->leaf_node.lifetime, now)) return false;
  const auto preference = key_package_preference(*kp);
  // A valid package returns true even when it is not better. search_device uses this to stop
  // scanning once any valid package has turned up.
  if (choice && !preferred(preference, choice->preference)) return true;
  choice = KeyPackageChoice{std::move(*kp), Bytes(body.begin(), body.end()), preference, device};
  return true;
}

// The group is created first, and the tag and wire secrets are exported from its epoch before the
// Add commit is made; the record's epoch, tag and wire come from that epoch. Both cipher-suite
// checks and the lifetime check must pass before commit_add is called.
Result<Bytes, EngineError> create_conversation_group(Engine& engine, const store::Bytes32& peer,
                                                     const mls::KeyPackage& key_package,
                                                     std::vector<std::pair<store::Bytes32, Bytes>> invitees,
                                                     std::uint64_t now) {
  auto made = make_context(engine);
  if (!made) return unexpected(std::move(made.error()));
  auto& context = *made;
  auto& records = engine.records();
  const auto& device = engine.device();
  const auto member = core::make_credential(records.wallet, device.public_key);
  const mls::MemberIdentity self{member.credential, device.private_key, core::leaf_capabilities()};
  auto group = mls::Group::create(context.storage, core::group_create_config(), self, now, context.rng);
  if (!group) return unexpected(EngineError::mls("creating a group"));
  if (group->cipher_suite() != mls::kSuiteXWingAes256Sha384Ed25519) return unexpected(EngineError(core::CoreError::cipher_suite(group->cipher_suite())));
  auto tag = export_epoch_secret(*group, core::kLabelTag);
  if (!tag) return unexpected(EngineError(std::move(tag.error())));
  auto wire = export_epoch_secret(*group, core::kLabelWire);
  if (!wire) return unexpected(EngineError(std::move(wire.error())));
  if (key_package.cipher_suite != mls::kSuiteXWingAes256Sha384Ed25519) {
    return unexpected(EngineError(core::CoreError::cipher_suite(key_package.cipher_suite)));
  }
  if (auto r = core::check_key_package_lifetime(key_package.leaf_node.lifetime, now); !r) {
    return unexpected(EngineError(std::move(r.error())));
  }
  // The commit adds only the single chosen package; a commit that yields no Welcome is treated as
  // a library fault.
  auto commit = group->commit_add({key_package}, now, context.rng);
  if (!commit) return unexpected(EngineError(core::CoreError::library(std::string(mls::mls_error_text(commit.error())))));
  if (!commit->welcome) {
    return unexpected(EngineError(core::CoreError::library("a commit with Adds produced no Welcome")));
  }

  store::ConvRec conv;
  conv.id = group->group_id();
  conv.peer = peer;
  conv.state = store::ConvState::Active;
  conv.peer_verified = true;
  conv.epoch.number = group->epoch();
  conv.epoch.tag = *tag;
  conv.epoch.wire = *wire;
  conv.last_update = now;
  // The Welcome and the invitees are kept until the invitation is sent, and answered stays false
  // until then.
  conv.pending_invite = store::InviteRec{std::move(*commit->welcome), std::move(invitees)};
  conv.answered = false;

  // The commit is queued before the conversation is appended, so a queuing failure leaves no
  // conversation record behind.
  if (auto r = queue_commit_post(context, records.outbox, conv, commit->commit, context.post_room); !r) {
    return unexpected(std::move(r.error()));
  }
  Bytes id = conv.id;
  records.conversations.push_back(std::move(conv));
  return id;
}

Result<Bytes, EngineError> start_conversation(Engine& engine, const store::Bytes32& peer) {
  reset_give_up_marks(engine);
  // Before the first save, every failure reloads the saved state, dropping in-memory changes; if
  // the reload itself fails, its error is returned instead.
  auto fail = [&](EngineError e) -> Result<Bytes, EngineError> {
    if (auto r = reload_state(engine); !r) return unexpected(std::move(r.error()));
    return unexpected(std::move(e));
  };

  auto now = now_seconds(engine.clock());
  if (!now) return fail(std::move(now.error()));
  auto made = make_context(engine);
  if (!made) return fail(std::move(made.error()));
  auto& context = *made;
  auto& records = engine.records();
  if (peer == records.wallet) return fail(EngineError::refused("a conversation needs another wallet"));

  for (auto& c : records.conversations) {
    // Each unretired conversation with this peer gets its peer_device filled in before noting,
    // since replaced_conversations later matches retired ones on that field.
    if (c.peer == peer && !c.retired && !c.peer_device) c.peer_device = find_peer_device(engine.storage(), c);
  }
  std::vector<PeerConversation> noted;
  for (const auto& c : records.conversations) {
    if (c.peer == peer && c.state == store::ConvState::Active && !c.retired) noted.push_back(note(engine, c));
  }

  Bytes id;
  // Reuse skips create entirely, so no unusable conversation is cleared and no key package is
  // searched.
  if (auto reused = choose(noted)) {
    id = std::move(*reused);
  } else {
    auto created = create(engine, context, peer, noted, *now);
    if (!created) return fail(std::move(created.error()));
    id = std::move(*created);
  }

  // Saving here persists the conversation and its queued commit before anything is posted.
  if (auto r = save_state(engine); !r) return fail(std::move(r.error()));
  // The conversation is saved and the next sync posts what waits, so only a store failure fails
  // the start from here; any other leaves the saved state and still answers the id.
  auto settle = [&](Status<EngineError> r) -> std::optional<Result<Bytes, EngineError>> {
    if (r) return std::nullopt;
    if (r.error().kind() == EngineError::Kind::Store) return fail(std::move(r.error()));
    if (auto back = reload_state(engine); !back) return unexpected(std::move(back.error()));
    return id;
  };
  auto posted = confirm_posts_or_fail(engine);
  // A posting failure is turned into a Status so that settle treats it like a sync failure.
  if (auto done = settle(posted ? Status<EngineError>{} : unexpected(std::move(posted.error())))) return std::move(*done);
  SyncSummary scratch;
  // The sync's summary is a scratch copy; only its faults are read below.
  if (auto done = settle(sync_conversation(engine, id, scratch))) return std::move(*done);
  // A failure of this save returns without reloading the state.
  if (auto r = save_state(engine); !r) return unexpected(std::move(r.error()));
  // An invitation refused when its commit landed is told at once, not left to a summary nobody
  // reads; the conversation stays saved, marked undelivered, and the next start replaces it.
  for (auto& fault : scratch.faults) {
    if (fault.conversation == id && is_invitation_refused_at_landing(fault.error)) {
      return unexpected(std::move(fault.error));
    }
  }
  return id;
}

}  // namespace tessary::engine
