/*
 * Gives each test party a deterministic identity, random source and in-memory store, all derived
 * from one seed, plus helpers to publish key packages and to reload a group from that store. Key
 * packages are built against the product suite and a fixed lifetime window, so tests can pick
 * times inside or outside it.
 */
#pragma once
// Members of product-suite groups for the group tests: each with its own storage and identity.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "tools/hash_rng.hpp"
#include "mls/group.hpp"
#include "mls/key_package.hpp"

namespace tessary::mls::test {

using tools::HashRng;

inline const CipherSuite& product_suite() { return *find_suite(kSuiteXWingAes256Sha384Ed25519); }

inline Capabilities product_capabilities() {
  return Capabilities{{kProtocolVersionMls10}, {kSuiteXWingAes256Sha384Ed25519}, {kExtensionLastResort}, {}, {1}};
}

// Key packages made in the tests live from this time for this long.
inline constexpr std::uint64_t kNotBefore = 1000;
inline constexpr std::uint64_t kLifetime = 7257600;

struct Party {
  // Two parties made from the same seed get identical credentials, signing keys and random
  // streams, while distinct seeds give distinct ones.
  explicit Party(std::uint8_t seed) : rng(seed) {
    id.credential = Credential{CredentialType::Basic, Bytes(64, seed), {}};
    id.signature_private_key = SecretBytes(Bytes(32, static_cast<std::uint8_t>(seed + 0x40)));
    id.capabilities = product_capabilities();
  }

  // The private halves go into this party's store, which a later join with the matching Welcome
  // reads from.
  KeyPackageBundle key_package(bool last_resort = false) {
    KeyPackageParams p;
    p.credential = id.credential;
    p.signature_private_key = id.signature_private_key;
    p.lifetime = Lifetime{kNotBefore, kNotBefore + kLifetime};
    p.capabilities = id.capabilities;
    if (last_resort) p.extensions.push_back(last_resort_extension());
    auto b = build_key_package(product_suite(), p, store, rng);
    EXPECT_TRUE(b);
    return *b;
  }

  Group& g() { return *group; }
  // Replaces the group in memory with what the store holds, so a test can check that a change was
  // persisted and not only held in memory.
  void reload() {
    auto loaded = Group::load(store, group->group_id());
    EXPECT_TRUE(loaded);
    group = std::move(*loaded);
  }

  HashRng rng;
  MemoryKeyValueStore store;
  MemberIdentity id;
  std::optional<Group> group;
};

}  // namespace tessary::mls::test
