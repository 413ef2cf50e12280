/*
 * Keeps the public ratchet tree as a flat array of optional nodes, with leaves at even indices and
 * parents at odd ones, sized for a power-of-two leaf count once it is non-empty. from_wire pads a
 * received array up to that size, and to_wire strips the trailing blanks again. The mutators add,
 * update and remove members by writing leaves, blanking direct paths, and growing or halving the
 * array. Resolutions and hashes recurse through left and right children. validate runs the
 * unmerged-leaf, parent-hash and leaf checks in that order and returns the first failure.
 */
#include "mls/tree.hpp"

#include <algorithm>
#include <set>

namespace tessary::mls {

namespace {

bool contains(const std::vector<LeafIndex>& v, LeafIndex x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Leaves under a node, as the half-open range [first, last).
std::pair<LeafIndex, LeafIndex> leaf_span(NodeIndex n) {
  // A node at level k covers 2^k leaves, and its leftmost descendant is n - (2^k - 1). For
  // example, n=3 (level 2) gives first node 0 and leaves [0,4), while n=5 (level 1) gives first
  // node 4 and leaves [2,4).
  const auto k = level(n);
  const NodeIndex first_node = n - ((1u << k) - 1);
  return {first_node / 2, first_node / 2 + (1u << k)};
}

bool under(NodeIndex n, LeafIndex leaf) {
  const auto [a, b] = leaf_span(n);
  return leaf >= a && leaf < b;
}

// Encodes the node's key, its own parent_hash and the sibling's tree hash as length-prefixed
// fields, then applies the suite hash. Callers choose whether parent_hash is the stored value or
// one being filled in from above.
Bytes parent_hash_of(const CipherSuite& s, const ParentNode& p, BytesView sibling_hash) {
  Writer w;
  w.opaque(p.encryption_key);
  w.opaque(p.parent_hash);
  w.opaque(sibling_hash);
  return suite_hash(s, w.bytes());
}

// Extension types 1 through 5 are exempt from the capability check in verify_leaf_node.
bool is_default_extension(std::uint16_t t) { return t >= 1 && t <= 5; }

}  // namespace

Result<Tree, MlsError> Tree::from_wire(const RatchetTree& nodes) {
  // A full layout always has an odd width, and a trailing blank would not survive to_wire, so both
  // are rejected.
  if (nodes.empty() || nodes.size() % 2 == 0 || !nodes.back()) return unexpected(MlsError::InvalidValue);
  if (nodes.size() > node_width(1u << 30)) return unexpected(MlsError::BadLength);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    const bool leaf_here = i % 2 == 0;
    // Even slots must hold leaves and odd slots parents, because add_leaf and encryption_key rely
    // on this with unchecked std::get.
    if (leaf_here != std::holds_alternative<LeafNode>(*nodes[i])) return unexpected(MlsError::InvalidValue);
  }
  Tree t;
  t.nodes_ = nodes;
  // Pads to the smallest power-of-two leaf count whose width covers the array, leaving the new
  // slots blank. For example, 5 nodes (3 leaves) become 7 nodes.
  std::uint32_t leaves = 1;
  while (node_width(leaves) < nodes.size()) leaves *= 2;
  t.nodes_.resize(node_width(leaves));
  return t;
}

RatchetTree Tree::to_wire() const {
  // The padding blanks at the end are dropped here, and from_wire's resize restores them.
  RatchetTree out = nodes_;
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

const LeafNode* Tree::leaf(LeafIndex i) const {
  // Checked first: doubling a leaf index past 2^31 would wrap to another leaf's node.
  if (i >= leaf_count()) return nullptr;
  const auto n = leaf_to_node(i);
  if (blank(n)) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[n]);
}

const ParentNode* Tree::parent_node(NodeIndex n) const {
  if (blank(n)) return nullptr;
  return std::get_if<ParentNode>(&*nodes_[n]);
}

const Bytes* Tree::encryption_key(NodeIndex n) const {
  if (blank(n)) return nullptr;
  if (const auto* l = std::get_if<LeafNode>(&*nodes_[n])) return &l->encryption_key;
  // Odd slots hold parents, so any non-leaf value here is read as a ParentNode.
  return &std::get<ParentNode>(*nodes_[n]).encryption_key;
}

std::vector<LeafIndex> Tree::members() const {
  std::vector<LeafIndex> out;
  for (LeafIndex i = 0; i < leaf_count(); ++i)
    if (leaf(i)) out.push_back(i);
  return out;
}

// Doubles the tree until the leaf's slot exists, so writing leaf 5 into a 4-leaf tree widens it to
// 8 leaves.
void Tree::set_leaf(LeafIndex i, LeafNode leaf) {
  while (leaf_to_node(i) >= nodes_.size()) grow();
  nodes_[leaf_to_node(i)] = Node{std::move(leaf)};
}

// Nothing is resized here, so n must already lie inside the array.
void Tree::set_parent(NodeIndex n, ParentNode p) { nodes_[n] = Node{std::move(p)}; }

void Tree::blank_node(NodeIndex n) {
  // Indices past the end already read as blank, so they are ignored.
  if (n < nodes_.size()) nodes_[n].reset();
}

void Tree::blank_direct_path(LeafIndex i) {
  for (const auto p : direct_path(leaf_to_node(i), leaf_count())) blank_node(p);
}

void Tree::grow() {
  // An empty tree grows to one leaf, and otherwise the leaf count doubles. For example, 4 leaves
  // (7 nodes) become 8 leaves (15 nodes).
  const auto leaves = nodes_.empty() ? 1u : leaf_count() * 2;
  nodes_.resize(node_width(leaves));
}

void Tree::truncate() {
  // Halves the tree while its whole right half of leaves is blank, stopping at one leaf. With
  // leaves 0 and 1 occupied out of 8, it shrinks to 4 leaves, then to 2. The resize keeps exactly
  // the left subtree, so the old root goes with the right half.
  while (leaf_count() > 1) {
    const auto half = leaf_count() / 2;
    bool right_empty = true;
    for (LeafIndex i = half; i < leaf_count(); ++i) right_empty = right_empty && !leaf(i);
    if (!right_empty) break;
    nodes_.resize(node_width(half));
  }
}

LeafIndex Tree::add_leaf(LeafNode leaf) {
  // Takes the leftmost blank leaf. If every slot is taken, grow doubles the tree and the slot at
  // the old leaf count is used.
  LeafIndex slot = 0;
  while (slot < leaf_count() && !blank(leaf_to_node(slot))) ++slot;
  if (slot >= leaf_count()) grow();
  nodes_[leaf_to_node(slot)] = Node{std::move(leaf)};
  // The direct path uses the grown size. Each non-blank parent above records the leaf as unmerged,
  // which puts the leaf into that parent's resolution.
  for (const auto p : direct_path(leaf_to_node(slot), leaf_count())) {
    if (blank(p)) continue;
    std::get<ParentNode>(*nodes_[p]).unmerged_leaves.push_back(slot);
  }
  return slot;
}

void Tree::update_leaf(LeafIndex i, LeafNode leaf) {
  nodes_[leaf_to_node(i)] = Node{std::move(leaf)};
  blank_direct_path(i);
}

void Tree::remove_leaf(LeafIndex i) {
  blank_node(leaf_to_node(i));
  blank_direct_path(i);
  // Blanking comes before truncation, so a half whose last occupant was this leaf can be dropped.
  truncate();
}

std::vector<NodeIndex> Tree::resolution(NodeIndex n) const {
  // Nodes past the end count as blank, with nothing beneath them.
  if (n >= nodes_.size()) return {};
  // A non-blank node resolves to itself plus its unmerged leaves, a blank leaf resolves to
  // nothing, and a blank parent resolves to its left resolution followed by its right. For
  // example, blank parent 1 over present leaf 0 and blank leaf 1 gives {0}.
  if (nodes_[n]) {
    std::vector<NodeIndex> out{n};
    if (const auto* p = std::get_if<ParentNode>(&*nodes_[n])) {
      for (const auto l : p->unmerged_leaves) out.push_back(leaf_to_node(l));
    }
    return out;
  }
  if (is_leaf(n)) return {};
  auto out = resolution(*left(n));
  const auto r = resolution(*right(n));
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

std::vector<PathStep> Tree::filtered_direct_path(LeafIndex i) const {
  const auto node = leaf_to_node(i);
  const auto dp = direct_path(node, leaf_count());
  const auto cp = copath(node, leaf_count());
  std::vector<PathStep> out;
  // cp[k] is the child of dp[k] that lies off the path, and a pair is kept only when that child
  // resolves to something. For leaf 0 of four leaves with leaves 2 and 3 blank, only node 1
  // remains, because node 5 resolves to nothing.
  for (std::size_t k = 0; k < dp.size() && k < cp.size(); ++k) {
    if (!resolution(cp[k]).empty()) out.push_back({dp[k], cp[k]});
  }
  return out;
}

Bytes Tree::hash_excluding(const CipherSuite& s, NodeIndex n, const std::vector<LeafIndex>& excluded) const {
  Writer w;
  // Leaf input is tag 1, the leaf index, a presence byte, then the leaf. A leaf listed in
  // `excluded` hashes as if blank.
  if (is_leaf(n)) {
    const auto li = node_to_leaf(n);
    w.u8(1);
    w.u32(li);
    const LeafNode* l = contains(excluded, li) ? nullptr : leaf(li);
    w.u8(l ? 1 : 0);
    if (l) tls_write(w, *l);
  } else {
    // Parent input is tag 2, a presence byte, the node with its excluded unmerged leaves removed,
    // then both child hashes. The hash therefore covers every leaf beneath n.
    w.u8(2);
    const ParentNode* p = parent_node(n);
    w.u8(p ? 1 : 0);
    if (p) {
      if (excluded.empty()) {
        tls_write(w, *p);
      } else {
        ParentNode trimmed = *p;
        std::erase_if(trimmed.unmerged_leaves, [&](LeafIndex l) { return contains(excluded, l); });
        tls_write(w, trimmed);
      }
    }
    w.opaque(hash_excluding(s, *left(n), excluded));
    w.opaque(hash_excluding(s, *right(n), excluded));
  }
  return suite_hash(s, w.bytes());
}

Bytes Tree::node_hash(const CipherSuite& s, NodeIndex n) const { return hash_excluding(s, n, {}); }

// With no leaves, root(0) is node 0, which lies past the end and hashes as a blank leaf.
Bytes Tree::tree_hash(const CipherSuite& s) const { return node_hash(s, root(leaf_count())); }

Bytes Tree::path_parent_hash(const CipherSuite& s, LeafIndex i) const {
  Bytes ph;
  const auto path = filtered_direct_path(i);
  // Walks the filtered path from the root down. Each node is hashed with parent_hash replaced by
  // the value computed for the node above it, and an empty result means some path node is blank.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const auto* p = parent_node(it->node);
    if (!p) return {};
    ParentNode with = *p;
    with.parent_hash = ph;
    ph = parent_hash_of(s, with, node_hash(s, it->copath_child));
  }
  return ph;
}

Bytes Tree::set_path_parent_hashes(const CipherSuite& s, LeafIndex i) {
  Bytes ph;
  const auto path = filtered_direct_path(i);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // The std::get needs every path node to be a non-blank parent, which prepare_path and
    // merge_received_path arrange with set_parent beforehand. The top-down order matters because
    // each value feeds the parent_hash of the node below.
    auto& p = std::get<ParentNode>(*nodes_[it->node]);
    p.parent_hash = ph;
    ph = parent_hash_of(s, p, node_hash(s, it->copath_child));
  }
  return ph;
}

Status<MlsError> Tree::verify_parent_hashes(const CipherSuite& s) const {
  // Parents sit at odd indices, so the scan steps by two.
  for (NodeIndex n = 1; n < nodes_.size(); n += 2) {
    const auto* p = parent_node(n);
    if (!p) continue;
    bool valid = false;
    for (int side = 0; side < 2 && !valid; ++side) {
      const NodeIndex c = side == 0 ? *left(n) : *right(n);
      const NodeIndex sib = side == 0 ? *right(n) : *left(n);
      // The parent is valid if either child c carries its chain. The sibling's hash, taken with
      // this parent's unmerged leaves removed, gives the value that some node d in c's resolution
      // must hold as parent_hash.
      const auto expected = parent_hash_of(s, *p, hash_excluding(s, sib, p->unmerged_leaves));
      std::set<NodeIndex> unmerged_below;
      for (const auto l : p->unmerged_leaves)
        if (under(c, l)) unmerged_below.insert(leaf_to_node(l));
      const auto res = resolution(c);
      for (const auto d : res) {
        const Bytes* d_hash = nullptr;
        // Among leaves, only commit-source leaves carry a parent hash that can match.
        if (const auto* dl = leaf(node_to_leaf(d)); is_leaf(d) && dl) {
          if (dl->leaf_node_source == LeafNodeSource::Commit) d_hash = &dl->parent_hash;
        } else if (const auto* dp = parent_node(d); !is_leaf(d) && dp) {
          d_hash = &dp->parent_hash;
        }
        if (!d_hash || *d_hash != expected) continue;
        // Apart from d, c's resolution may hold only this parent's unmerged leaves that lie under
        // c.
        std::set<NodeIndex> rest(res.begin(), res.end());
        rest.erase(d);
        if (rest == unmerged_below) {
          valid = true;
          break;
        }
      }
    }
    if (!valid) return unexpected(MlsError::InvalidValue);
  }
  return {};
}

Status<MlsError> Tree::verify_unmerged_leaves() const {
  for (NodeIndex n = 1; n < nodes_.size(); n += 2) {
    const auto* p = parent_node(n);
    if (!p) continue;
    for (const auto l : p->unmerged_leaves) {
      if (l >= leaf_count() || !leaf(l) || !under(n, l)) return unexpected(MlsError::InvalidValue);
      // Walks up from the unmerged leaf toward n. Every non-blank parent on the way must also list
      // the leaf, as add_leaf records it at all of them.
      for (const auto a : direct_path(leaf_to_node(l), leaf_count())) {
        if (a == n) break;
        const auto* mid = parent_node(a);
        if (mid && !contains(mid->unmerged_leaves, l)) return unexpected(MlsError::InvalidValue);
      }
    }
  }
  return {};
}

Status<MlsError> verify_leaf_node(const CipherSuite& s, const LeafNode& leaf, BytesView group_id, LeafIndex index) {
  // The signature is checked against content bound to this group id and leaf index.
  const LeafNodeTbsContext ctx{Bytes(group_id.begin(), group_id.end()), index};
  if (!verify_with_label(s, leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, ctx), leaf.signature)) {
    return unexpected(MlsError::BadSignature);
  }
  const auto& caps = leaf.capabilities;
  for (const auto& e : leaf.extensions) {
    if (!is_default_extension(e.extension_type) &&
        std::find(caps.extensions.begin(), caps.extensions.end(), e.extension_type) == caps.extensions.end()) {
      return unexpected(MlsError::InvalidValue);
    }
  }
  // The leaf must also list its own credential type among its capabilities.
  const auto cred = static_cast<std::uint16_t>(leaf.credential.credential_type);
  if (std::find(caps.credentials.begin(), caps.credentials.end(), cred) == caps.credentials.end()) {
    return unexpected(MlsError::InvalidValue);
  }
  return {};
}

Status<MlsError> Tree::verify_leaves(const CipherSuite& s, BytesView group_id) const {
  std::set<Bytes> enc_keys, sig_keys;
  std::set<std::uint16_t> cred_types;
  for (LeafIndex i = 0; i < leaf_count(); ++i) {
    const auto* l = leaf(i);
    if (!l) continue;
    // Stops at the first leaf that fails its own checks.
    if (auto st = verify_leaf_node(s, *l, group_id, i); !st) return st;
    // Signature keys must be distinct across leaves, and a failed set insert reveals a duplicate.
    if (!sig_keys.insert(l->signature_key).second) return unexpected(MlsError::InvalidValue);
    cred_types.insert(static_cast<std::uint16_t>(l->credential.credential_type));
  }
  // Encryption keys must be distinct across all nodes, leaves and parents alike.
  for (NodeIndex n = 0; n < nodes_.size(); ++n) {
    const auto* k = encryption_key(n);
    if (k && !enc_keys.insert(*k).second) return unexpected(MlsError::InvalidValue);
  }
  // Every member must be able to read every credential in use.
  for (LeafIndex i = 0; i < leaf_count(); ++i) {
    const auto* l = leaf(i);
    if (!l) continue;
    for (const auto t : cred_types) {
      const auto& c = l->capabilities.credentials;
      if (std::find(c.begin(), c.end(), t) == c.end()) return unexpected(MlsError::InvalidValue);
    }
  }
  return {};
}

Status<MlsError> Tree::validate(const CipherSuite& s, BytesView group_id) const {
  if (auto st = verify_unmerged_leaves(); !st) return st;
  if (auto st = verify_parent_hashes(s); !st) return st;
  return verify_leaves(s, group_id);
}

}  // namespace tessary::mls
