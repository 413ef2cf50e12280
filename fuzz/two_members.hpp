#pragma once
// A real two-member group on suite 0x004E for the fuzz targets, built once and the same every run:
// "alice" creates it and adds "bob". The fuzzer plays alice; the target is bob's device.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "crypto/primitives.hpp"
#include "tools/hash_rng.hpp"
#include "tools/map_store.hpp"
#include "mls/group.hpp"
#include "mls/key_package.hpp"

namespace tessary::fuzz {

using tools::HashRng;
using tools::MapStore;

inline constexpr std::uint64_t kNow = 1'000'010;

inline void require(bool ok) {
  if (!ok) std::abort();
}

struct Member {
  explicit Member(std::uint8_t seed) : rng(seed) {
    id.credential = mls::Credential{mls::CredentialType::Basic, Bytes(64, seed), {}};
    id.signature_private_key = SecretBytes(Bytes(32, static_cast<std::uint8_t>(seed + 0x40)));
    id.capabilities = mls::Capabilities{{mls::kProtocolVersionMls10},
                                        {mls::kSuiteXWingAes256Sha384Ed25519},
                                        {mls::kExtensionLastResort},
                                        {},
                                        {1}};
  }
  mls::KeyPackageBundle key_package() {
    mls::KeyPackageParams p;
    p.credential = id.credential;
    p.signature_private_key = id.signature_private_key;
    p.lifetime = mls::Lifetime{kNow - 10, kNow + 7'257'600};
    p.capabilities = id.capabilities;
    auto made = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), p, store, rng);
    require(made.has_value());
    return std::move(*made);
  }

  HashRng rng;
  MapStore store;
  mls::MemberIdentity id;
  std::optional<mls::Group> group;
};

// Alice has made the group and added bob. `bob_before_join` is bob's storage holding only his key
// package, for the join target; `welcome` and `tree` are what alice sent him.
struct TwoMembers {
  Member alice{1};
  Member bob{2};
  MapStore bob_before_join;
  Bytes welcome;
  mls::RatchetTree tree;
  Bytes group_id;

  TwoMembers() {
    auto created = mls::Group::create(alice.store, mls::GroupConfig{}, alice.id, kNow, alice.rng);
    require(created.has_value());
    alice.group = std::move(*created);
    const auto kp = bob.key_package();
    bob_before_join = bob.store;
    auto added = alice.group->commit_add({kp.key_package}, kNow, alice.rng);
    require(added.has_value() && added->welcome.has_value());
    require(alice.group->merge_pending_commit().has_value());
    welcome = *added->welcome;
    tree = alice.group->export_tree();
    auto joined = mls::Group::join(bob.store, mls::GroupConfig{}, welcome, tree, bob.id.signature_private_key);
    require(joined.has_value());
    bob.group = std::move(*joined);
    group_id = alice.group->group_id();
  }
};

// Flips bytes of `base` as the input says: a count, then (u16 offset, u8 mask) triples; whatever
// follows is appended.
inline Bytes edited(Bytes base, std::span<const std::uint8_t> edits) {
  if (edits.empty()) return base;
  std::size_t count = edits[0];
  std::size_t at = 1;
  while (count-- > 0 && at + 3 <= edits.size()) {
    if (!base.empty()) {
      const std::size_t offset = ((std::size_t{edits[at]} << 8) | edits[at + 1]) % base.size();
      base[offset] ^= edits[at + 2];
    }
    at += 3;
  }
  base.insert(base.end(), edits.begin() + static_cast<std::ptrdiff_t>(std::min(at, edits.size())), edits.end());
  return base;
}

}  // namespace tessary::fuzz
