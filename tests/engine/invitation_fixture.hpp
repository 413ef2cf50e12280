#pragma once
// Invitations written by hand for Bob's inbox: a group made with the MLS layer for Bob's key
// package, its payload as a blob of chosen chunks, and a knock at Bob's inbox, each at a chosen slot
// and spoiled as a test asks. Alice and Bob already share `conv`, with identity records for both.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/device.hpp"
#include "core/knock.hpp"
#include "core/labels.hpp"
#include "engine/blobs.hpp"
#include "engine/inbox.hpp"
#include "engine/join.hpp"
#include "engine/knocks.hpp"
#include "engine/payload.hpp"
#include "mls/codec.hpp"
#include "store/library_storage.hpp"
#include "tests/engine/epoch_fixture.hpp"

namespace tessary::engine::testing {

// A device that is not an engine: a wallet and a key pair, enough to sit in a group.
struct Stranger {
  Bytes32 wallet{};
  core::DeviceKeyPair device;

  mls::MemberIdentity identity() const {
    mls::MemberIdentity id;
    id.credential = core::make_credential(wallet, device.public_key).credential;
    id.signature_private_key = device.private_key;
    id.capabilities = core::leaf_capabilities();
    return id;
  }
};

struct InviteSpec {
  std::uint64_t knock_slot = 40;
  std::optional<std::uint64_t> start_slot{};  // none: the knock's slot
  std::uint16_t chunks = 1;
  int trailing = 0;            // bytes added after the payload (negative: cut from its end)
  bool served = true;          // false: the chunks never reach the ledger
  std::optional<Stranger> inviter{};  // none: Alice
  std::vector<Stranger> also{};       // further members added with Bob
};

struct Invite {
  core::Pointer pointer;
  chain::LedgerPost knock;
  Bytes group;
  Bytes32 bundle{};
};

class InvitationTest : public EpochTest {
 protected:
  const Bytes32 bob_inbox = core::inbox_tag(bob->wallet());

  Stranger stranger(const Bytes32& wallet) {
    auto d = core::generate_device_key_pair(setup_rng);
    EXPECT_TRUE(d);
    return {wallet, std::move(*d)};
  }

  // Bob's ordinary key package, held in his storage and listed in his records.
  const mls::KeyPackageBundle& bob_package() {
    if (!bob_kp_) {
      bob_kp_ = package_for(member_identity(*bob), bob->storage());
      bob->records().packages.push_back({bob_kp_->ref, false, now() - 3600, now() + 259200});
    }
    return *bob_kp_;
  }

  // The next invitation goes to a new package of Bob's.
  void fresh_package() { bob_kp_.reset(); }

  // A key-package post as publishing writes it: the format byte, then the package as an MLS message.
  struct PackagePost {
    Bytes data;
    Bytes ref;
  };
  PackagePost key_package_post(const mls::MemberIdentity& id, mls::Lifetime life, mls::KeyValueStore& storage) {
    mls::KeyPackageParams params;
    params.credential = id.credential;
    params.signature_private_key = id.signature_private_key;
    params.lifetime = life;
    params.capabilities = id.capabilities;
    auto b = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), params, storage, setup_rng);
    EXPECT_TRUE(b);
    auto encoded = mls::try_encode(mls::MlsMessage{1, b->key_package});
    EXPECT_TRUE(encoded);
    Bytes data{0x01};
    data.insert(data.end(), encoded->begin(), encoded->end());
    return {std::move(data), b->ref};
  }

  Invite invite(const InviteSpec& spec = {}) {
    const auto inviter = spec.inviter ? spec.inviter->identity() : member_identity(*alice);
    std::vector<mls::KeyPackage> added{bob_package().key_package};
    for (const auto& s : spec.also) added.push_back(package_for(s.identity(), scratch_).key_package);
    auto group = mls::Group::create(scratch_, core::group_create_config(), inviter, now(), setup_rng);
    EXPECT_TRUE(group);
    auto commit = group->commit_add(added, now(), setup_rng);
    EXPECT_TRUE(commit && commit->welcome);
    EXPECT_TRUE(group->merge_pending_commit());
    auto tree = mls::try_encode(group->export_tree());
    EXPECT_TRUE(tree);
    auto payload = encode_invitation_payload(*commit->welcome, *tree, spec.start_slot.value_or(spec.knock_slot));
    EXPECT_TRUE(payload);
    if (spec.trailing > 0) payload->insert(payload->end(), static_cast<std::size_t>(spec.trailing), 0);
    if (spec.trailing < 0) payload->resize(payload->size() - static_cast<std::size_t>(-spec.trailing));

    const std::size_t piece = (payload->size() + spec.chunks - 1) / spec.chunks;
    auto split = split_blob(setup_rng, *payload, piece);
    EXPECT_TRUE(split);
    EXPECT_EQ(split->pieces.size(), spec.chunks);
    chain::Signature link{};
    for (std::uint16_t i = 0; i < split->pieces.size(); ++i) {
      auto data = seal_blob_chunk(setup_rng, split->pointer, i, link, split->pieces[i]);
      EXPECT_TRUE(data);
      const auto slot = spec.knock_slot - split->pieces.size() + i;
      if (spec.served) {
        link = fake.add_post(split->pointer.context, *data, slot).signature;
      } else {
        link = tools::fake_signature(0xB10B0000 + i);
      }
    }
    split->pointer.last = link;

    auto knock = core::seal_knock(setup_rng, bob_package().key_package, bob->wallet(), split->pointer);
    EXPECT_TRUE(knock);
    const auto at = fake.add_post(bob_inbox, *knock, spec.knock_slot);
    Invite out;
    out.knock.pos = {at.slot, at.signature, 0};
    out.knock.data = *knock;
    out.group = group->group_id();
    out.bundle = *bundle_hash(split->pointer);
    out.pointer = std::move(split->pointer);
    return out;
  }

  // One junk transaction at Bob's inbox.
  chain::PostReceipt junk(std::uint64_t slot) { return fake.add_post(bob_inbox, Bytes{0x42}, slot); }

  Result<bool, EngineError> join(const Invite& inv, std::uint32_t attempts = 0, std::uint64_t budget = 100) {
    auto ctx = make_context(*bob);
    EXPECT_TRUE(ctx);
    budget_left = budget;
    return join_invitation(*ctx, *bob, inv.knock, attempts, now(), fake.slot(), budget_left, summary);
  }

  Status<EngineError> read() { return read_inbox(*bob, summary); }

  bool seen(const Invite& inv) {
    const auto& s = bob->records().seen_bundles;
    return std::find(s.begin(), s.end(), inv.bundle) != s.end();
  }
  const store::ConvRec* bob_conv(BytesView id) {
    for (const auto& c : bob->records().conversations) {
      if (std::ranges::equal(c.id, id)) return &c;
    }
    return nullptr;
  }
  std::vector<std::string> fault_texts() const {
    std::vector<std::string> out;
    for (const auto& f : summary.faults) out.push_back(to_string(f.error));
    return out;
  }

  std::uint64_t budget_left = 0;
  store::LibraryStorage scratch_;

 private:
  std::optional<mls::KeyPackageBundle> bob_kp_;
};

}  // namespace tessary::engine::testing
