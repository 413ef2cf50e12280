#pragma once
// Array-based binary tree arithmetic (RFC 9420 §4.1 and Appendix C). Leaves sit at even node
// indices; a tree of n leaves is laid out as the smallest full tree holding them. Node indices are
// 32-bit, so a tree holds at most 2^31 leaves.
#include <cstdint>
#include <optional>
#include <vector>

namespace tessary::mls {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

inline constexpr NodeIndex leaf_to_node(LeafIndex leaf) noexcept { return 2 * leaf; }
inline constexpr LeafIndex node_to_leaf(NodeIndex node) noexcept { return node / 2; }
inline constexpr bool is_leaf(NodeIndex node) noexcept { return node % 2 == 0; }

// Number of trailing one bits: 0 for leaves.
std::uint32_t level(NodeIndex x) noexcept;
// Nodes spanned by n leaves: 2(n-1)+1, and 0 for none.
std::uint32_t node_width(std::uint32_t n_leaves) noexcept;
NodeIndex root(std::uint32_t n_leaves) noexcept;

// Children of a parent node; none for a leaf.
std::optional<NodeIndex> left(NodeIndex x) noexcept;
std::optional<NodeIndex> right(NodeIndex x) noexcept;
// None for the root.
std::optional<NodeIndex> parent(NodeIndex x, std::uint32_t n_leaves) noexcept;
std::optional<NodeIndex> sibling(NodeIndex x, std::uint32_t n_leaves) noexcept;

// From the node's parent up to the root; empty for the root.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves);
// The sibling of the node and of each direct-path node below the root.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves);

}  // namespace tessary::mls
