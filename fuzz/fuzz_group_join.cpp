// Bob joins from whatever Welcome and ratchet tree alice hands him: raw bytes, or her genuine ones
// with bytes flipped or added. A refused join leaves his storage as it was; an accepted one is the
// group alice made.
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz/two_members.hpp"

namespace {

using namespace tessary;
using namespace tessary::fuzz;

struct Fixture {
  TwoMembers members;
  Bytes tree_bytes = mls::encode(members.tree);
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  Bytes welcome = f.members.welcome;
  Bytes tree_bytes = f.tree_bytes;
  switch (data[0] % 3) {
    case 0: {
      // u16 length of the Welcome, the Welcome, then the tree.
      if (rest.size() < 2) return 0;
      const std::size_t n = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
      welcome.assign(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(n));
      tree_bytes.assign(rest.begin() + 2 + static_cast<std::ptrdiff_t>(n), rest.end());
      break;
    }
    case 1:
      welcome = edited(welcome, rest);
      break;
    default:
      tree_bytes = edited(tree_bytes, rest);
      break;
  }
  std::optional<mls::RatchetTree> tree;
  if (!tree_bytes.empty()) {
    auto decoded = mls::decode<mls::RatchetTree>(tree_bytes);
    if (decoded) tree = std::move(*decoded);
  }

  MapStore store = f.members.bob_before_join;
  auto joined =
      mls::Group::join(store, mls::GroupConfig{}, welcome, tree, f.members.bob.id.signature_private_key);
  if (!joined) {
    require(store == f.members.bob_before_join);
    return 0;
  }
  const mls::Group& real = *f.members.bob.group;
  require(joined->group_id() == real.group_id() && joined->epoch() == real.epoch() &&
          joined->leaves() == real.leaves() && joined->own_leaf() == real.own_leaf());
  return 0;
}
