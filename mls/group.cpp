/*
 * Keeps one member's view of an MLS group: the current epoch's tree, keys and secrets, a list of
 * earlier epochs for late application messages, proposals received this epoch, and at most one
 * commit of its own waiting to be merged. Each change to the full state is made on a copy of
 * GroupState, which is swapped in and then written to a key-value store under two keys. One key
 * holds the bulk state and the other holds the message ratchets, so sending or reading application
 * data rewrites only the smaller ratchet blob. Own commits are built by build_commit and held as
 * pending until merge_pending_commit. Received commits are checked by next_epoch inside process
 * and returned as a StagedCommit, which merge_staged_commit derives again and installs.
 * enter_epoch is the only code that moves the current epoch into the past list.
 */
#include "mls/group.hpp"

#include <algorithm>
#include <bit>
#include <set>

#include "base/hex.hpp"
#include "mls/framing.hpp"
#include "mls/key_package.hpp"
#include "mls/key_schedule.hpp"
#include "mls/welcome.hpp"

namespace tessary::mls {

namespace detail {

// Everything of the current epoch.
struct EpochState {
  GroupContext ctx;
  Tree tree;
  // Private HPKE keys by node index; read_keys keeps the last entry when a node index appears
  // twice.
  PrivateKeys keys;
  // Interim transcript hash, chained from the confirmed transcript hash and this epoch's
  // confirmation tag; the next commit's confirmed transcript hash starts from it.
  Bytes interim;
  // Feeds derive_epoch_secrets for the following epoch, together with that commit's commit secret.
  SecretBytes init_secret;
  SecretBytes sender_data_secret;
  SecretBytes exporter_secret;
  SecretBytes membership_key;
  Bytes epoch_authenticator;
  // Set by epoch_from_secrets and by decoding; write_epoch with ratchets and encode_ratchets
  // dereference it without a check, so it must be engaged whenever the state is saved.
  std::optional<SecretTree> ratchets;
};

// What reading late messages of an earlier epoch needs.
struct PastEpoch {
  GroupContext ctx;
  // Snapshot of the epoch's occupied leaves, so a late sender can be matched to a credential and
  // signature key after the tree has moved on.
  std::vector<Member> members;
  SecretBytes sender_data_secret;
  // Taken over from the epoch's live ratchets when the epoch enters the past list; each late
  // message read from that epoch keeps advancing it.
  std::optional<SecretTree> ratchets;
};

struct CachedProposal {
  // ref_hash of the encoded AuthenticatedContent under the proposal-reference label; a received
  // commit names the proposal by this value.
  Bytes ref;
  // Keeps the original proposer as sender, which apply_proposals checks for updates.
  CommitProposal proposal;
};

struct PendingState {
  // Proposals of the pending commit, each recorded with this member as sender.
  std::vector<CommitProposal> proposals;
  bool has_path = false;
  // Encoded MlsMessage holding the commit as a PrivateMessage, ready to send.
  Bytes commit;
  // Encoded Welcome; set only when the commit adds members.
  std::optional<Bytes> welcome;
  std::optional<EpochState> next;  // none when the commit removes this member
};

struct GroupState {
  // Points at the suite descriptor returned by require_suite; set before any other use of the
  // state.
  const CipherSuite* suite = nullptr;
  GroupConfig config;
  SecretBytes signature_private_key;
  SigningKey signer;  // made from signature_private_key once; empty when that is not a seed
  // This member's leaf; left at 0 by create.
  LeafIndex own_leaf = 0;
  // Cleared by enter_epoch when a merged commit removes this member; sending, processing,
  // committing and exporting then fail with Inactive.
  bool active = true;
  EpochState cur;
  // Proposals received in the current epoch; enter_epoch clears them on every epoch change.
  std::vector<CachedProposal> proposals;
  // At most one own commit waiting to be merged or cleared; commit_pending refuses to build
  // another.
  std::optional<PendingState> pending;
  std::vector<PastEpoch> past;  // oldest first
};

}  // namespace detail

using detail::CachedProposal;
using detail::EpochState;
using detail::GroupState;
using detail::PastEpoch;
using detail::PendingState;

namespace {

// Leading byte of both the state blob and the ratchet blob; decode_state rejects any other value.
constexpr std::uint8_t kStateVersion = 1;
// Leading byte of a serialized StagedCommit; read_staged rejects any other value.
constexpr std::uint8_t kStagedVersion = 1;
// Length in bytes of the random group id drawn by create.
constexpr std::size_t kGroupIdSize = 16;
// GroupInfo extension type that carries the encoded ratchet tree; join reads it, and build_commit
// writes it when ratchet_tree_extension is set.
constexpr std::uint16_t kRatchetTreeExtension = 0x0002;
// A store key is a prefix followed by the raw group id bytes; the two prefixes keep one group's
// state blob and ratchet blob under separate keys.
constexpr std::string_view kStorePrefix = "mls/group/";

constexpr std::string_view kRatchetPrefix = "mls/group_ratchets/";

// Example: a 16-byte group id with the default prefix gives a 26-byte key, 10 prefix bytes
// followed by the 16 id bytes.
Bytes store_key(BytesView group_id, std::string_view prefix = kStorePrefix) {
  Bytes key;
  key.reserve(prefix.size() + group_id.size());
  append(key, prefix);
  append(key, group_id);
  return key;
}

// ---- storage encoding ----

void write_config(Writer& w, const GroupConfig& c) {
  // The blob carries no field tags, so read_config must read these fields in exactly this order;
  // changing the order breaks reading groups saved earlier.
  w.u16(c.cipher_suite);
  w.u8(static_cast<std::uint8_t>(c.wire_format_policy));
  w.u32(c.past_epochs);
  w.u32(c.ratchet.out_of_order_tolerance);
  w.u32(c.ratchet.maximum_forward_distance);
  w.u64(c.own_leaf_lifetime);
  w.u8(c.ratchet_tree_extension ? 1 : 0);
  w.u32(c.padding_block);
}

void read_config(Reader& r, GroupConfig& c) {
  c.cipher_suite = r.u16();
  // Values above 1 fail the reader before the cast, so the enum is never given an out-of-range
  // value.
  const auto policy = r.u8();
  if (policy > 1) r.fail(MlsError::InvalidValue);
  c.wire_format_policy = static_cast<WireFormatPolicy>(policy);
  c.past_epochs = r.u32();
  c.ratchet.out_of_order_tolerance = r.u32();
  c.ratchet.maximum_forward_distance = r.u32();
  c.own_leaf_lifetime = r.u64();
  c.ratchet_tree_extension = r.u8() != 0;
  c.padding_block = r.u32();
  // The same bound that create and join enforce on a new config.
  if (c.padding_block > kMaxPaddingBlock) r.fail(MlsError::InvalidValue);
}

void write_keys(Writer& w, const PrivateKeys& keys) {
  // A count prefix, then a node index, private key and public key for each entry.
  w.u32(static_cast<std::uint32_t>(keys.size()));
  for (const auto& [n, k] : keys) {
    w.u32(n);
    w.opaque(k.private_key);
    w.opaque(k.public_key);
  }
}

void read_keys(Reader& r, PrivateKeys& keys) {
  const auto n = r.u32();
  // Stops as soon as the reader has failed, so a corrupt count cannot drive a long loop.
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    const auto node = r.u32();
    NodeKey k;
    tls_read(r, k.private_key);
    k.public_key = r.opaque();
    keys.insert_or_assign(node, std::move(k));
  }
}

void write_tree(Writer& w, const Tree& t) { tls_write(w, t.to_wire()); }

void read_tree(Reader& r, Tree& t) {
  RatchetTree nodes;
  tls_read(r, nodes);
  if (!r.ok()) return;
  // A structural error from from_wire becomes the reader's error, so callers see a single failure
  // path.
  auto tree = Tree::from_wire(nodes);
  if (!tree) {
    r.fail(tree.error());
    return;
  }
  t = std::move(*tree);
}

// The live ratchets of the current and past epochs are stored apart from the rest, since every
// message moves them and nothing else.
void write_epoch(Writer& w, const EpochState& e, bool with_ratchets) {
  // Ratchets come last and only on request: the current epoch's ratchets live in the separate
  // ratchet blob, while a pending next epoch keeps its ratchets here.
  tls_write(w, e.ctx);
  write_tree(w, e.tree);
  write_keys(w, e.keys);
  w.opaque(e.interim);
  w.opaque(e.init_secret);
  w.opaque(e.sender_data_secret);
  w.opaque(e.exporter_secret);
  w.opaque(e.membership_key);
  w.opaque(e.epoch_authenticator);
  if (with_ratchets) e.ratchets->write(w);
}

void read_epoch(Reader& r, EpochState& e, const CipherSuite& s, const RatchetSettings& settings,
                bool with_ratchets) {
  tls_read(r, e.ctx);
  read_tree(r, e.tree);
  read_keys(r, e.keys);
  e.interim = r.opaque();
  tls_read(r, e.init_secret);
  tls_read(r, e.sender_data_secret);
  tls_read(r, e.exporter_secret);
  tls_read(r, e.membership_key);
  e.epoch_authenticator = r.opaque();
  // Leaves the ratchets alone when an earlier field failed or when the caller keeps them
  // elsewhere.
  if (!r.ok() || !with_ratchets) return;
  auto t = SecretTree::read(r, s, settings);
  if (!t) return r.fail(t.error());
  e.ratchets.emplace(std::move(*t));
}

void write_commit_proposals(Writer& w, const std::vector<CommitProposal>& v) {
  // Each entry is the proposal followed by the leaf index of its sender.
  w.u32(static_cast<std::uint32_t>(v.size()));
  for (const auto& p : v) {
    tls_write(w, p.proposal);
    w.u32(p.sender);
  }
}

void read_commit_proposals(Reader& r, std::vector<CommitProposal>& v) {
  const auto n = r.u32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    CommitProposal p;
    tls_read(r, p.proposal);
    p.sender = r.u32();
    v.push_back(std::move(p));
  }
}

// A seed of the wrong length leaves the signer empty, so signing fails as it would with the seed.
void keep_signer(GroupState& g) {
  auto key = signing_key(*g.suite, g.signature_private_key);
  g.signer = key ? std::move(*key) : SigningKey{};
}

// The layout is version, config, signing seed, own leaf, active flag, current epoch without
// ratchets, cached proposals, an optional pending commit, then past epochs without ratchets;
// decode_state reads the same sequence.
Bytes encode_state(const GroupState& g) {
  Writer w;
  w.u8(kStateVersion);
  write_config(w, g.config);
  w.opaque(g.signature_private_key);
  w.u32(g.own_leaf);
  w.u8(g.active ? 1 : 0);
  write_epoch(w, g.cur, false);
  w.u32(static_cast<std::uint32_t>(g.proposals.size()));
  for (const auto& p : g.proposals) {
    w.opaque(p.ref);
    // Each cached proposal reuses the list encoder as a one-element list, and decode_state checks
    // for exactly one element.
    write_commit_proposals(w, {p.proposal});
  }
  w.u8(g.pending ? 1 : 0);
  if (g.pending) {
    const auto& p = *g.pending;
    write_commit_proposals(w, p.proposals);
    w.u8(p.has_path ? 1 : 0);
    w.opaque(p.commit);
    tls_write(w, p.welcome);
    w.u8(p.next ? 1 : 0);
    // Messages never advance the pending next epoch, so its ratchets are stored with the state
    // rather than in the ratchet blob.
    if (p.next) write_epoch(w, *p.next, true);
  }
  w.u32(static_cast<std::uint32_t>(g.past.size()));
  for (const auto& p : g.past) {
    tls_write(w, p.ctx);
    w.u32(static_cast<std::uint32_t>(p.members.size()));
    for (const auto& m : p.members) {
      w.u32(m.index);
      tls_write(w, m.credential);
      w.opaque(m.signature_key);
    }
    // Past epochs store only what late application messages need; their ratchets go into the
    // ratchet blob.
    w.opaque(p.sender_data_secret);
  }
  return w.take();
}

Bytes encode_ratchets(const GroupState& g) {
  // Two members' ratchets fit at once; the buffer is written again after every message.
  Writer w(512);
  // Past-epoch ratchets are written in g.past order, so decode_state can pair them with past
  // epochs by position.
  w.u8(kStateVersion);
  g.cur.ratchets->write(w);
  w.u32(static_cast<std::uint32_t>(g.past.size()));
  for (const auto& p : g.past) p.ratchets->write(w);
  return w.take();
}

// Needs both blobs from the same save; a ratchet blob whose past-epoch count differs from the
// state's is rejected.
Result<GroupState, MlsError> decode_state(BytesView in, BytesView ratchets) {
  Reader r(in);
  if (r.u8() != kStateVersion) return unexpected(MlsError::UnsupportedVersion);
  GroupState g;
  read_config(r, g.config);
  // The suite is resolved before anything that depends on it, because reading the ratchet trees
  // needs it.
  if (!r.ok()) return unexpected(r.error());
  auto suite = require_suite(g.config.cipher_suite);
  if (!suite) return unexpected(suite.error());
  g.suite = *suite;
  const auto& s = **suite;
  tls_read(r, g.signature_private_key);
  // The signer is not stored; it is rebuilt from the seed just read.
  keep_signer(g);
  g.own_leaf = r.u32();
  g.active = r.u8() != 0;
  read_epoch(r, g.cur, s, g.config.ratchet, false);
  const auto n_props = r.u32();
  for (std::uint32_t i = 0; i < n_props && r.ok(); ++i) {
    CachedProposal c;
    c.ref = r.opaque();
    std::vector<CommitProposal> one;
    read_commit_proposals(r, one);
    // Any count other than one means the blob was not written by encode_state.
    if (one.size() != 1) r.fail(MlsError::InvalidValue);
    if (!r.ok()) break;
    c.proposal = std::move(one[0]);
    g.proposals.push_back(std::move(c));
  }
  // Any flag value other than 1 reads as no pending commit.
  if (r.u8() == 1) {
    PendingState p;
    read_commit_proposals(r, p.proposals);
    p.has_path = r.u8() != 0;
    p.commit = r.opaque();
    tls_read(r, p.welcome);
    if (r.u8() == 1) {
      p.next.emplace();
      read_epoch(r, *p.next, s, g.config.ratchet, true);
    }
    g.pending = std::move(p);
  }
  const auto n_past = r.u32();
  for (std::uint32_t i = 0; i < n_past && r.ok(); ++i) {
    PastEpoch p;
    tls_read(r, p.ctx);
    const auto n = r.u32();
    for (std::uint32_t j = 0; j < n && r.ok(); ++j) {
      Member m;
      m.index = r.u32();
      tls_read(r, m.credential);
      m.signature_key = r.opaque();
      p.members.push_back(std::move(m));
    }
    tls_read(r, p.sender_data_secret);
    g.past.push_back(std::move(p));
  }
  if (!r.ok()) return unexpected(r.error());
  // Leftover bytes are reported separately from read errors.
  if (!r.at_end()) return unexpected(MlsError::TrailingBytes);

  Reader rr(ratchets);
  if (rr.u8() != kStateVersion) return unexpected(MlsError::UnsupportedVersion);
  auto cur = SecretTree::read(rr, s, g.config.ratchet);
  if (!cur) return unexpected(cur.error());
  g.cur.ratchets.emplace(std::move(*cur));
  // The count must match the past epochs already read, since there is one ratchet tree for each.
  if (rr.u32() != g.past.size()) return unexpected(MlsError::InvalidValue);
  for (auto& p : g.past) {
    auto t = SecretTree::read(rr, s, g.config.ratchet);
    if (!t) return unexpected(t.error());
    p.ratchets.emplace(std::move(*t));
  }
  if (!rr.ok()) return unexpected(rr.error());
  if (!rr.at_end()) return unexpected(MlsError::TrailingBytes);
  return g;
}

// ---- tree helpers ----

// The node where the paths of two different leaves meet.
NodeIndex common_ancestor(LeafIndex a, LeafIndex b) {
  // k is the number of low bits in which the two leaf indices differ; the result is the middle
  // node of the block of 2^(k+1) node slots holding both leaves. Example: leaves 2 and 3 give k =
  // 1 and (1<<2)+2-1 = 5, the parent of nodes 4 and 6. For equal leaves k is 0 and the leaf's own
  // node comes back.
  const auto k = static_cast<std::uint32_t>(std::bit_width(a ^ b));
  return ((a >> k) << (k + 1)) + (1u << k) - 1;
}

bool covers(NodeIndex node, LeafIndex leaf) {
  // True when leaf lies under node, checked by rebuilding the node at that level above the leaf.
  // Example: node 5 has level 1; leaf 3 gives (1<<2)+2-1 = 5 and is covered, while leaf 1 gives 1
  // and is not.
  const auto k = level(node);
  return ((leaf >> k) << (k + 1)) + (1u << k) - 1 == node;
}

std::vector<Member> members_of(const Tree& tree) {
  std::vector<Member> out;
  // Only occupied leaves, in the order tree.members yields them.
  for (const auto i : tree.members()) {
    const auto* l = tree.leaf(i);
    out.push_back(Member{i, l->credential, l->signature_key});
  }
  return out;
}

Result<EpochState, MlsError> epoch_from_secrets(const CipherSuite& s, const GroupConfig& config, GroupContext ctx,
                                                Tree tree, PrivateKeys keys, EpochSecrets secrets,
                                                BytesView confirmation) {
  EpochState e;
  // The interim hash chains the confirmation tag onto the confirmed transcript hash, so it has to
  // be taken before ctx is moved.
  e.interim = interim_transcript_hash(s, ctx.confirmed_transcript_hash, confirmation);
  // The message ratchets are sized to the tree's leaf count, so this must run before tree is
  // moved.
  e.ratchets.emplace(s, secrets.encryption_secret, tree.leaf_count(), config.ratchet);
  e.ctx = std::move(ctx);
  e.tree = std::move(tree);
  e.keys = std::move(keys);
  e.init_secret = std::move(secrets.init_secret);
  e.sender_data_secret = std::move(secrets.sender_data_secret);
  e.exporter_secret = std::move(secrets.exporter_secret);
  e.membership_key = std::move(secrets.membership_key);
  e.epoch_authenticator = Bytes(secrets.epoch_authenticator.view().begin(), secrets.epoch_authenticator.view().end());
  return e;
}

struct Applied {
  std::vector<LeafIndex> joiners;
  bool path_required = false;
  bool removed_self = false;
};

// Applies a commit's proposals in the order RFC 9420 §12.3 fixes: updates, removes, adds.
Result<Applied, MlsError> apply_proposals(const CipherSuite& s, Tree& tree, const std::vector<CommitProposal>& props,
                                          LeafIndex committer, LeafIndex own, BytesView group_id,
                                          std::uint64_t validation_time) {
  Applied a;
  // A commit with no proposals must carry a path; any update or remove below also forces one,
  // while adds alone do not.
  a.path_required = props.empty();
  // Leaves already updated or removed, so that no leaf is changed twice by one commit.
  std::set<LeafIndex> touched;
  for (const auto& p : props) {
    const auto t = proposal_type(p.proposal);
    // If any proposal has another type, the whole commit is rejected before the tree is touched.
    if (t != ProposalType::Add && t != ProposalType::Update && t != ProposalType::Remove) {
      return unexpected(MlsError::Unsupported);
    }
  }
  for (const auto& p : props) {
    const auto* up = std::get_if<Update>(&p.proposal);
    if (!up) continue;
    // The committer changes its own leaf through the path, never through an update proposal.
    if (p.sender == committer || !tree.leaf(p.sender)) return unexpected(MlsError::BadSender);
    if (!touched.insert(p.sender).second) return unexpected(MlsError::InvalidValue);
    if (up->leaf_node.leaf_node_source != LeafNodeSource::Update) return unexpected(MlsError::InvalidValue);
    if (auto st = verify_leaf_node(s, up->leaf_node, group_id, p.sender); !st) return unexpected(st.error());
    tree.update_leaf(p.sender, up->leaf_node);
    a.path_required = true;
  }
  for (const auto& p : props) {
    const auto* rm = std::get_if<Remove>(&p.proposal);
    if (!rm) continue;
    // A commit cannot remove its own committer, and the removed leaf must be occupied.
    if (rm->removed == committer || !tree.leaf(rm->removed)) return unexpected(MlsError::InvalidValue);
    if (!touched.insert(rm->removed).second) return unexpected(MlsError::InvalidValue);
    // The caller uses this to stop before decrypting the path, which this member can no longer
    // read.
    if (rm->removed == own) a.removed_self = true;
    tree.remove_leaf(rm->removed);
    a.path_required = true;
  }
  for (const auto& p : props) {
    const auto* add = std::get_if<Add>(&p.proposal);
    if (!add) continue;
    // Each key package is checked against validation_time and the group's suite before its leaf is
    // placed.
    if (auto st = validate_key_package(add->key_package, validation_time, s.id); !st) return unexpected(st.error());
    // joiners lists the new leaves in the order the adds appear in props.
    a.joiners.push_back(tree.add_leaf(add->key_package.leaf_node));
  }
  return a;
}

// The next epoch a received commit leads to; none when it removes this member.
Result<std::optional<EpochState>, MlsError> next_epoch(const GroupState& g, const StagedCommit& sc,
                                                       const AuthenticatedContent& ac,
                                                       const std::vector<CommitProposal>& proposals,
                                                       std::uint64_t validation_time) {
  const auto& s = *g.suite;
  const auto& cur = g.cur;
  const auto& commit = std::get<Commit>(ac.content.content);
  const LeafIndex committer = sc.committer();
  // Tree, context and keys are all copies, so a rejected commit leaves the current epoch
  // unchanged.
  Tree tree = cur.tree;
  auto applied = apply_proposals(s, tree, proposals, committer, g.own_leaf, cur.ctx.group_id, validation_time);
  if (!applied) return unexpected(applied.error());
  // A commit whose proposals need a path but which carries none is invalid.
  if (applied->path_required && !commit.path) return unexpected(MlsError::InvalidValue);

  GroupContext ctx = cur.ctx;
  ctx.epoch += 1;
  PrivateKeys keys = cur.keys;
  // Keeps its initial Nh-byte value when the commit has no path or when this member is removed.
  SecretBytes commit_secret(s.nh);
  if (commit.path) {
    // The committer's new path nodes are merged before the tree hash is recomputed, since the hash
    // covers them.
    if (auto st = merge_received_path(s, tree, committer, *commit.path, ctx.group_id); !st) {
      return unexpected(st.error());
    }
    ctx.tree_hash = tree.tree_hash(s);
    if (!applied->removed_self) {
      // The path secrets are bound to the provisional context: new tree, old transcript.
      auto decrypted = decrypt_path(s, tree, committer, *commit.path, keys, encode(ctx), applied->joiners);
      if (!decrypted) return unexpected(decrypted.error());
      // Decrypted path keys replace any older keys held for the same nodes.
      for (auto& [n, k] : decrypted->keys) keys.insert_or_assign(n, std::move(k));
      commit_secret = std::move(decrypted->commit_secret);
    }
  } else {
    ctx.tree_hash = tree.tree_hash(s);
  }
  // New and replaced leaves must be readable by all, with keys no other node uses.
  if (auto st = tree.verify_leaves(s, ctx.group_id); !st) return unexpected(st.error());
  // A removed member still checks the tree, but derives no secrets for an epoch it will not be
  // part of.
  if (applied->removed_self) return std::optional<EpochState>{};
  // The private keys are trimmed against the new tree before they are stored.
  prune_private_keys(tree, keys);

  // The confirmed transcript hash is built from the previous interim hash and the signed commit.
  auto confirmed = confirmed_transcript_hash(s, cur.interim, ac);
  if (!confirmed) return unexpected(confirmed.error());
  ctx.confirmed_transcript_hash = std::move(*confirmed);
  auto secrets = derive_epoch_secrets(s, cur.init_secret, commit_secret, zero_psk_secret(s), ctx);
  if (!secrets) return unexpected(secrets.error());
  // A matching tag shows that the committer derived the same epoch secrets; a mismatch rejects the
  // commit.
  if (!verify_confirmation_tag(s, secrets->confirmation_key, ctx.confirmed_transcript_hash,
                               ac.auth.confirmation_tag)) {
    return unexpected(MlsError::BadConfirmationTag);
  }
  auto e = epoch_from_secrets(s, g.config, std::move(ctx), std::move(tree), std::move(keys), std::move(*secrets),
                              ac.auth.confirmation_tag);
  if (!e) return unexpected(e.error());
  return std::optional<EpochState>{std::move(*e)};
}

Bytes encode_staged(const StagedCommit& v);

}  // namespace

// ---- StagedCommit ----

void write_staged(Writer& w, const StagedCommit& v) {
  // Written in this order: version, group id, epoch, committer, the whole authenticated commit,
  // its resolved proposals and the validation time; read_staged reads the same order back.
  w.u8(kStagedVersion);
  w.opaque(v.group_id_);
  w.u64(v.epoch_);
  w.u32(v.committer_);
  tls_write(w, v.commit_);
  write_commit_proposals(w, v.proposals_);
  w.u64(v.validation_time_);
}

void read_staged(Reader& r, StagedCommit& v) {
  if (r.u8() != kStagedVersion) return r.fail(MlsError::UnsupportedVersion);
  v.group_id_ = r.opaque();
  v.epoch_ = r.u64();
  v.committer_ = r.u32();
  tls_read(r, v.commit_);
  read_commit_proposals(r, v.proposals_);
  v.validation_time_ = r.u64();
  // This check lets path_leaf and next_epoch take the Commit alternative with std::get.
  if (r.ok() && !std::holds_alternative<Commit>(v.commit_.content.content)) r.fail(MlsError::InvalidValue);
}

namespace {
Bytes encode_staged(const StagedCommit& v) {
  Writer w;
  write_staged(w, v);
  return w.take();
}
}  // namespace

const LeafNode* StagedCommit::path_leaf() const {
  // Expects commit content, which read_staged enforces and process always provides.
  const auto& c = std::get<Commit>(commit_.content.content);
  return c.path ? &c.path->leaf_node : nullptr;
}

std::vector<LeafIndex> StagedCommit::removed_leaves() const {
  std::vector<LeafIndex> out;
  for (const auto& p : proposals_)
    if (const auto* rm = std::get_if<Remove>(&p.proposal)) out.push_back(rm->removed);
  return out;
}

std::vector<KeyPackage> StagedCommit::added_key_packages() const {
  std::vector<KeyPackage> out;
  for (const auto& p : proposals_)
    if (const auto* add = std::get_if<Add>(&p.proposal)) out.push_back(add->key_package);
  return out;
}

bool StagedCommit::removes(LeafIndex leaf) const {
  // A linear scan over the removes; a duplicate remove does not change the answer.
  const auto r = removed_leaves();
  return std::find(r.begin(), r.end(), leaf) != r.end();
}

// Hex of the same bytes that from_text reads back.
std::string StagedCommit::to_text() const { return to_hex(encode_staged(*this)); }

Result<StagedCommit, MlsError> StagedCommit::from_text(std::string_view text) {
  auto bytes = from_hex(text);
  // Bad hex is reported as InvalidValue rather than as the hex decoder's own error.
  if (!bytes) return unexpected(MlsError::InvalidValue);
  Reader r(*bytes);
  StagedCommit v;
  read_staged(r, v);
  if (!r.ok()) return unexpected(r.error());
  if (!r.at_end()) return unexpected(MlsError::TrailingBytes);
  return v;
}

std::vector<KeyPackage> PendingCommitView::added_key_packages() const {
  std::vector<KeyPackage> out;
  for (const auto& p : proposals)
    if (const auto* add = std::get_if<Add>(&p.proposal)) out.push_back(add->key_package);
  return out;
}

std::vector<LeafIndex> PendingCommitView::removed_leaves() const {
  std::vector<LeafIndex> out;
  for (const auto& p : proposals)
    if (const auto* rm = std::get_if<Remove>(&p.proposal)) out.push_back(rm->removed);
  return out;
}

// ---- Group ----

Group::Group(KeyValueStore& store, std::unique_ptr<GroupState> state) : store_(&store), st_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

// Writes the full state first, then the ratchets; load needs both keys to be present.
Status<MlsError> Group::save() const {
  // The encoding holds the signing seed and the epoch secrets, so it is kept as SecretBytes.
  const SecretBytes value = SecretBytes::take(encode_state(*st_));
  store_->put(store_key(st_->cur.ctx.group_id), value);
  return save_ratchets();
}

// Writes only the ratchet blob, under its own prefix; application messages use this after each
// send or receive.
Status<MlsError> Group::save_ratchets() const {
  const SecretBytes value = SecretBytes::take(encode_ratchets(*st_));
  store_->put(store_key(st_->cur.ctx.group_id, kRatchetPrefix), value);
  return {};
}

Result<Group, MlsError> Group::create(KeyValueStore& store, const GroupConfig& config, const MemberIdentity& self,
                                      std::uint64_t now, Rng& rng) {
  // Checked before any randomness is drawn.
  if (config.padding_block > kMaxPaddingBlock) return unexpected(MlsError::InvalidValue);
  auto suite = require_suite(config.cipher_suite);
  if (!suite) return unexpected(suite.error());
  const auto& s = **suite;
  auto gid = random_bytes(rng, kGroupIdSize);
  if (!gid) return unexpected(gid.error());
  auto sig_pub = signature_public_key(s, self.signature_private_key);
  if (!sig_pub) return unexpected(sig_pub.error());
  auto enc = generate_hpke_key_pair(s, rng);
  if (!enc) return unexpected(enc.error());

  LeafNode leaf;
  leaf.encryption_key = enc->public_key;
  leaf.signature_key = *sig_pub;
  leaf.credential = self.credential;
  leaf.capabilities = self.capabilities;
  leaf.leaf_node_source = LeafNodeSource::KeyPackage;
  // The end of the lifetime saturates: if now plus own_leaf_lifetime would pass UINT64_MAX, it is
  // clamped to UINT64_MAX instead of wrapping.
  const auto end = now > UINT64_MAX - config.own_leaf_lifetime ? UINT64_MAX : now + config.own_leaf_lifetime;
  leaf.lifetime = Lifetime{now, end};
  auto sig = sign_with_label(s, self.signature_private_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}));
  if (!sig) return unexpected(sig.error());
  leaf.signature = std::move(*sig);

  Tree tree;
  tree.set_leaf(0, leaf);
  // Epoch 0 uses the one-leaf tree's hash, and the last two fields, confirmed transcript hash and
  // extensions, start out empty.
  GroupContext ctx{kProtocolVersionMls10, s.id, std::move(*gid), 0, tree.tree_hash(s), {}, {}};
  // The first epoch comes from a random init secret that only the creator ever knows.
  auto init = random_bytes(rng, s.nh);
  if (!init) return unexpected(init.error());
  const SecretBytes init_secret = SecretBytes::take(std::move(*init));
  // The commit secret is a fresh Nh-byte buffer, as for a commit without a path.
  auto secrets = derive_epoch_secrets(s, init_secret, SecretBytes(s.nh), zero_psk_secret(s), ctx);
  if (!secrets) return unexpected(secrets.error());
  // The first epoch's tag is taken over the empty confirmed transcript hash, and
  // epoch_from_secrets then chains it into the interim hash.
  const auto tag = confirmation_tag(s, secrets->confirmation_key, ctx.confirmed_transcript_hash);

  PrivateKeys keys;
  // The creator's only private key is its leaf's HPKE key, stored at leaf 0's node.
  keys.emplace(leaf_to_node(0), NodeKey{std::move(enc->private_key), enc->public_key});
  auto epoch =
      epoch_from_secrets(s, config, std::move(ctx), std::move(tree), std::move(keys), std::move(*secrets), tag);
  if (!epoch) return unexpected(epoch.error());

  auto g = std::make_unique<GroupState>();
  g->suite = &s;
  g->config = config;
  g->signature_private_key = self.signature_private_key;
  keep_signer(*g);
  g->cur = std::move(*epoch);
  Group group(store, std::move(g));
  // Saved before returning, so a group that could not be stored is never handed out.
  if (auto st = group.save(); !st) return unexpected(st.error());
  return group;
}

Result<Group, MlsError> Group::join(KeyValueStore& store, const GroupConfig& config, BytesView welcome_bytes,
                                    const std::optional<RatchetTree>& given_tree, BytesView signature_private_key) {
  auto msg = decode_message(welcome_bytes, WireFormat::Welcome);
  if (!msg) return unexpected(msg.error());
  const auto& welcome = std::get<Welcome>(msg->body);
  // The configured suite must be the one the Welcome names.
  if (welcome.cipher_suite != config.cipher_suite) return unexpected(MlsError::UnsupportedSuite);
  if (config.padding_block > kMaxPaddingBlock) return unexpected(MlsError::InvalidValue);
  auto suite = require_suite(config.cipher_suite);
  if (!suite) return unexpected(suite.error());
  const auto& s = **suite;

  // The GroupSecrets say whether PSKs are needed before the GroupInfo can be opened.
  for (const auto& e : welcome.secrets) {
    // Uses the first entry whose key package is held in the store; entries meant for other joiners
    // are skipped.
    auto b = load_key_package(store, e.new_member);
    if (!b) continue;
    auto plain = decrypt_with_label(s, b->init_private_key, "Welcome", welcome.encrypted_group_info,
                                    e.encrypted_group_secrets.kem_output, e.encrypted_group_secrets.ciphertext);
    if (!plain) return unexpected(plain.error());
    auto secrets = decode<GroupSecrets>(*plain);
    if (!secrets) return unexpected(secrets.error());
    // PSKs are not supported, so such a Welcome is refused before open_welcome runs with
    // zero_psk_secret.
    if (!secrets->psks.empty()) return unexpected(MlsError::Unsupported);
    break;
  }
  auto opened = open_welcome(s, welcome, store, zero_psk_secret(s));
  if (!opened) return unexpected(opened.error());
  auto& [ow, bundle] = *opened;
  const auto& gi = ow.group_info;
  if (gi.group_context.version != kProtocolVersionMls10) return unexpected(MlsError::UnsupportedVersion);

  // A tree passed by the caller takes precedence; otherwise the GroupInfo's ratchet tree extension
  // is used, the last one if there are several.
  std::optional<RatchetTree> wire = given_tree;
  if (!wire) {
    for (const auto& e : gi.extensions) {
      if (e.extension_type != kRatchetTreeExtension) continue;
      auto t = decode<RatchetTree>(e.extension_data);
      if (!t) return unexpected(t.error());
      wire = std::move(*t);
    }
  }
  if (!wire) return unexpected(MlsError::NotFound);
  auto tree = Tree::from_wire(*wire);
  if (!tree) return unexpected(tree.error());
  const auto& gid = gi.group_context.group_id;
  // Joining again must not overwrite the group this member already follows.
  if (store.get(store_key(gid))) return unexpected(MlsError::GroupExists);
  // The tree must hash to the value in the signed group context, which ties it to the GroupInfo
  // signature checked below.
  if (tree->tree_hash(s) != gi.group_context.tree_hash) return unexpected(MlsError::InvalidValue);
  if (auto st = tree->validate(s, gid); !st) return unexpected(st.error());

  // The GroupInfo signer must hold a leaf in that tree, and its key verifies the signature.
  const auto* signer = tree->leaf(gi.signer);
  if (!signer) return unexpected(MlsError::BadSender);
  if (auto st = verify_group_info(s, gi, signer->signature_key); !st) return unexpected(st.error());

  std::optional<LeafIndex> own;
  // This member's leaf is the one equal to its key package's leaf node; if several match, the last
  // is used.
  for (const auto i : tree->members())
    if (*tree->leaf(i) == bundle.key_package.leaf_node) own = i;
  if (!own) return unexpected(MlsError::NotFound);
  auto sig_pub = signature_public_key(s, signature_private_key);
  // The signing key given here must be the one in that leaf, or this member's signatures would not
  // verify against the tree.
  if (!sig_pub || *sig_pub != tree->leaf(*own)->signature_key) return unexpected(MlsError::InvalidValue);

  PrivateKeys keys;
  keys.emplace(leaf_to_node(*own), NodeKey{bundle.encryption_private_key, tree->leaf(*own)->encryption_key});
  // A path secret arrives when the committer's path covers this member, and the keys from the
  // common ancestor upward are derived from it.
  if (ow.secrets.path_secret) {
    // A joiner cannot be the committer that sent it a path secret.
    if (gi.signer == *own) return unexpected(MlsError::BadSender);
    auto path = derive_path_from(s, *tree, gi.signer, common_ancestor(*own, gi.signer), *ow.secrets.path_secret);
    if (!path) return unexpected(path.error());
    for (auto& [n, k] : path->keys) keys.insert_or_assign(n, std::move(k));
  }

  // The epoch secrets come from the joiner secret and the new group context.
  auto secrets = derive_epoch_secrets_from_joiner(s, ow.secrets.joiner_secret, zero_psk_secret(s), gi.group_context);
  if (!secrets) return unexpected(secrets.error());
  if (!verify_confirmation_tag(s, secrets->confirmation_key, gi.group_context.confirmed_transcript_hash,
                               gi.confirmation_tag)) {
    return unexpected(MlsError::BadConfirmationTag);
  }
  auto epoch = epoch_from_secrets(s, config, gi.group_context, std::move(*tree), std::move(keys),
                                  std::move(*secrets), gi.confirmation_tag);
  if (!epoch) return unexpected(epoch.error());

  auto g = std::make_unique<GroupState>();
  g->suite = &s;
  g->config = config;
  g->signature_private_key = SecretBytes(signature_private_key);
  keep_signer(*g);
  g->own_leaf = *own;
  g->cur = std::move(*epoch);
  Group group(store, std::move(g));
  if (auto st = group.save(); !st) return unexpected(st.error());
  // The key package is deleted only after the group is saved, so a failed save leaves it usable
  // for another attempt; last-resort packages are kept.
  if (!is_last_resort(bundle.key_package)) delete_key_package(store, bundle.ref);
  return group;
}

Result<Group, MlsError> Group::load(KeyValueStore& store, BytesView group_id) {
  // Both blobs are needed; if either is missing the result is NotFound.
  auto value = store.get(store_key(group_id));
  auto ratchets = store.get(store_key(group_id, kRatchetPrefix));
  if (!value || !ratchets) return unexpected(MlsError::NotFound);
  auto state = decode_state(*value, *ratchets);
  if (!state) return unexpected(state.error());
  return Group(store, std::make_unique<GroupState>(std::move(*state)));
}

void Group::erase(KeyValueStore& store, BytesView group_id) {
  store.erase(store_key(group_id));
  store.erase(store_key(group_id, kRatchetPrefix));
}

const Bytes& Group::group_id() const { return st_->cur.ctx.group_id; }
std::uint16_t Group::cipher_suite() const { return st_->cur.ctx.cipher_suite; }
std::uint64_t Group::epoch() const { return st_->cur.ctx.epoch; }
LeafIndex Group::own_leaf() const { return st_->own_leaf; }
bool Group::active() const { return st_->active; }
const GroupConfig& Group::config() const { return st_->config; }
const GroupContext& Group::context() const { return st_->cur.ctx; }
const Bytes& Group::epoch_authenticator() const { return st_->cur.epoch_authenticator; }
RatchetTree Group::export_tree() const { return st_->cur.tree.to_wire(); }

std::vector<std::optional<Member>> Group::leaves() const {
  const auto& tree = st_->cur.tree;
  // One slot per leaf position, with blank leaves left empty. Example: 4 leaves with members at 0
  // and 1 give 4 slots, trimmed to 2 below.
  std::vector<std::optional<Member>> out(tree.leaf_count());
  for (const auto& m : members_of(tree)) out[m.index] = m;
  // The wire form ends at the last member; so does this list.
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

Result<SecretBytes, MlsError> Group::export_secret(std::string_view label, BytesView context,
                                                   std::size_t length) const {
  // A removed member can no longer export secrets.
  if (!st_->active) return unexpected(MlsError::Inactive);
  return mls_export(*st_->suite, st_->cur.exporter_secret, label, context, length);
}

namespace {

// Builds, signs and encrypts this member's commit over `proposals`; the result becomes pending.
Result<std::pair<PendingState, SecretTree>, MlsError> build_commit(const GroupState& g,
                                                                   const std::vector<Proposal>& proposals,
                                                                   bool with_path, std::uint64_t validation_time,
                                                                   Rng& rng) {
  const auto& s = *g.suite;
  const auto& cur = g.cur;
  const LeafIndex own = g.own_leaf;
  std::vector<CommitProposal> props;
  // Every proposal in an own commit is sent by value, with this member as sender.
  for (const auto& p : proposals) props.push_back(CommitProposal{p, own});

  Tree tree = cur.tree;
  auto applied = apply_proposals(s, tree, props, own, own, cur.ctx.group_id, validation_time);
  if (!applied) return unexpected(applied.error());
  // A path is added whenever the proposals need one, even if the caller did not ask for it.
  with_path = with_path || applied->path_required;

  GroupContext ctx = cur.ctx;
  ctx.epoch += 1;
  PrivateKeys keys = cur.keys;
  SecretBytes commit_secret(s.nh);
  Commit commit;
  for (const auto& p : proposals) commit.proposals.emplace_back(p);
  std::optional<PreparedPath> prepared;
  if (with_path) {
    const auto* leaf = tree.leaf(own);
    const LeafTemplate tmpl{leaf->credential, leaf->capabilities, leaf->extensions};
    // Builds a new path for this member's leaf, keeping the leaf's credential, capabilities and
    // extensions.
    auto made = prepare_path(s, tree, own, tmpl, g.signer, ctx.group_id, rng);
    if (!made) return unexpected(made.error());
    prepared = std::move(*made);
    // The tree hash now covers the new path, and the encrypted path is bound to this provisional
    // context.
    ctx.tree_hash = tree.tree_hash(s);
    auto path = encrypt_path(s, tree, *prepared, encode(ctx), applied->joiners, rng);
    if (!path) return unexpected(path.error());
    commit.path = std::move(*path);
    // The new path keys overwrite older keys held for the same nodes.
    for (const auto& [n, k] : prepared->keys) keys.insert_or_assign(n, k);
    commit_secret = prepared->commit_secret;
  } else {
    ctx.tree_hash = tree.tree_hash(s);
  }
  if (auto st = tree.verify_leaves(s, ctx.group_id); !st) return unexpected(st.error());
  prune_private_keys(tree, keys);

  // The commit is framed in the current epoch and signed against the current context, not the next
  // one.
  FramedContent fc{cur.ctx.group_id, cur.ctx.epoch, Sender{SenderType::Member, own}, {}, Content{std::move(commit)}};
  auto ac = sign_content(s, WireFormat::PrivateMessage, std::move(fc), cur.ctx, g.signer);
  if (!ac) return unexpected(ac.error());
  // The tag can only be set after signing: the confirmed transcript hash covers the signature, and
  // the tag comes from secrets derived with that hash.
  auto confirmed = confirmed_transcript_hash(s, cur.interim, *ac);
  if (!confirmed) return unexpected(confirmed.error());
  ctx.confirmed_transcript_hash = std::move(*confirmed);
  auto secrets = derive_epoch_secrets(s, cur.init_secret, commit_secret, zero_psk_secret(s), ctx);
  if (!secrets) return unexpected(secrets.error());
  ac->auth.confirmation_tag = confirmation_tag(s, secrets->confirmation_key, ctx.confirmed_transcript_hash);
  const SecretBytes joiner_secret = secrets->joiner_secret;

  // Encrypting the commit takes a key from the sender's ratchet; a copy is advanced here and
  // handed back for the caller to install.
  SecretTree ratchets = *cur.ratchets;
  auto pm = make_private_message(s, *ac, ratchets, cur.sender_data_secret,
                                 PrivateMessageSettings{g.config.padding_block}, rng);
  if (!pm) return unexpected(pm.error());
  auto commit_bytes = try_encode(MlsMessage{kProtocolVersionMls10, std::move(*pm)});
  if (!commit_bytes) return unexpected(commit_bytes.error());

  PendingState out;
  out.proposals = std::move(props);
  out.has_path = with_path;
  out.commit = std::move(*commit_bytes);

  if (!applied->joiners.empty()) {
    GroupInfo gi;
    gi.group_context = ctx;
    // The GroupInfo carries the new epoch's context and tag and is signed by this member.
    if (g.config.ratchet_tree_extension) {
      gi.extensions.push_back(Extension{kRatchetTreeExtension, encode(tree.to_wire())});
    }
    gi.confirmation_tag = ac->auth.confirmation_tag;
    gi.signer = own;
    if (auto st = sign_group_info(s, gi, g.signer); !st) return unexpected(st.error());
    std::vector<WelcomeRecipient> recipients;
    // j walks applied->joiners, which lists new leaves in the same order as the adds in proposals.
    std::size_t j = 0;
    for (const auto& p : proposals) {
      const auto* add = std::get_if<Add>(&p);
      if (!add) continue;
      WelcomeRecipient r{add->key_package, std::nullopt};
      const LeafIndex joiner = applied->joiners[j++];
      if (prepared) {
        for (std::size_t i = 0; i < prepared->steps.size(); ++i) {
          // A joiner gets the path secret of the first path step whose subtree holds its leaf;
          // without a path it gets none.
          if (covers(prepared->steps[i].node, joiner)) {
            r.path_secret = prepared->path_secrets[i];
            break;
          }
        }
      }
      recipients.push_back(std::move(r));
    }
    // Joiners receive the new epoch's joiner secret through the Welcome.
    auto welcome = build_welcome(s, gi, joiner_secret, zero_psk_secret(s), recipients, rng);
    if (!welcome) return unexpected(welcome.error());
    auto welcome_bytes = try_encode(MlsMessage{kProtocolVersionMls10, std::move(*welcome)});
    if (!welcome_bytes) return unexpected(welcome_bytes.error());
    out.welcome = std::move(*welcome_bytes);
  }

  // The next epoch is built now but installed only by merge_pending_commit.
  auto next = epoch_from_secrets(s, g.config, std::move(ctx), std::move(tree), std::move(keys), std::move(*secrets),
                                 ac->auth.confirmation_tag);
  if (!next) return unexpected(next.error());
  out.next = std::move(*next);
  return std::pair{std::move(out), std::move(ratchets)};
}

// Moves the current epoch's live message secrets into the past-epoch store and installs `next`.
void enter_epoch(GroupState& g, std::optional<EpochState> next) {
  // With past_epochs at 0 nothing is kept, and late messages from this epoch are then rejected.
  // Example: with past_epochs 2 and epochs 3 and 4 kept, leaving epoch 5 adds it and then erases
  // epoch 3.
  if (g.config.past_epochs > 0) {
    PastEpoch p;
    p.ctx = g.cur.ctx;
    p.members = members_of(g.cur.tree);
    p.sender_data_secret = g.cur.sender_data_secret;
    p.ratchets = std::move(g.cur.ratchets);
    g.past.push_back(std::move(p));
    while (g.past.size() > g.config.past_epochs) g.past.erase(g.past.begin());
  }
  if (next) {
    g.cur = std::move(*next);
  } else {
    // Removed: the epoch stays, but nothing can be sent or exported any more.
    g.active = false;
    // cur.ratchets must stay engaged because encode_ratchets writes it on every save, so a fresh
    // tree sized to the current leaf count fills it.
    g.cur.ratchets.emplace(*g.suite, SecretBytes(g.suite->nh), g.cur.tree.leaf_count(), g.config.ratchet);
  }
  // Any own pending commit and all cached proposals belong to the old epoch and are dropped.
  g.pending.reset();
  g.proposals.clear();
}

}  // namespace

Result<CommitOutput, MlsError> Group::commit_add(const std::vector<KeyPackage>& key_packages,
                                                 std::uint64_t validation_time, Rng& rng) {
  // An empty list is refused; commit_self_update covers a commit with no proposals.
  if (key_packages.empty()) return unexpected(MlsError::InvalidValue);
  std::vector<Proposal> proposals;
  for (const auto& kp : key_packages) proposals.emplace_back(Add{kp});
  // Adds alone need no path, so the commit carries one only if apply_proposals asks for it.
  return commit_pending(proposals, false, validation_time, rng);
}

// No proposals plus a path, so only this member's leaf and path change; validation_time is not
// used because there are no adds.
Result<CommitOutput, MlsError> Group::commit_self_update(Rng& rng) { return commit_pending({}, true, 0, rng); }

Result<CommitOutput, MlsError> Group::commit_remove(const std::vector<LeafIndex>& leaves, Rng& rng) {
  if (leaves.empty()) return unexpected(MlsError::InvalidValue);
  std::vector<Proposal> proposals;
  for (const auto l : leaves) proposals.emplace_back(Remove{l});
  // Removes always need a path; passing true only states that explicitly.
  return commit_pending(proposals, true, 0, rng);
}

Result<CommitOutput, MlsError> Group::commit_pending(const std::vector<Proposal>& proposals, bool with_path,
                                                     std::uint64_t validation_time, Rng& rng) {
  if (!st_->active) return unexpected(MlsError::Inactive);
  // Refuses while another own commit is still pending.
  if (st_->pending) return unexpected(MlsError::CommitPending);
  auto built = build_commit(*st_, proposals, with_path, validation_time, rng);
  if (!built) return unexpected(built.error());
  // The change is made on a copy; if saving fails the old state is swapped back, so memory and
  // store stay in step.
  auto next = std::make_unique<GroupState>(*st_);
  // The advanced ratchets stay in place even if the pending commit is later cleared.
  next->cur.ratchets = std::move(built->second);
  next->pending = std::move(built->first);
  std::swap(st_, next);
  if (auto st = save(); !st) {
    std::swap(st_, next);
    return unexpected(st.error());
  }
  return CommitOutput{st_->pending->commit, st_->pending->welcome};
}

std::optional<PendingCommitView> Group::pending_commit() const {
  if (!st_->pending) return std::nullopt;
  const auto& p = *st_->pending;
  return PendingCommitView{p.proposals, p.has_path, p.commit, p.welcome};
}

Status<MlsError> Group::clear_pending_commit() {
  if (!st_->pending) return unexpected(MlsError::NoPendingCommit);
  // The ratchet key used to encrypt the discarded commit stays consumed.
  st_->pending.reset();
  return save();
}

Status<MlsError> Group::merge_pending_commit() {
  if (!st_->active) return unexpected(MlsError::Inactive);
  if (!st_->pending) return unexpected(MlsError::NoPendingCommit);
  // enter_epoch runs on a copy that is swapped in before saving; it also clears the pending commit
  // and the cached proposals.
  auto next = std::make_unique<GroupState>(*st_);
  auto epoch = std::move(next->pending->next);
  enter_epoch(*next, std::move(epoch));
  std::swap(st_, next);
  return save();
}

Result<ProcessedMessage, MlsError> Group::process(BytesView bytes, std::uint64_t validation_time) {
  if (!st_->active) return unexpected(MlsError::Inactive);
  auto msg = decode<MlsMessage>(bytes);
  if (!msg) return unexpected(msg.error());
  if (msg->version != kProtocolVersionMls10) return unexpected(MlsError::UnsupportedVersion);
  const auto& s = *st_->suite;
  const auto& cur = st_->cur;

  AuthenticatedContent ac;
  const GroupContext* ctx = &cur.ctx;
  std::optional<SecretTree> ratchets;  // the opened epoch's ratchets after this message
  PastEpoch* past = nullptr;
  if (const auto* pub = std::get_if<PublicMessage>(&msg->body)) {
    // A group that accepts only ciphertext rejects every PublicMessage.
    if (st_->config.wire_format_policy == WireFormatPolicy::CiphertextOnly) {
      return unexpected(MlsError::WrongWireFormat);
    }
    if (pub->content.group_id != cur.ctx.group_id) return unexpected(MlsError::WrongGroup);
    // Public messages are accepted only in the current epoch.
    if (pub->content.epoch != cur.ctx.epoch) return unexpected(MlsError::WrongEpoch);
    if (pub->content.sender.sender_type != SenderType::Member) return unexpected(MlsError::BadSender);
    // A non-member is told apart before its membership tag is looked at.
    if (!cur.tree.leaf(pub->content.sender.leaf_index)) return unexpected(MlsError::BadSender);
    // The membership tag is checked under the current membership key; the signature is checked
    // afterwards.
    auto opened = open_public_message(s, *pub, cur.ctx, cur.membership_key);
    if (!opened) return unexpected(opened.error());
    ac = std::move(*opened);
  } else if (const auto* priv = std::get_if<PrivateMessage>(&msg->body)) {
    if (priv->group_id != cur.ctx.group_id) return unexpected(MlsError::WrongGroup);
    const SecretBytes* sender_data = &cur.sender_data_secret;
    // The ratchets are opened on a copy, so a failed decryption consumes no key.
    if (priv->epoch == cur.ctx.epoch) {
      ratchets = *cur.ratchets;
    } else {
      // Finds the past epoch by its number; if several match, the last one wins.
      for (auto& p : st_->past)
        if (p.ctx.epoch == priv->epoch) past = &p;
      // Only application data is read from a past epoch; its handshakes are settled.
      if (!past || priv->content_type != ContentType::Application) return unexpected(MlsError::WrongEpoch);
      ratchets = *past->ratchets;
      // The past epoch's context and sender-data secret are used both to decrypt and to check the
      // signature.
      ctx = &past->ctx;
      sender_data = &past->sender_data_secret;
    }
    auto opened = open_private_message(s, *priv, *ctx, *ratchets, *sender_data);
    if (!opened) return unexpected(opened.error());
    ac = std::move(*opened);
  } else {
    return unexpected(MlsError::WrongWireFormat);
  }

  // The sender must hold a leaf in the message's epoch; its key checks the signature.
  const LeafIndex sender = ac.content.sender.leaf_index;
  const Credential* credential = nullptr;
  const Bytes* signature_key = nullptr;
  // A past-epoch sender is looked up in that epoch's member snapshot, not in the current tree.
  if (past) {
    for (const auto& m : past->members)
      if (m.index == sender) {
        credential = &m.credential;
        signature_key = &m.signature_key;
      }
  } else if (const auto* leaf = cur.tree.leaf(sender)) {
    credential = &leaf->credential;
    signature_key = &leaf->signature_key;
  }
  if (!credential) return unexpected(MlsError::BadSender);
  // The signature is checked against the context of the epoch the message came from.
  if (auto st = verify_content_signature(s, ac, *ctx, *signature_key); !st) return unexpected(st.error());

  ProcessedMessage out;
  out.sender = sender;
  out.credential = *credential;
  out.signature_key = *signature_key;
  out.epoch = ac.content.epoch;
  out.authenticated_data = ac.content.authenticated_data;

  // Application data changes only the opened epoch's ratchets, so only the ratchet blob is saved.
  if (content_type(ac.content.content) == ContentType::Application) {
    // Only the ratchet moved; nothing else needs a copy.
    out.content = std::move(std::get<Bytes>(ac.content.content));
    (past ? past->ratchets : st_->cur.ratchets) = std::move(ratchets);
    if (auto st = save_ratchets(); !st) return unexpected(st.error());
    return out;
  }

  // Proposals and commits change the full state, so they go through a copy that is saved as a
  // whole.
  auto next = std::make_unique<GroupState>(*st_);
  switch (content_type(ac.content.content)) {
    // Already handled above; listed so that the switch names every content type.
    case ContentType::Application:
      break;
    case ContentType::Proposal: {
      const auto& p = std::get<Proposal>(ac.content.content);
      // The reference is hashed over the encoded AuthenticatedContent, the same value a commit
      // uses to refer to the proposal.
      auto encoded = try_encode(ac);
      if (!encoded) return unexpected(encoded.error());
      next->proposals.push_back(
          CachedProposal{ref_hash(s, "MLS 1.0 Proposal Reference", *encoded), CommitProposal{p, sender}});
      out.content = p;
      break;
    }
    case ContentType::Commit: {
      // This member's own commits are merged through merge_pending_commit, never received here.
      if (sender == st_->own_leaf) return unexpected(MlsError::BadSender);
      const auto& commit = std::get<Commit>(ac.content.content);
      StagedCommit sc;
      sc.group_id_ = cur.ctx.group_id;
      sc.epoch_ = cur.ctx.epoch;
      sc.committer_ = sender;
      sc.validation_time_ = validation_time;
      // Proposals are resolved in the commit's order: inline ones take the committer as sender,
      // and referenced ones come from the cache with their original sender.
      for (const auto& por : commit.proposals) {
        if (const auto* p = std::get_if<Proposal>(&por)) {
          // An update travels only by reference, from the member it updates.
          if (proposal_type(*p) == ProposalType::Update) return unexpected(MlsError::InvalidValue);
          sc.proposals_.push_back(CommitProposal{*p, sender});
          continue;
        }
        const auto& ref = std::get<Bytes>(por);
        auto it = std::find_if(st_->proposals.begin(), st_->proposals.end(),
                               [&](const CachedProposal& c) { return c.ref == ref; });
        // A reference to a proposal not received this epoch rejects the commit.
        if (it == st_->proposals.end()) return unexpected(MlsError::NotFound);
        sc.proposals_.push_back(it->proposal);
      }
      sc.commit_ = ac;
      // The commit is fully validated now, but the resulting epoch is thrown away;
      // merge_staged_commit derives it again.
      auto checked = next_epoch(*st_, sc, sc.commit_, sc.proposals_, validation_time);
      if (!checked) return unexpected(checked.error());
      // The caller decides whether to merge the returned StagedCommit.
      out.content = std::move(sc);
      break;
    }
  }

  // Only a PrivateMessage sets ratchets; a PublicMessage advances none.
  if (ratchets) next->cur.ratchets = std::move(ratchets);
  std::swap(st_, next);
  // On failure the previous state is restored.
  if (auto st = save(); !st) {
    std::swap(st_, next);
    return unexpected(st.error());
  }
  return out;
}

Status<MlsError> Group::merge_staged_commit(const StagedCommit& staged) {
  if (!st_->active) return unexpected(MlsError::Inactive);
  // A staged commit applies only to the group and epoch it was read in.
  if (staged.group_id() != st_->cur.ctx.group_id) return unexpected(MlsError::WrongGroup);
  if (staged.epoch() != st_->cur.ctx.epoch) return unexpected(MlsError::WrongEpoch);
  // Rejects a commit by this member, as process does.
  if (staged.committer() == st_->own_leaf) return unexpected(MlsError::BadSender);
  // Derived again from the staged proposals and the validation time recorded when the commit was
  // read.
  auto epoch = next_epoch(*st_, staged, staged.commit_, staged.proposals_, staged.validation_time_);
  if (!epoch) return unexpected(epoch.error());
  auto next = std::make_unique<GroupState>(*st_);
  enter_epoch(*next, std::move(*epoch));
  std::swap(st_, next);
  return save();
}

Result<Bytes, MlsError> Group::create_message(BytesView plaintext, Rng& rng, BytesView authenticated_data) {
  if (!st_->active) return unexpected(MlsError::Inactive);
  const auto& s = *st_->suite;
  const auto& cur = st_->cur;
  // Framed in the current epoch as a member message that carries the given authenticated data.
  FramedContent fc{cur.ctx.group_id, cur.ctx.epoch, Sender{SenderType::Member, st_->own_leaf},
                   Bytes(authenticated_data.begin(), authenticated_data.end()),
                   Content{Bytes(plaintext.begin(), plaintext.end())}};
  auto ac = sign_content(s, WireFormat::PrivateMessage, std::move(fc), cur.ctx, st_->signer);
  if (!ac) return unexpected(ac.error());
  // The ratchets are advanced on a copy that is installed only once the message has been encoded.
  SecretTree ratchets = *cur.ratchets;
  auto pm = make_private_message(s, *ac, ratchets, cur.sender_data_secret,
                                 PrivateMessageSettings{st_->config.padding_block}, rng);
  if (!pm) return unexpected(pm.error());
  auto bytes = try_encode(MlsMessage{kProtocolVersionMls10, std::move(*pm)});
  if (!bytes) return unexpected(bytes.error());
  st_->cur.ratchets = std::move(ratchets);
  // Only the ratchet blob is rewritten.
  if (auto st = save_ratchets(); !st) return unexpected(st.error());
  return std::move(*bytes);
}

Status<MlsError> Group::discard_past_epochs() {
  // Past-epoch ratchets go as well, since save writes the ratchet blob from g.past.
  st_->past.clear();
  return save();
}

std::vector<std::uint64_t> Group::past_epochs() const {
  std::vector<std::uint64_t> out;
  // Oldest epoch first.
  for (const auto& p : st_->past) out.push_back(p.ctx.epoch);
  return out;
}

}  // namespace tessary::mls
