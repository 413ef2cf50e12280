// Which inbox posts open as knocks for this profile, and the fingerprints of handled invitations.
#include <gtest/gtest.h>

#include "chain/ledger.hpp"
#include "core/device.hpp"
#include "core/knock.hpp"
#include "engine/knocks.hpp"
#include "mls/key_package.hpp"
#include "mls/suite.hpp"
#include "store/library_storage.hpp"
#include "tools/filled.hpp"

namespace tessary::engine {

using tools::filled;
namespace {

// A profile's packages in a bare library storage, and knocks sealed to them.
class KnockFixture : public ::testing::Test {
 protected:
  // Each test gets a new device key. Setting the records' wallet to wallet_ makes knocks sealed to
  // wallet_ belong to this profile.
  void SetUp() override {
    auto device = core::generate_device_key_pair(system_rng());
    ASSERT_TRUE(device);
    device_ = std::move(*device);
    records_.wallet = wallet_;
  }

  mls::KeyPackageBundle add_package() {
    const auto cred = core::make_credential(wallet_, device_.public_key);
    // The lifetime 0 to ~0ULL never expires, so whether a package is held depends only on its
    // private half being in storage.
    mls::KeyPackageParams params{cred.credential, device_.private_key, {0, ~0ULL}, core::leaf_capabilities(), {}, {}};
    auto bundle = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), params, storage_,
                                         system_rng());
    EXPECT_TRUE(bundle);
    records_.packages.push_back({bundle->ref, false, 0, ~0ULL});
    return std::move(*bundle);
  }

  // Only chunks and length vary between cases; these are the fields the limit cases check. last
  // keeps its default unless a test sets it.
  core::Pointer pointer(std::uint16_t chunks, std::uint32_t length, std::uint8_t fill = 1) {
    core::Pointer p;
    p.context = filled(fill);
    p.key = SecretArray<32>(filled(2));
    p.chunks = chunks;
    p.length = length;
    return p;
  }

  Bytes knock(const mls::KeyPackageBundle& to, const core::Pointer& p, const store::Bytes32& wallet) {
    auto k = core::seal_knock(system_rng(), to.key_package, wallet, p);
    EXPECT_TRUE(k);
    return *k;
  }

  // Returns an error for a local fault, an empty optional for a knock that is not this profile's,
  // and the opened bundle otherwise.
  Result<std::optional<OpenedBundle>, EngineError> open(BytesView data) {
    OperationContext context{storage_, device_, ledger_, ledger_, identities_, system_rng(), system_clock(), 3800, {}, {}};
    return open_bundle(context, records_, data);
  }

  const store::Bytes32 wallet_ = filled(0xA);
  core::DeviceKeyPair device_;
  store::LibraryStorage storage_;
  store::Records records_;
  chain::LedgerHandle ledger_{chain::FileLedger{}};
  chain::IdentitySource identities_{chain::IdentityDirectory{}};
};

TEST_F(KnockFixture, OpensOnlyUsableKnocksForHeldPackages) {
  const auto first = add_package();
  const auto spent = add_package();
  // Deleting the stored private half makes the package spent while its record stays listed.
  mls::delete_key_package(storage_, spent.ref);

  // The right size and class byte, but the remaining bytes do not match any held package.
  Bytes junk(core::kKnockSize, 0);
  junk[0] = core::kKnockClass;
  struct Case {
    const char* name;
    Bytes data;
    bool opens;
  };
  // The limits are 16 chunks and 16384 bytes: exactly these open, and one more of either does not.
  const Case cases[] = {
      {"a knock for a held package", knock(first, pointer(2, 5000), wallet_), true},
      {"a knock of the right size naming no package", junk, false},
      {"one byte short", Bytes(core::kKnockSize - 1, core::kKnockClass), false},
      {"sealed to another wallet's inbox", knock(first, pointer(2, 5000), filled(0xB)), false},
      {"a package spent by an earlier join", knock(spent, pointer(2, 5000), wallet_), false},
      {"16 chunks and 16384 bytes", knock(first, pointer(16, 16384), wallet_), true},
      {"17 chunks", knock(first, pointer(17, 100), wallet_), false},
      {"16385 bytes", knock(first, pointer(1, 16385), wallet_), false},
  };
  for (const auto& c : cases) {
    auto r = open(c.data);
    // Every case succeeds as a call. A knock that does not open is an empty optional, not an
    // error.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->has_value(), c.opens) << c.name;
  }

  // A package stored earlier with the same first 8 bytes is the only one tried.
  Bytes decoy = first.ref;
  // Flipping only the last byte keeps the first 8 bytes equal to the real reference. Because the
  // decoy is inserted first, it is the one tried, and the real knock no longer opens.
  decoy.back() ^= 1;
  records_.packages.insert(records_.packages.begin(), {decoy, false, 0, ~0ULL});
  EXPECT_FALSE(open(cases[0].data).value().has_value());
}

TEST_F(KnockFixture, AnInvitationKnockedTwiceIsReadOnce) {
  const auto package = add_package();
  const auto p = pointer(3, 9000);
  const Bytes once = knock(package, p, wallet_);
  const Bytes again = knock(package, p, wallet_);
  // Sealing is randomized, so two knocks for one pointer differ in bytes but share one bundle
  // hash.
  ASSERT_NE(once, again);

  auto first = open(once);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->bundle_hash, *bundle_hash(p));
  EXPECT_EQ(core::encode_blob_pointer((*first)->pointer), core::encode_blob_pointer(p));
  // Opening changes nothing: the same knock still opens until its bundle is remembered.
  EXPECT_TRUE(open(once).value().has_value());
  // Once the bundle hash is remembered, any knock for the same pointer stops opening.
  remember_bundle(records_, (*first)->bundle_hash);
  EXPECT_FALSE(open(again).value().has_value());
  // A different last-chunk signature is another invitation.
  auto other = pointer(3, 9000);
  // Changing last changes the bundle hash, so this counts as a new invitation even under the
  // remembered one.
  other.last[0] = 1;
  EXPECT_TRUE(open(knock(package, other, wallet_)).value().has_value());
}

TEST_F(KnockFixture, HeldPackagesAreThoseWhosePrivateHalfRemains) {
  const auto kept = add_package();
  const auto spent = add_package();
  mls::delete_key_package(storage_, spent.ref);
  EXPECT_TRUE(package_held(storage_, records_.packages[0]));
  EXPECT_FALSE(package_held(storage_, records_.packages[1]));
}

TEST(RememberBundle, KeepsTheNewest4096Once) {
  store::Records r;
  // Fills the list with kSeenBundlesKept distinct hashes. The index is split across the first two
  // bytes so every entry differs.
  for (std::uint32_t i = 0; i < kSeenBundlesKept; ++i) {
    store::Bytes32 h{};
    h[0] = static_cast<std::uint8_t>(i >> 8);
    h[1] = static_cast<std::uint8_t>(i);
    remember_bundle(r, h);
  }
  const auto oldest = r.seen_bundles.front();
  const auto second = r.seen_bundles[1];
  // Remembering a hash already held neither duplicates it nor moves it: the oldest stays at the
  // front.
  remember_bundle(r, second);
  EXPECT_EQ(r.seen_bundles.size(), kSeenBundlesKept);
  EXPECT_EQ(r.seen_bundles.front(), oldest);

  const auto fresh = filled(0xFF);
  // A new hash at full length pushes out the oldest, so the former second entry becomes the front.
  remember_bundle(r, fresh);
  EXPECT_EQ(r.seen_bundles.size(), kSeenBundlesKept);
  EXPECT_EQ(r.seen_bundles.front(), second);
  EXPECT_EQ(r.seen_bundles.back(), fresh);
}

}  // namespace
}  // namespace tessary::engine

namespace tessary::engine {
namespace {

// A reference too short to hold a prefix is passed over, however its bytes begin; a package the
// storage holds but cannot read is this device's fault, not a knock for someone else.
TEST_F(KnockFixture, AShortReferenceIsPassedOverAndADamagedPackageIsAnError) {
  const auto package = add_package();
  const Bytes data = knock(package, pointer(2, 5000), wallet_);
  const Bytes seven(package.ref.begin(), package.ref.begin() + 7);
  // A 7-byte reference, placed ahead of the real one, is too short for the prefix check and is
  // skipped without error.
  records_.packages.insert(records_.packages.begin(), {seven, false, 0, ~0ULL});
  auto opened = open(data);
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_TRUE(opened->has_value());

  // The storage entry that holds the package's private half, keyed by its reference.
  Bytes entry;
  // Looks for the storage key that ends in the package reference, comparing from the back, to find
  // the entry that holds the private half.
  storage_.read([&](const store::LibraryEntries& entries) {
    for (const auto& [key, value] : entries) {
      if (key.size() >= package.ref.size() && std::equal(package.ref.rbegin(), package.ref.rend(), key.rbegin())) {
        entry = key;
      }
    }
  });
  ASSERT_FALSE(entry.empty());
  // Overwrites the entry with bytes that no longer read as a package. The package still counts as
  // held, so opening must fail with an error rather than return empty.
  storage_.put(entry, Bytes{0x00, 0x05, 0x01});
  auto damaged = open(data);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), EngineError::mls("reading a key package"));
}

}  // namespace
}  // namespace tessary::engine
