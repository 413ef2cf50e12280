#include <gtest/gtest.h>

#include "mls/tree_math.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

std::optional<NodeIndex> opt(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<NodeIndex>();
}

TEST(TreeMath, MatchesVectors) {
  for (const auto& v : test::load_vectors("tree-math.json")) {
    const auto n = v["n_leaves"].get<std::uint32_t>();
    EXPECT_EQ(node_width(n), v["n_nodes"].get<std::uint32_t>());
    EXPECT_EQ(root(n), v["root"].get<NodeIndex>());
    for (NodeIndex x = 0; x < node_width(n); ++x) {
      EXPECT_EQ(left(x), opt(v["left"][x])) << n << " " << x;
      EXPECT_EQ(right(x), opt(v["right"][x])) << n << " " << x;
      EXPECT_EQ(parent(x, n), opt(v["parent"][x])) << n << " " << x;
      EXPECT_EQ(sibling(x, n), opt(v["sibling"][x])) << n << " " << x;
    }
  }
}

TEST(TreeMath, PathsInAnEightLeafTree) {
  EXPECT_EQ(direct_path(0, 8), (std::vector<NodeIndex>{1, 3, 7}));
  EXPECT_EQ(copath(0, 8), (std::vector<NodeIndex>{2, 5, 11}));
  EXPECT_EQ(direct_path(10, 8), (std::vector<NodeIndex>{9, 11, 7}));
  EXPECT_EQ(copath(10, 8), (std::vector<NodeIndex>{8, 13, 3}));
  EXPECT_TRUE(direct_path(7, 8).empty());
  EXPECT_TRUE(copath(7, 8).empty());
  EXPECT_TRUE(direct_path(0, 1).empty());
}

TEST(TreeMath, LeafCountsBetweenPowersOfTwo) {
  // Five leaves live in the eight-leaf layout: the root is 7 and every path ends there.
  EXPECT_EQ(root(5), 7u);
  EXPECT_EQ(direct_path(8, 5), (std::vector<NodeIndex>{9, 11, 7}));
  EXPECT_EQ(root(3), 3u);
  EXPECT_EQ(copath(4, 3), (std::vector<NodeIndex>{6, 1}));
  // A node beyond the layout has no parent rather than a wrong one.
  EXPECT_EQ(parent(40, 5), std::nullopt);
}

}  // namespace
}  // namespace tessary::mls
