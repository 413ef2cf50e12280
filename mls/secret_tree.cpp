/*
 * Derives per-sender message keys on demand from the group's encryption secret, following the
 * secret tree of RFC 9420. The constructor seeds the root. The first use of a leaf splits secrets
 * down its direct path and turns the leaf secret into a handshake ratchet and an application
 * ratchet. next_key and key_for step those ratchets through derive_key and advance, keeping a
 * bounded window of skipped keys; restore_key puts an unused key back. write and read serialize
 * node secrets and ratchets, and operator== compares those encodings.
 */
#include "mls/secret_tree.hpp"

#include <algorithm>

namespace tessary::mls {

SecretTree::SecretTree(const CipherSuite& suite, BytesView encryption_secret, std::uint32_t leaf_count,
                       RatchetSettings settings)
    : suite_(&suite), leaf_count_(leaf_count), settings_(settings) {
  // With zero leaves no root is stored, and every leaf lookup fails the bounds check; read relies
  // on this to start from an empty tree.
  if (leaf_count_ > 0) nodes_.emplace(root(leaf_count_), SecretBytes(encryption_secret));
}

Result<SecretTree::LeafRatchets*, MlsError> SecretTree::leaf_ratchets(LeafIndex leaf) {
  if (leaf >= leaf_count_) return unexpected(MlsError::BadSender);
  // A leaf that already has ratchets is served from leaves_ alone, because its node secret was
  // erased when the ratchets were made.
  if (auto it = leaves_.find(leaf); it != leaves_.end()) return &it->second;

  // Walk down from the root, replacing each secret on the way by its two children.
  const NodeIndex target = leaf_to_node(leaf);
  auto path = direct_path(target, leaf_count_);
  // Reversed, the direct path runs root first, so each parent is split before its child is looked
  // up.
  std::reverse(path.begin(), path.end());
  for (const auto node : path) {
    auto it = nodes_.find(node);
    // A node absent here was split on an earlier call, which left its children in nodes_.
    if (it == nodes_.end()) continue;
    auto l = expand_with_label(*suite_, it->second, "tree", as_bytes("left"), suite_->nh);
    auto r = expand_with_label(*suite_, it->second, "tree", as_bytes("right"), suite_->nh);
    if (!l || !r) return unexpected(MlsError::Crypto);
    nodes_.insert_or_assign(*left(node), std::move(*l));
    nodes_.insert_or_assign(*right(node), std::move(*r));
    // Only the frontier survives, so an erased parent can never regenerate a child that has
    // already been consumed.
    nodes_.erase(it);
  }
  auto it = nodes_.find(target);
  // If no secret reached the leaf, nothing can rebuild it, and the leaf is treated as spent.
  if (it == nodes_.end()) return unexpected(MlsError::GenerationConsumed);
  auto hs = expand_with_label(*suite_, it->second, "handshake", {}, suite_->nh);
  auto app = expand_with_label(*suite_, it->second, "application", {}, suite_->nh);
  if (!hs || !app) return unexpected(MlsError::Crypto);
  nodes_.erase(it);
  LeafRatchets fresh;
  // Only the first Nh bytes of each inline array are filled; secret_of reads back the same prefix.
  std::copy(hs->view().begin(), hs->view().end(), fresh.handshake.secret.data());
  std::copy(app->view().begin(), app->view().end(), fresh.application.secret.data());
  return &leaves_.emplace(leaf, std::move(fresh)).first->second;
}

Result<RatchetKey, MlsError> SecretTree::derive_key(const Ratchet& r, std::uint32_t generation) const {
  // Reads the secret held for generation r.next, so callers pass r.next; the ratchet itself is
  // unchanged.
  auto key = derive_tree_secret(*suite_, secret_of(r), "key", generation, suite_->nk);
  auto nonce = derive_tree_secret(*suite_, secret_of(r), "nonce", generation, suite_->nn);
  if (!key || !nonce) return unexpected(MlsError::Crypto);
  return RatchetKey{generation, std::move(*key), std::move(*nonce)};
}

Status<MlsError> SecretTree::advance(Ratchet& r) const {
  auto next = derive_tree_secret(*suite_, secret_of(r), "secret", static_cast<std::uint32_t>(r.next), suite_->nh);
  if (!next) return unexpected(MlsError::Crypto);
  // Overwriting in place destroys the old secret, so its keys cannot be derived again.
  std::copy(next->view().begin(), next->view().end(), r.secret.data());
  ++r.next;
  return {};
}

Result<RatchetKey, MlsError> SecretTree::next_key(LeafIndex leaf, RatchetKind kind) {
  auto ratchets = leaf_ratchets(leaf);
  if (!ratchets) return unexpected(ratchets.error());
  const auto& r = kind == RatchetKind::Handshake ? (*ratchets)->handshake : (*ratchets)->application;
  // Generations are 32-bit, so once next passes UINT32_MAX no further key can be named.
  if (r.next > UINT32_MAX) return unexpected(MlsError::GenerationTooFar);
  // Sending goes through the same path as receiving, so the ratchet advances and no key is kept
  // for this generation.
  return key_for(leaf, kind, static_cast<std::uint32_t>(r.next));
}

Result<RatchetKey, MlsError> SecretTree::key_for(LeafIndex leaf, RatchetKind kind, std::uint32_t generation) {
  auto ratchets = leaf_ratchets(leaf);
  if (!ratchets) return unexpected(ratchets.error());
  auto& r = kind == RatchetKind::Handshake ? (*ratchets)->handshake : (*ratchets)->application;

  // Generations below next come only from kept, and each is erased when handed out.
  if (generation < r.next) {
    auto it = r.kept.find(generation);
    if (it == r.kept.end()) return unexpected(MlsError::GenerationConsumed);
    RatchetKey key = std::move(it->second);
    r.kept.erase(it);
    return key;
  }
  // Example: next 10 and a maximum forward distance of 1000 accept generation 1010 and reject 1011
  // before any derivation.
  if (generation - r.next > settings_.maximum_forward_distance) return unexpected(MlsError::GenerationTooFar);

  // Example with tolerance 5, next 0 and generation 8: only generations 3 to 7 are kept, and 0 to
  // 2 are skipped without being stored.
  while (r.next < generation) {
    // Keys that the tolerance would drop at once are never kept.
    if (r.next + settings_.out_of_order_tolerance >= generation) {
      auto skipped = derive_key(r, static_cast<std::uint32_t>(r.next));
      if (!skipped) return unexpected(skipped.error());
      r.kept.insert_or_assign(skipped->generation, std::move(*skipped));
    }
    if (auto st = advance(r); !st) return unexpected(st.error());
  }
  auto key = derive_key(r, generation);
  if (!key) return unexpected(key.error());
  // Advancing past the target leaves next at generation + 1 and erases the target's secret.
  if (auto st = advance(r); !st) return unexpected(st.error());

  // Only the newest `out_of_order_tolerance` generations below this one stay reachable.
  const std::uint64_t oldest = generation >= settings_.out_of_order_tolerance
                                   ? std::uint64_t{generation} - settings_.out_of_order_tolerance
                                   : 0;
  // This also trims keys kept by earlier calls: with generation 10 and tolerance 5, oldest is 5,
  // so a kept generation 2 is dropped.
  std::erase_if(r.kept, [&](const auto& e) { return e.first < oldest; });
  return key;
}

void SecretTree::restore_key(LeafIndex leaf, RatchetKind kind, RatchetKey key) {
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) return;
  auto& r = kind == RatchetKind::Handshake ? it->second.handshake : it->second.application;
  // Only generations already passed are accepted, and try_emplace leaves an existing entry
  // untouched; a later key_for call trims the key if the window has moved past it.
  if (key.generation < r.next) r.kept.try_emplace(key.generation, std::move(key));
}

namespace {

void write_ratchet(Writer& w, BytesView secret, std::uint64_t next,
                   const std::map<std::uint32_t, RatchetKey>& kept) {
  // Layout: opaque secret, u64 next, u32 count, then generation, key and nonce for each kept key,
  // in map order.
  w.opaque(secret);
  w.u64(next);
  w.u32(static_cast<std::uint32_t>(kept.size()));
  for (const auto& [g, k] : kept) {
    w.u32(g);
    w.opaque(k.key);
    w.opaque(k.nonce);
  }
}

}  // namespace

void SecretTree::write(Writer& w) const {
  // The maps iterate in key order, so equal states give identical bytes, which operator== depends
  // on.
  w.u32(leaf_count_);
  w.u32(static_cast<std::uint32_t>(nodes_.size()));
  for (const auto& [n, secret] : nodes_) {
    w.u32(n);
    w.opaque(secret);
  }
  w.u32(static_cast<std::uint32_t>(leaves_.size()));
  for (const auto& [leaf, r] : leaves_) {
    w.u32(leaf);
    write_ratchet(w, secret_of(r.handshake), r.handshake.next, r.handshake.kept);
    write_ratchet(w, secret_of(r.application), r.application.next, r.application.kept);
  }
}

Result<SecretTree, MlsError> SecretTree::read(Reader& r, const CipherSuite& suite, RatchetSettings settings) {
  // A leaf count of zero skips seeding a root; the stored count is read next.
  SecretTree t(suite, {}, 0, settings);
  t.leaf_count_ = r.u32();
  const auto read_ratchet = [&](Ratchet& out) {
    SecretBytes secret;
    tls_read(r, secret);
    // A ratchet secret must be exactly Nh bytes to match the prefix that secret_of reads.
    if (secret.size() != suite.nh) r.fail(MlsError::InvalidValue);
    else std::copy(secret.view().begin(), secret.view().end(), out.secret.data());
    out.next = r.u64();
    const auto kept = r.u32();
    // The loops stop as soon as the reader fails, and the first error is returned after all reads.
    for (std::uint32_t i = 0; i < kept && r.ok(); ++i) {
      RatchetKey k;
      k.generation = r.u32();
      tls_read(r, k.key);
      tls_read(r, k.nonce);
      out.kept.insert_or_assign(k.generation, std::move(k));
    }
  };
  const auto nodes = r.u32();
  for (std::uint32_t i = 0; i < nodes && r.ok(); ++i) {
    const auto n = r.u32();
    SecretBytes secret;
    tls_read(r, secret);
    t.nodes_.insert_or_assign(n, std::move(secret));
  }
  const auto leaves = r.u32();
  for (std::uint32_t i = 0; i < leaves && r.ok(); ++i) {
    const auto leaf = r.u32();
    LeafRatchets lr;
    read_ratchet(lr.handshake);
    read_ratchet(lr.application);
    t.leaves_.insert_or_assign(leaf, std::move(lr));
  }
  if (!r.ok()) return unexpected(r.error());
  return t;
}

bool SecretTree::operator==(const SecretTree& o) const {
  Writer a, b;
  write(a);
  o.write(b);
  // Settings are not compared, since write leaves them out.
  return suite_->id == o.suite_->id && a.bytes() == b.bytes();
}

}  // namespace tessary::mls
