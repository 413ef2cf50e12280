#pragma once
// Two devices of two wallets, each an engine on its own profile folder, holding one conversation
// with each other: the group is made with the MLS layer directly (create, Add, merge, join from the
// Welcome with the exported tree) and both sides get their ConvRec at epoch 1, saved.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/rng.hpp"
#include "chain/ledger.hpp"
#include "core/device.hpp"
#include "core/labels.hpp"
#include "core/mls_settings.hpp"
#include "crypto/primitives.hpp"
#include "tools/filled.hpp"
#include "tools/scripted_posts.hpp"
#include "tools/hash_rng.hpp"
#include "engine/deferred.hpp"
#include "engine/engine.hpp"
#include "engine/lookup.hpp"
#include "engine/requests.hpp"
#include "mls/group.hpp"
#include "mls/key_package.hpp"
#include "tools/fake_clock.hpp"
#include "tools/temp_dir.hpp"
#include "tools/two_source_ledger.hpp"

namespace tessary::engine::testing {

using tools::filled;

using tools::HashRng;

using tools::ScriptedPosts;

// One device: its engine and what it was made with.
struct Device {
  Device(std::filesystem::path folder, const Bytes32& wallet, std::uint8_t seed, const Clock& clock)
      : folder(std::move(folder)), wallet(wallet), rng(seed) {
    env.clock = &clock;
    env.rng = &rng;
    env.store.rng = &rng;
  }

  Result<Engine, EngineError> create(chain::LedgerHandle one, chain::LedgerHandle two,
                                     chain::IdentitySource identities) {
    return create_engine(folder, store::KeyKeeperChoice::profile_folder(), wallet, std::move(one), std::move(two),
                         std::move(identities), env);
  }
  Result<Engine, EngineError> open(chain::LedgerHandle one, chain::LedgerHandle two,
                                   chain::IdentitySource identities) {
    return open_engine(folder, store::KeyKeeperChoice::profile_folder(), std::move(one), std::move(two),
                       std::move(identities), env);
  }
  Engine& operator*() { return *engine; }
  Engine* operator->() { return &*engine; }

  std::filesystem::path folder;
  Bytes32 wallet;
  HashRng rng;
  EngineEnv env;
  std::optional<Engine> engine;
};

inline mls::MemberIdentity member_identity(const Engine& e) {
  mls::MemberIdentity id;
  id.credential = core::make_credential(e.wallet(), e.device_key()).credential;
  id.signature_private_key = e.device().private_key;
  id.capabilities = core::leaf_capabilities();
  return id;
}

inline Bytes32 exported32(const mls::Group& g, std::string_view label) {
  auto s = g.export_secret(label, {}, 32);
  EXPECT_TRUE(s);
  Bytes32 out{};
  if (s && s->size() == out.size()) std::copy(s->data(), s->data() + s->size(), out.begin());
  return out;
}

// The record of a conversation at the group's current epoch, as the inviting side keeps it.
inline store::ConvRec conversation_record(const mls::Group& g, const Bytes32& peer, const Bytes32& peer_device) {
  store::ConvRec c;
  c.id = g.group_id();
  c.peer = peer;
  c.state = store::ConvState::Active;
  c.peer_verified = true;
  c.epoch.number = g.epoch();
  c.epoch.tag = exported32(g, core::kLabelTag);
  c.epoch.wire = exported32(g, core::kLabelWire);
  c.peer_device = peer_device;
  return c;
}

// Makes the conversation between two open engines and saves both. `joiner_state` lets a test make
// the joining side's record a request. Returns the conversation id.
inline Bytes make_conversation(Engine& inviter, Engine& joiner, std::uint64_t now, Rng& rng,
                               store::ConvState joiner_state = store::ConvState::Active) {
  const auto& suite = *mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519);
  mls::KeyPackageParams params;
  const auto joiner_id = member_identity(joiner);
  params.credential = joiner_id.credential;
  params.signature_private_key = joiner_id.signature_private_key;
  params.lifetime = mls::Lifetime{now - 3600, now + 259200};
  params.capabilities = joiner_id.capabilities;
  auto bundle = mls::build_key_package(suite, params, joiner.storage(), rng);
  EXPECT_TRUE(bundle);

  auto group = mls::Group::create(inviter.storage(), core::group_create_config(), member_identity(inviter), now, rng);
  EXPECT_TRUE(group);
  auto added = group->commit_add({bundle->key_package}, now, rng);
  EXPECT_TRUE(added && added->welcome);
  EXPECT_TRUE(group->merge_pending_commit());
  auto joined = mls::Group::join(joiner.storage(), core::group_create_config(), *added->welcome, group->export_tree(),
                                 joiner.device().private_key);
  EXPECT_TRUE(joined);

  inviter.records().conversations.push_back(conversation_record(*group, joiner.wallet(), joiner.device_key()));
  auto theirs = conversation_record(*joined, inviter.wallet(), inviter.device_key());
  theirs.state = joiner_state;
  joiner.records().conversations.push_back(std::move(theirs));
  EXPECT_TRUE(save_state(inviter));
  EXPECT_TRUE(save_state(joiner));
  return group->group_id();
}

// Commits a key update of the device's conversation `id` (dropping a pending one first), queues it
// for a post room of `room` (below the commit's size it travels as a blob) and saves. Returns the
// commit, empty when a step failed.
inline Bytes queue_key_update(Device& d, BytesView id, std::uint64_t room) {
  auto group = load_group(d->storage(), id);
  auto* conv = find_conversation(d->records(), id);
  if (!group || conv == nullptr || (group->pending_commit() && !group->clear_pending_commit())) {
    ADD_FAILURE() << "no group to commit in";
    return {};
  }
  auto commit = group->commit_self_update(d.rng);
  auto context = make_context(*d);
  if (!commit || !context || !queue_commit_post(*context, d->records().outbox, *conv, commit->commit, room) ||
      !save_state(*d)) {
    ADD_FAILURE() << "the key update was not queued";
    return {};
  }
  return std::move(commit->commit);
}

// Alice invited Bob; both sides are at epoch 1 over the two-source fake ledger. Alice posts through
// `alice_posts`, which can fail chosen posts.
class ConversationTest : public ::testing::Test {
 protected:
  ConversationTest() {
    alice.engine.emplace(created(alice));
    bob.engine.emplace(created(bob));
    conv = another_conversation();
  }

  // One more conversation between the two, made the same way.
  Bytes another_conversation() { return make_conversation(*alice, *bob, now(), setup_rng); }
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wall_millis() / 1000); }

  chain::IdentitySource identities() const {
    return chain::IdentitySource(chain::IdentityDirectory{dir.path() / "identities"});
  }
  chain::LedgerHandle source_one(const Device& d) const {
    return &d == &alice ? chain::LedgerHandle(std::shared_ptr<chain::LedgerBackend>(alice_posts)) : fake.one();
  }
  Engine created(Device& d) {
    auto e = d.create(source_one(d), fake.two(), identities());
    if (!e) ADD_FAILURE() << to_string(e.error());
    return std::move(*e);
  }
  // Drops the device's engine and opens its profile again.
  Engine& reopen(Device& d) {
    d.engine.reset();
    auto e = d.open(source_one(d), fake.two(), identities());
    if (!e) ADD_FAILURE() << to_string(e.error());
    d.engine.emplace(std::move(*e));
    return *d.engine;
  }
  store::ConvRec& conv_of(Engine& e) { return conv_of(e, conv); }
  store::ConvRec& conv_of(Engine& e, const Bytes& id) {
    for (auto& c : e.records().conversations) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no conversation";
    return e.records().conversations.front();
  }

  test_support::TempDir dir{"tessary-conversation"};
  tools::FakeClock clock;
  tools::TwoSourceLedger fake;
  std::shared_ptr<ScriptedPosts> alice_posts = std::make_shared<ScriptedPosts>(fake.one());
  Device alice{dir.path() / "alice", filled(0xA1), 0xA1, clock};
  Device bob{dir.path() / "bob", filled(0xB2), 0xB2, clock};
  HashRng setup_rng{0x5E};
  Bytes conv;
};

}  // namespace tessary::engine::testing
