/*
 * Computes node positions in the array layout with bit arithmetic. A node's level is its count of
 * trailing ones, children flip bits below that level, and a parent sets bit k and clears bit k+1.
 * Direct paths and copaths are built from repeated parent and sibling steps.
 */
#include "mls/tree_math.hpp"

#include <bit>

namespace tessary::mls {

std::uint32_t level(NodeIndex x) noexcept { return static_cast<std::uint32_t>(std::countr_one(x)); }

std::uint32_t node_width(std::uint32_t n_leaves) noexcept { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

NodeIndex root(std::uint32_t n_leaves) noexcept {
  const auto w = node_width(n_leaves);
  if (w == 0) return 0;
  // The root is the largest power of two within the width, minus one, so 3 leaves give width 5 and
  // root 3.
  return std::bit_floor(w) - 1;
}

std::optional<NodeIndex> left(NodeIndex x) noexcept {
  const auto k = level(x);
  if (k == 0) return std::nullopt;
  // Node 3 (level 2) has left child 3^2=1 and right child 3^6=5.
  return x ^ (1u << (k - 1));
}

std::optional<NodeIndex> right(NodeIndex x) noexcept {
  const auto k = level(x);
  if (k == 0) return std::nullopt;
  return x ^ (3u << (k - 1));
}

std::optional<NodeIndex> parent(NodeIndex x, std::uint32_t n_leaves) noexcept {
  const auto r = root(n_leaves);
  // Nodes beyond 2*root lie outside the tree.
  if (x == r || x > 2 * r) return std::nullopt;
  const auto k = level(x);
  const std::uint32_t b = (x >> (k + 1)) & 1u;
  // For example, node 5 (level 1, bit 2 set) gives (5|2)^4 = 3, and node 1 gives (1|2)^0 = 3.
  return (x | (1u << k)) ^ (b << (k + 1));
}

std::optional<NodeIndex> sibling(NodeIndex x, std::uint32_t n_leaves) noexcept {
  const auto p = parent(x, n_leaves);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  for (auto p = parent(x, n_leaves); p; p = parent(*p, n_leaves)) out.push_back(*p);
  return out;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  for (auto node = x; node != root(n_leaves);) {
    const auto s = sibling(node, n_leaves);
    const auto p = parent(node, n_leaves);
    if (!s || !p) break;
    out.push_back(*s);
    node = *p;
  }
  return out;
}

}  // namespace tessary::mls
