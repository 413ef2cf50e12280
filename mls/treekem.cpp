/*
 * Runs TreeKEM over Tree. A committer calls prepare_path, which rewrites its direct path and leaf
 * in the tree, then encrypt_path to seal each path secret for its copath resolution. A receiver
 * calls merge_received_path to place the sender's public keys, then decrypt_path, which opens one
 * secret with its own keys and hands it to derive_path_from to rebuild the keys above it. Both
 * sides chain secrets with the "path" label and end at the commit secret one step past the top.
 * prune_private_keys drops keys whose node was blanked or replaced.
 */
#include "mls/treekem.hpp"

#include <algorithm>

namespace tessary::mls {

namespace {

// Removes joiners' leaves, which appear here only as unmerged leaves, so joiners get no
// ciphertext. encrypt_path and decrypt_path must pass the same list so that ciphertext positions
// line up.
std::vector<NodeIndex> resolution_without(const Tree& tree, NodeIndex n, const std::vector<LeafIndex>& joiners) {
  auto res = tree.resolution(n);
  std::erase_if(res, [&](NodeIndex x) {
    return is_leaf(x) && std::find(joiners.begin(), joiners.end(), node_to_leaf(x)) != joiners.end();
  });
  return res;
}

}  // namespace

void prune_private_keys(const Tree& tree, PrivateKeys& keys) {
  std::erase_if(keys, [&](const auto& e) {
    // A key is kept only while its node is non-blank and holds exactly the matching public half.
    const auto* k = tree.encryption_key(e.first);
    return !k || *k != e.second.public_key;
  });
}

Result<NodeKey, MlsError> node_key_from_path_secret(const CipherSuite& s, BytesView path_secret) {
  auto node_secret = derive_secret(s, path_secret, "node");
  if (!node_secret) return unexpected(node_secret.error());
  auto kp = derive_hpke_key_pair(s, *node_secret);
  if (!kp) return unexpected(kp.error());
  return NodeKey{std::move(kp->private_key), std::move(kp->public_key)};
}

Result<PreparedPath, MlsError> prepare_path(const CipherSuite& s, Tree& tree, LeafIndex sender,
                                            const LeafTemplate& leaf_template, BytesView signature_private_key,
                                            BytesView group_id, Rng& rng) {
  // Turns the raw signature key bytes into a SigningKey and forwards to the overload below.
  auto signer = signing_key(s, signature_private_key);
  if (!signer) return unexpected(signer.error());
  return prepare_path(s, tree, sender, leaf_template, *signer, group_id, rng);
}

Result<PreparedPath, MlsError> prepare_path(const CipherSuite& s, Tree& tree, LeafIndex sender,
                                            const LeafTemplate& leaf_template, const SigningKey& signer,
                                            BytesView group_id, Rng& rng) {
  const auto* old_leaf = tree.leaf(sender);
  // The sender's leaf must exist, and its signature key carries over into the new leaf.
  if (!old_leaf) return unexpected(MlsError::BadSender);
  // Blanking removes the old path nodes along with their unmerged-leaf lists, so the new nodes
  // start with none, as set_path_parent_hashes requires.
  tree.blank_direct_path(sender);

  PreparedPath out;
  out.steps = tree.filtered_direct_path(sender);
  auto leaf_kp = generate_hpke_key_pair(s, rng);
  if (!leaf_kp) return unexpected(leaf_kp.error());
  // The lowest step gets nh random bytes, and each higher step derives its secret from the one
  // below with the "path" label.
  auto first = random_bytes(rng, s.nh);
  if (!first) return unexpected(first.error());

  SecretBytes secret = SecretBytes::take(std::move(*first));
  for (std::size_t i = 0; i < out.steps.size(); ++i) {
    if (i > 0) {
      auto next = derive_secret(s, secret, "path");
      if (!next) return unexpected(next.error());
      secret = std::move(*next);
    }
    auto key = node_key_from_path_secret(s, secret);
    if (!key) return unexpected(key.error());
    tree.set_parent(out.steps[i].node, ParentNode{key->public_key, {}, {}});
    out.keys.emplace(out.steps[i].node, std::move(*key));
    out.path_secrets.push_back(secret);
  }
  // The commit secret is one more derivation past the top step, and with no steps it comes
  // straight from the random secret.
  auto commit = derive_secret(s, secret, "path");
  if (!commit) return unexpected(commit.error());
  out.commit_secret = std::move(*commit);

  LeafNode leaf;
  leaf.encryption_key = leaf_kp->public_key;
  leaf.signature_key = old_leaf->signature_key;
  leaf.credential = leaf_template.credential;
  leaf.capabilities = leaf_template.capabilities;
  leaf.extensions = leaf_template.extensions;
  leaf.leaf_node_source = LeafNodeSource::Commit;
  // Parent hashes are set only after every path key is in place, since each hash covers a node's
  // key, and before signing the leaf that carries the result.
  leaf.parent_hash = tree.set_path_parent_hashes(s, sender);
  const LeafNodeTbsContext ctx{Bytes(group_id.begin(), group_id.end()), sender};
  auto sig = sign_with_label(s, signer, "LeafNodeTBS", leaf_node_tbs(leaf, ctx));
  if (!sig) return unexpected(sig.error());
  leaf.signature = std::move(*sig);
  tree.set_leaf(sender, leaf);
  // The leaf's private key is stored under its node index, alongside the path keys.
  out.keys.emplace(leaf_to_node(sender), NodeKey{std::move(leaf_kp->private_key), leaf_kp->public_key});
  out.leaf = std::move(leaf);
  return out;
}

Result<UpdatePath, MlsError> encrypt_path(const CipherSuite& s, const Tree& tree, const PreparedPath& path,
                                          BytesView context, const std::vector<LeafIndex>& joiners, Rng& rng) {
  UpdatePath out;
  out.leaf_node = path.leaf;
  for (std::size_t i = 0; i < path.steps.size(); ++i) {
    UpdatePathNode node;
    // Public keys are read from the tree that prepare_path wrote, so this must be given that same
    // tree.
    node.encryption_key = *tree.encryption_key(path.steps[i].node);
    // Ciphertexts follow resolution order, and decrypt_path picks its own by the same position.
    for (const auto r : resolution_without(tree, path.steps[i].copath_child, joiners)) {
      auto ct = encrypt_with_label(s, *tree.encryption_key(r), "UpdatePathNode", context, path.path_secrets[i], rng);
      if (!ct) return unexpected(ct.error());
      node.encrypted_path_secret.push_back(HpkeCiphertext{std::move(ct->kem_output), std::move(ct->ciphertext)});
    }
    out.nodes.push_back(std::move(node));
  }
  return out;
}

Status<MlsError> merge_received_path(const CipherSuite& s, Tree& tree, LeafIndex sender, const UpdatePath& path,
                                     BytesView group_id) {
  const auto* old_leaf = tree.leaf(sender);
  if (!old_leaf) return unexpected(MlsError::BadSender);
  const auto& leaf = path.leaf_node;
  // The leaf is checked before the tree is touched.
  if (leaf.leaf_node_source != LeafNodeSource::Commit) return unexpected(MlsError::InvalidValue);
  if (auto st = verify_leaf_node(s, leaf, group_id, sender); !st) return st;
  tree.blank_direct_path(sender);
  const auto steps = tree.filtered_direct_path(sender);
  // The received path needs exactly one node per step of the filtered path computed here.
  if (steps.size() != path.nodes.size()) return unexpected(MlsError::InvalidValue);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    tree.set_parent(steps[i].node, ParentNode{path.nodes[i].encryption_key, {}, {}});
  }
  // The recomputed chain must reproduce the parent hash the sender put in its leaf, and the leaf
  // is written only after it does.
  const auto expected = tree.set_path_parent_hashes(s, sender);
  if (expected != leaf.parent_hash) return unexpected(MlsError::InvalidValue);
  tree.set_leaf(sender, leaf);
  return {};
}

Result<DecryptedPath, MlsError> derive_path_from(const CipherSuite& s, const Tree& tree, LeafIndex sender,
                                                 NodeIndex node, SecretBytes path_secret) {
  const auto steps = tree.filtered_direct_path(sender);
  // The starting node must lie on the sender's filtered path, and that step and all above it are
  // then processed.
  auto it = std::find_if(steps.begin(), steps.end(), [&](const PathStep& p) { return p.node == node; });
  if (it == steps.end()) return unexpected(MlsError::InvalidValue);
  DecryptedPath out;
  out.node = node;
  // A copy of the received secret is kept before it moves into the chain.
  out.path_secret = path_secret;
  SecretBytes secret = std::move(path_secret);
  for (; it != steps.end(); ++it) {
    // The received secret is used unchanged at the starting node, and each higher step derives a
    // new one.
    if (it->node != node) {
      auto next = derive_secret(s, secret, "path");
      if (!next) return unexpected(next.error());
      secret = std::move(*next);
    }
    auto key = node_key_from_path_secret(s, secret);
    if (!key) return unexpected(key.error());
    const auto* pub = tree.encryption_key(it->node);
    // Every derived public key must equal the one already merged into the tree.
    if (!pub || *pub != key->public_key) return unexpected(MlsError::InvalidValue);
    out.keys.emplace(it->node, std::move(*key));
  }
  auto commit = derive_secret(s, secret, "path");
  if (!commit) return unexpected(commit.error());
  out.commit_secret = std::move(*commit);
  return out;
}

Result<DecryptedPath, MlsError> decrypt_path(const CipherSuite& s, const Tree& tree, LeafIndex sender,
                                             const UpdatePath& path, const PrivateKeys& own_keys,
                                             BytesView context, const std::vector<LeafIndex>& joiners) {
  const auto steps = tree.filtered_direct_path(sender);
  if (steps.size() != path.nodes.size()) return unexpected(MlsError::InvalidValue);
  // Steps are scanned from the bottom. The first resolution node the receiver holds a key for
  // selects both the step and the ciphertext, and the search ends there.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto res = resolution_without(tree, steps[i].copath_child, joiners);
    for (std::size_t j = 0; j < res.size(); ++j) {
      auto key = own_keys.find(res[j]);
      if (key == own_keys.end()) continue;
      const auto& cts = path.nodes[i].encrypted_path_secret;
      // The ciphertext count must equal the resolution size, so that position j names this
      // receiver's ciphertext.
      if (cts.size() != res.size()) return unexpected(MlsError::InvalidValue);
      auto secret = decrypt_with_label(s, key->second.private_key, "UpdatePathNode", context, cts[j].kem_output,
                                       cts[j].ciphertext);
      if (!secret) return unexpected(secret.error());
      return derive_path_from(s, tree, sender, steps[i].node, std::move(*secret));
    }
  }
  // None of the receiver's keys appears in any copath resolution.
  return unexpected(MlsError::NotFound);
}

}  // namespace tessary::mls
