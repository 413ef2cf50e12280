#pragma once
// The public ratchet tree (RFC 9420 §4, §7): nodes, resolutions, tree hash, parent hash, the
// changes proposals make, and the checks a received tree must pass. The tree always spans a
// power-of-two number of leaves; the wire form drops the blank nodes at its end.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"
#include "mls/suite.hpp"
#include "mls/tree_math.hpp"

namespace tessary::mls {

// One step of a filtered direct path: the path node and its child off the path.
struct PathStep {
  NodeIndex node;
  NodeIndex copath_child;
};

class Tree {
 public:
  Tree() = default;

  // Checks that leaves and parents sit where they belong and that the last node is not blank.
  static Result<Tree, MlsError> from_wire(const RatchetTree& nodes);
  RatchetTree to_wire() const;

  std::uint32_t leaf_count() const noexcept { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t width() const noexcept { return static_cast<std::uint32_t>(nodes_.size()); }
  bool blank(NodeIndex n) const { return n >= nodes_.size() || !nodes_[n].has_value(); }
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent_node(NodeIndex n) const;
  // The HPKE public key of a non-blank node.
  const Bytes* encryption_key(NodeIndex n) const;
  // Leaf indices of the non-blank leaves.
  std::vector<LeafIndex> members() const;

  void set_leaf(LeafIndex i, LeafNode leaf);
  void set_parent(NodeIndex n, ParentNode p);
  void blank_node(NodeIndex n);
  // Blanks every node on the leaf's direct path, not the leaf itself.
  void blank_direct_path(LeafIndex i);

  // Puts the leaf in the leftmost blank slot, growing the tree when none is free, and records it as
  // unmerged in every non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf);
  // Update: a new leaf for a member, its direct path blanked.
  void update_leaf(LeafIndex i, LeafNode leaf);
  // Remove: blanks the leaf and its direct path, then drops empty right halves.
  void remove_leaf(LeafIndex i);

  std::vector<NodeIndex> resolution(NodeIndex n) const;
  // The direct path with the nodes whose off-path child has an empty resolution left out.
  std::vector<PathStep> filtered_direct_path(LeafIndex i) const;

  Bytes tree_hash(const CipherSuite& s) const;
  Bytes node_hash(const CipherSuite& s, NodeIndex n) const;

  // Fills the parent_hash of each node on the leaf's filtered direct path, top down, and returns
  // the value the leaf itself must carry. The path nodes must have no unmerged leaves.
  Bytes set_path_parent_hashes(const CipherSuite& s, LeafIndex i);
  // The leaf's expected parent hash for the path nodes as they stand.
  Bytes path_parent_hash(const CipherSuite& s, LeafIndex i) const;

  // Every non-blank parent node chains back to a leaf through parent hashes.
  Status<MlsError> verify_parent_hashes(const CipherSuite& s) const;
  // Unmerged leaves name non-blank descendants, recorded at every non-blank node in between.
  Status<MlsError> verify_unmerged_leaves() const;
  // Leaf signatures (bound to the group for update and commit sources), credential support, and
  // distinct encryption and signature keys. Lifetimes are the caller's business.
  Status<MlsError> verify_leaves(const CipherSuite& s, BytesView group_id) const;
  // All of the above.
  Status<MlsError> validate(const CipherSuite& s, BytesView group_id) const;

  bool operator==(const Tree&) const = default;

 private:
  Bytes hash_excluding(const CipherSuite& s, NodeIndex n, const std::vector<LeafIndex>& excluded) const;
  void grow();
  void truncate();

  std::vector<std::optional<Node>> nodes_;
};

// Checks a leaf node on its own: signature, source-specific fields and extension support.
Status<MlsError> verify_leaf_node(const CipherSuite& s, const LeafNode& leaf, BytesView group_id, LeafIndex index);

}  // namespace tessary::mls
