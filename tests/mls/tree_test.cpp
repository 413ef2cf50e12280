/*
 * Checks the ratchet tree and TreeKEM against the interop vectors. Trees are decoded from their
 * wire form into Tree; the tests then check node hashes, resolutions and validation, refuse
 * hand-spoiled trees, and apply Add, Update and Remove proposals. The TreeKEM tests merge each
 * received update path into a copy of the tree and decrypt it with one member's private keys,
 * built by keys_of. The GroupContext from context_bytes is used as the encryption context. Paths
 * generated here must rebuild the sender's tree exactly for every receiver and yield the same
 * commit secret.
 */
#include <gtest/gtest.h>

#include "mls/treekem.hpp"
#include "tests/mls/test_rng.hpp"
#include "tests/mls/vectors.hpp"

namespace tessary::mls {
namespace {

using test::hx;

// A failed decode or shape check is recorded as a test failure; the vectors are expected to hold
// well-formed trees.
Tree read_tree(const nlohmann::json& j) {
  auto nodes = decode<RatchetTree>(hx(j));
  EXPECT_TRUE(nodes);
  auto t = Tree::from_wire(*nodes);
  EXPECT_TRUE(t);
  return *t;
}

TEST(Tree, ValidationVectors) {
  for (const auto& v : test::load_vectors("tree-validation.json")) {
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    const auto tree = read_tree(v["tree"]);
    const auto& hashes = v["tree_hashes"];
    // The vector lists one hash per node, so its length must equal the tree's node width.
    ASSERT_EQ(hashes.size(), tree.width());
    for (NodeIndex n = 0; n < tree.width(); ++n) {
      EXPECT_EQ(tree.node_hash(s, n), hx(hashes[n])) << n;
      std::vector<NodeIndex> expected;
      for (const auto& r : v["resolutions"][n]) expected.push_back(r.get<NodeIndex>());
      EXPECT_EQ(tree.resolution(n), expected) << n;
    }
    EXPECT_TRUE(tree.validate(s, hx(v["group_id"])));
    // Encoding, decoding and encoding again must give the same nodes.
    EXPECT_EQ(Tree::from_wire(tree.to_wire())->to_wire(), tree.to_wire());

    // Update and commit leaves are signed for their group: another group id breaks them.
    bool bound = false;
    // Leaves that came from a key package are not tied to a group. A tree made only of them would
    // still validate under any group id, so the negative check runs only when some member leaf has
    // another source.
    for (const auto i : tree.members()) bound = bound || tree.leaf(i)->leaf_node_source != LeafNodeSource::KeyPackage;
    if (bound) {
      EXPECT_FALSE(tree.validate(s, Bytes(3, 7)));
    }
  }
}

TEST(Tree, ValidationRefusesTamperedTrees) {
  // One vector serves as the untouched base. Each case below copies it and spoils exactly one
  // thing.
  const auto v = test::load_vectors("tree-validation.json")[2];
  const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
  const auto good = *decode<RatchetTree>(hx(v["tree"]));
  const auto gid = hx(v["group_id"]);

  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so the cases can sit in a
    // constant array.
    void (*spoil)(RatchetTree&);
  };
  const Case cases[] = {
      {"parent key changed",
       [](RatchetTree& t) {
         // Only the first parent node found is changed; the loop returns after flipping one bit of
         // its key.
         for (auto& n : t)
           if (n && std::holds_alternative<ParentNode>(*n)) {
             std::get<ParentNode>(*n).encryption_key.back() ^= 1;
             return;
           }
       }},
      {"leaf signature spoiled", [](RatchetTree& t) { std::get<LeafNode>(*t[0]).signature.back() ^= 1; }},
      {"unmerged leaf outside the subtree",
       [](RatchetTree& t) {
         // Odd positions in the array hold parent nodes, so stepping by two from 1 reaches only
         // those. The first one present gets an extra unmerged leaf.
         for (std::size_t i = 1; i < t.size(); i += 2)
           if (t[i]) {
             std::get<ParentNode>(*t[i]).unmerged_leaves.push_back(1000);
             return;
           }
       }},
      {"two leaves share an encryption key",
       [](RatchetTree& t) {
         // Node 2 is leaf 1, which receives leaf 0's encryption key.
         std::get<LeafNode>(*t[2]).encryption_key = std::get<LeafNode>(*t[0]).encryption_key;
       }},
  };
  for (const auto& c : cases) {
    auto nodes = good;
    c.spoil(nodes);
    auto t = Tree::from_wire(nodes);
    // from_wire still accepts each spoiled tree, so each fault has to be caught by validate.
    ASSERT_TRUE(t) << c.name;
    EXPECT_FALSE(t->validate(s, gid)) << c.name;
  }
  // Shape faults are refused before any check.
  auto even = good;
  // Dropping one node leaves an even node count, which no tree layout has.
  even.pop_back();
  EXPECT_FALSE(Tree::from_wire(even));
  auto trailing_blank = good;
  trailing_blank.push_back(std::nullopt);
  // Adding two blank nodes keeps the count odd, so the only fault left is the blank end.
  trailing_blank.push_back(std::nullopt);
  EXPECT_FALSE(Tree::from_wire(trailing_blank));
  auto misplaced = good;
  // A leaf copied into node 1 puts a leaf in a parent position.
  misplaced[1] = misplaced[0];
  EXPECT_FALSE(Tree::from_wire(misplaced));
}

TEST(Tree, OperationsVectors) {
  for (const auto& v : test::load_vectors("tree-operations.json")) {
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    auto tree = read_tree(v["tree_before"]);
    EXPECT_EQ(tree.tree_hash(s), hx(v["tree_hash_before"]));
    auto proposal = decode<Proposal>(hx(v["proposal"]));
    ASSERT_TRUE(proposal);
    // An Update names no leaf itself, so it is applied to the vector's proposal sender.
    const auto sender = v["proposal_sender"].get<LeafIndex>();
    if (auto* add = std::get_if<Add>(&*proposal)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (auto* up = std::get_if<Update>(&*proposal)) {
      tree.update_leaf(sender, up->leaf_node);
    } else if (auto* rm = std::get_if<Remove>(&*proposal)) {
      tree.remove_leaf(rm->removed);
    } else {
      FAIL() << "unexpected proposal type";
    }
    // The tree after the proposal is compared in its encoded wire form with the vector's bytes.
    EXPECT_EQ(encode(tree.to_wire()), hx(v["tree_after"]));
    EXPECT_EQ(tree.tree_hash(s), hx(v["tree_hash_after"]));
  }
}

// Gathers one member's private keys. Its leaf key sits at the leaf's node index. Each of its path
// secrets is turned into a node key, and that key's public half must match the key the tree holds
// at that node.
PrivateKeys keys_of(const CipherSuite& s, const Tree& tree, const nlohmann::json& leaf) {
  PrivateKeys keys;
  const auto index = leaf["index"].get<LeafIndex>();
  keys.emplace(leaf_to_node(index), NodeKey{SecretBytes(hx(leaf["encryption_priv"])),
                                            tree.leaf(index)->encryption_key});
  for (const auto& p : leaf["path_secrets"]) {
    auto k = node_key_from_path_secret(s, hx(p["path_secret"]));
    EXPECT_EQ(k->public_key, *tree.encryption_key(p["node"].get<NodeIndex>()));
    keys.emplace(p["node"].get<NodeIndex>(), std::move(*k));
  }
  return keys;
}

// Builds the encoded GroupContext with version 1, the vector's group id, epoch and transcript
// hash, and the given tree hash. The caller passes the hash of the tree after the path is merged.
Bytes context_bytes(const nlohmann::json& v, const CipherSuite& s, BytesView tree_hash) {
  GroupContext ctx{1,
                   s.id,
                   hx(v["group_id"]),
                   v["epoch"].get<std::uint64_t>(),
                   Bytes(tree_hash.begin(), tree_hash.end()),
                   hx(v["confirmed_transcript_hash"]),
                   {}};
  return encode(ctx);
}

TEST(TreeKem, ReceivedPathsMatchVectors) {
  for (const auto& v : test::load_vectors("treekem.json")) {
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    const auto tree = read_tree(v["ratchet_tree"]);
    const auto gid = hx(v["group_id"]);
    const auto& leaves = v["leaves_private"];
    for (const auto& up : v["update_paths"]) {
      const auto sender = up["sender"].get<LeafIndex>();
      auto path = decode<UpdatePath>(hx(up["update_path"]));
      ASSERT_TRUE(path);
      auto after = tree;
      // Merging into a copy keeps the original tree intact for the next update path.
      ASSERT_TRUE(merge_received_path(s, after, sender, *path, gid));
      ASSERT_EQ(after.tree_hash(s), hx(up["tree_hash_after"]));
      EXPECT_TRUE(after.verify_parent_hashes(s));
      const auto ctx = context_bytes(v, s, after.tree_hash(s));
      // path_secrets is indexed by leaf.
      for (const auto& leaf : leaves) {
        const auto& expected = up["path_secrets"][leaf["index"].get<std::size_t>()];
        // A null entry means this leaf has no path secret to recover from this sender, so it is
        // skipped.
        if (expected.is_null()) continue;
        // The private keys are taken from the tree before the merge, because the merge replaces
        // the keys on the sender's path.
        auto got = decrypt_path(s, after, sender, *path, keys_of(s, tree, leaf), ctx, {});
        ASSERT_TRUE(got) << mls_error_text(got.error());
        EXPECT_EQ(test::bytes_of(got->path_secret), hx(expected));
        EXPECT_EQ(test::bytes_of(got->commit_secret), hx(up["commit_secret"]));
      }
      // A path whose leaf was signed for another position is refused.
      auto moved = tree;
      // Shifting the sender by one, wrapping at the leaf count, turns sender 3 of 4 into 0. This
      // gives a different leaf with the same path.
      EXPECT_FALSE(merge_received_path(s, moved, (sender + 1) % tree.leaf_count(), *path, gid));
    }
  }
}

TEST(TreeKem, GeneratedPathsReachEveryMember) {
  test::CountingRng rng;
  for (const auto& v : test::load_vectors("treekem.json")) {
    const auto& s = *find_suite(v["cipher_suite"].get<std::uint16_t>());
    const auto tree = read_tree(v["ratchet_tree"]);
    const auto gid = hx(v["group_id"]);
    const auto& leaves = v["leaves_private"];
    for (const auto& sender_json : leaves) {
      const auto sender = sender_json["index"].get<LeafIndex>();
      auto made = tree;
      const auto* old = tree.leaf(sender);
      // The new leaf reuses the old credential, capabilities and extensions, so only its keys and
      // signature change.
      const LeafTemplate tmpl{old->credential, old->capabilities, old->extensions};
      // prepare_path rewrites the sender's path in made and returns the secrets that encrypt_path
      // then seals for the copath.
      auto prepared = prepare_path(s, made, sender, tmpl, hx(sender_json["signature_priv"]), gid, rng);
      ASSERT_TRUE(prepared);
      EXPECT_TRUE(made.verify_parent_hashes(s));
      const auto ctx = context_bytes(v, s, made.tree_hash(s));
      auto path = encrypt_path(s, made, *prepared, ctx, {}, rng);
      ASSERT_TRUE(path);
      for (const auto& receiver : leaves) {
        // The sender already holds every secret of its own path, so only the other members
        // decrypt.
        if (receiver["index"] == sender_json["index"]) continue;
        auto merged = tree;
        ASSERT_TRUE(merge_received_path(s, merged, sender, *path, gid));
        // Merging the public path must rebuild exactly the tree the sender built.
        EXPECT_EQ(merged, made);
        auto got = decrypt_path(s, merged, sender, *path, keys_of(s, tree, receiver), ctx, {});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->commit_secret, prepared->commit_secret);
      }
    }
  }
}

}  // namespace
}  // namespace tessary::mls
