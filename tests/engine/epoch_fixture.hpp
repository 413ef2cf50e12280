#pragma once
// The conversation fixture with identity records for both devices and hand-placed posts: a test puts
// each post at the slot it needs and moves the chain's slot, then runs epoch passes.
#include <optional>
#include <string>
#include <string_view>

#include "chain/identity_directory.hpp"
#include "core/frame.hpp"
#include "core/pointer.hpp"
#include "engine/content.hpp"
#include "engine/epochs.hpp"
#include "engine/lookup.hpp"
#include "engine/sealing.hpp"
#include "engine/updates.hpp"
#include "tests/engine/conversation_fixture.hpp"

namespace tessary::engine::testing {

class EpochTest : public ConversationTest {
 protected:
  EpochTest() {
    add_device(alice->wallet(), alice->device_key(), 1);
    add_device(bob->wallet(), bob->device_key(), 1);
    fake.set_slot(10);
    // Room for a key update in one post, so tests can place commits by hand; blob commits are
    // covered by the outbox and the end-to-end runs.
    fake.view(1).post_room = kWideRoom;
    fake.view(2).post_room = kWideRoom;
  }

  static constexpr std::uint64_t kWideRoom = 16384;

  void add_device(const Bytes32& wallet, const Bytes32& key, std::uint64_t slot) {
    auto d = chain::open_identity_directory(dir.path() / "identities");
    ASSERT_TRUE(d);
    ASSERT_TRUE(chain::file_add_device(*d, wallet, key, slot));
  }
  // Rewrites a device entry's revocation; the directory has no operation for it.
  void revoke(const Bytes32& wallet, const Bytes32& key, std::uint64_t slot) {
    const auto base = dir.path() / "identities";
    auto record = chain::read_record_file(base, wallet);
    ASSERT_TRUE(record && *record);
    for (auto& e : (*record)->devices) {
      if (e.key == key) e.revoked_slot = slot;
    }
    const auto text = chain::encode_identity_record(**record);
    test_support::write_raw(chain::record_path(base, wallet), Bytes(text.begin(), text.end()));
  }

  const Bytes32& tag_of(Device& d) { return conv_of(*d).epoch.tag; }

  // A text of `from`, sealed for its current epoch and queued nowhere.
  Bytes sealed_text(Device& from, std::string_view text) {
    auto ctx = make_context(*from);
    EXPECT_TRUE(ctx);
    auto group = load_group(from->storage(), conv);
    EXPECT_TRUE(group);
    auto data = encrypt_message(*ctx, *group, conv_of(*from), encode_text_content(text), ctx->post_room);
    EXPECT_TRUE(data);
    return data ? *data : Bytes{};
  }

  // Bytes sealed as a frame of the device's current epoch.
  Bytes sealed_frame(Device& d, std::uint8_t frame_class, BytesView body) {
    const auto& epoch = conv_of(*d).epoch;
    auto sealed = core::seal_frame(setup_rng, epoch.wire, core::SealDomain::Wire, epoch.tag,
                                   core::FrameClass{frame_class}, body);
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : Bytes{};
  }

  // A pointer post naming chunks that no source has yet: its candidate stays unresolved.
  Bytes unserved_pointer(Device& d, std::uint16_t chunks, std::uint32_t length, const chain::Signature& last) {
    core::Pointer p;
    p.context.fill(0x3C);
    p.chunks = chunks;
    p.length = length;
    p.last = last;
    return sealed_frame(d, core::FrameClass::kPointer, core::encode_blob_pointer(p));
  }

  // The device's key update as its commit post, taken out of its outbox; the commit stays pending
  // and the post is remembered among its own posts.
  Bytes key_update_post(Device& d) {
    const auto committed = commit_key_update(*d, conv);
    EXPECT_TRUE(committed) << (committed ? "" : to_string(committed.error()));
    auto& outbox = d->records().outbox;
    if (outbox.empty()) return {};
    Bytes data = outbox.back().data;
    outbox.pop_back();
    return data;
  }

  chain::PostReceipt post(Device& d, Bytes data, std::uint64_t slot) {
    return fake.add_post(tag_of(d), std::move(data), slot);
  }

  Result<EpochStep, EngineError> pass(Device& d) {
    auto step = read_epoch(*d, conv, summary);
    if (!step) ADD_FAILURE() << "pass failed: " << to_string(step.error());
    return step;
  }

  // Bob commits Alice's removal from the group and posts it at `slot`; the ledger moves well past it.
  void bob_removes_alice_at(std::uint64_t slot) {
    auto group = load_group(bob->storage(), conv);
    ASSERT_TRUE(group);
    auto removal = group->commit_remove({0}, setup_rng);
    ASSERT_TRUE(removal);
    post(bob, sealed_frame(bob, core::FrameClass::kCommit, removal->commit), slot);
    fake.set_slot(400);
  }

  // A key package of the member, valid around now, its private parts kept in `storage`.
  mls::KeyPackageBundle package_for(const mls::MemberIdentity& id, mls::KeyValueStore& storage) {
    mls::KeyPackageParams params;
    params.credential = id.credential;
    params.signature_private_key = id.signature_private_key;
    params.lifetime = mls::Lifetime{now() - 3600, now() + 259200};
    params.capabilities = id.capabilities;
    auto b = mls::build_key_package(*mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519), params, storage, setup_rng);
    EXPECT_TRUE(b);
    return std::move(*b);
  }

  // Stored messages of the conversation on that side.
  std::vector<std::string> texts(Device& d) {
    std::vector<std::string> out;
    for (const auto& m : d->records().messages) {
      if (m.conv == conv) out.push_back(m.text);
    }
    return out;
  }

  SyncSummary summary;
};

}  // namespace tessary::engine::testing
