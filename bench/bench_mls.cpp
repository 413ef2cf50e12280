// Costs of the MLS operations the engine runs per message and per key package, on suite 0x004E.
#include <benchmark/benchmark.h>

#include "bench/runs.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/primitives.hpp"
#include "mls/framing.hpp"
#include "mls/group.hpp"
#include "mls/key_package.hpp"

namespace {

using namespace tessary;
using namespace tessary::mls;

// The suite every MLS benchmark here runs on, looked up on each call. The lookup's result is
// dereferenced without a check, so the suite id must be one find_suite knows.
const CipherSuite& product() { return *find_suite(kSuiteXWingAes256Sha384Ed25519); }

// A fixed context shared by signer and opener, so both sides agree on it without a real group. The
// message benchmark reads its group_id and epoch, 7, back into each FramedContent.
GroupContext context() { return GroupContext{1, product().id, Bytes(16, 1), 7, Bytes(48, 2), Bytes(48, 3), {}}; }

// Times one message's whole path per iteration: signing, encryption with the sending tree, then
// decryption and checking with the receiving tree.
void BM_ProtectAndOpenApplicationMessage(benchmark::State& state) {
  const auto& s = product();
  const auto ctx = context();
  const SecretBytes signer(Bytes(32, 9));
  const Bytes secret(48, 4);
  const Bytes sender_data(48, 5);
  // Both trees come from the same secret with identical settings, so the receiving side can derive
  // the key the sending side used for each message.
  SecretTree sending(s, secret, 2, RatchetSettings{5, UINT32_MAX});
  SecretTree receiving(s, secret, 2, RatchetSettings{5, UINT32_MAX});
  // The payload size comes from the benchmark's argument: 64 or 2048 bytes of 'a'.
  const Bytes text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    // Built anew inside the loop because sign_content takes it by move.
    FramedContent fc{ctx.group_id, ctx.epoch, Sender{SenderType::Member, 1}, {}, text};
    auto ac = sign_content(s, WireFormat::PrivateMessage, std::move(fc), ctx, signer);
    auto pm = make_private_message(s, *ac, sending, sender_data, {}, system_rng());
    // Opens with the same context and sender data the sender used; the timed figure covers sign,
    // seal and open together.
    auto back = open_private_message(s, *pm, ctx, receiving, sender_data);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ProtectAndOpenApplicationMessage)->Arg(64)->Arg(2048);

// Only key package creation is timed; the params are set once, and the last-resort extension is
// attached only here.
void BM_BuildKeyPackage(benchmark::State& state) {
  KeyPackageParams p;
  p.credential = Credential{CredentialType::Basic, Bytes(64, 1), {}};
  p.signature_private_key = SecretBytes(Bytes(32, 2));
  p.lifetime = Lifetime{0, 100};
  p.extensions = {last_resort_extension()};
  for (auto _ : state) {
    auto kp = build_key_package(product(), p, system_rng());
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_BuildKeyPackage);

// The package is built once before the loop, so only validate_key_package is timed.
void BM_ValidateKeyPackage(benchmark::State& state) {
  KeyPackageParams p;
  p.credential = Credential{CredentialType::Basic, Bytes(64, 1), {}};
  p.signature_private_key = SecretBytes(Bytes(32, 2));
  p.lifetime = Lifetime{0, 100};
  const auto kp = build_key_package(product(), p, system_rng())->key_package;
  // 50 falls between the lifetime bounds 0 and 100 set above.
  for (auto _ : state) benchmark::DoNotOptimize(validate_key_package(kp, 50));
}
BENCHMARK(BM_ValidateKeyPackage);

// The two-party conversation: create, add and join, 1000 100-byte messages each way, then 10
// self-updates taking turns, each staged and merged by the other side.
void BM_TwoPartyConversation(benchmark::State& state) {
  const std::uint64_t now = 1000;
  const Bytes text(100, 'm');
  // One seed fills both the credential and the signing key, so seeds 1 and 2 give Alice and Bob
  // distinct identities.
  auto identity = [](std::uint8_t seed) {
    MemberIdentity id;
    id.credential = Credential{CredentialType::Basic, Bytes(64, seed), {}};
    id.signature_private_key = SecretBytes(Bytes(32, seed));
    id.capabilities = Capabilities{{1}, {kSuiteXWingAes256Sha384Ed25519}, {kExtensionLastResort}, {}, {1}};
    return id;
  };
  const auto alice_id = identity(1);
  const auto bob_id = identity(2);
  auto& rng = system_rng();
  for (auto _ : state) {
    // Fresh stores each iteration: every conversation starts from nothing, and its setup is timed
    // along with the messages.
    MemoryKeyValueStore alice_store, bob_store;
    KeyPackageParams p;
    p.credential = bob_id.credential;
    p.signature_private_key = bob_id.signature_private_key;
    p.lifetime = Lifetime{0, now + 7257600};
    p.capabilities = bob_id.capabilities;
    // Bob's package is built into bob_store, the same store later handed to Group::join.
    const auto kp = build_key_package(product(), p, bob_store, rng)->key_package;

    auto alice = Group::create(alice_store, GroupConfig{}, alice_id, now, rng);
    auto out = alice->commit_add({kp}, now, rng);
    (void)alice->merge_pending_commit();
    // Bob joins only after Alice merged her add, from the Welcome and the tree Alice exports at
    // that point.
    auto bob = Group::join(bob_store, GroupConfig{}, *out->welcome, alice->export_tree(),
                           bob_id.signature_private_key);
    // A failed join ends the whole benchmark with an error instead of timing a half-built
    // conversation.
    if (!bob) {
      state.SkipWithError("join failed");
      return;
    }
    // 1000 rounds of one message each way, so 2000 messages per iteration.
    for (int i = 0; i < 1000; ++i) {
      benchmark::DoNotOptimize(bob->process(*alice->create_message(text, rng), now));
      benchmark::DoNotOptimize(alice->process(*bob->create_message(text, rng), now));
    }
    for (int i = 0; i < 10; ++i) {
      // Even turns Alice commits and Bob stages; odd turns the reverse, so each side self-updates
      // 5 times.
      Group& from = i % 2 == 0 ? *alice : *bob;
      Group& to = i % 2 == 0 ? *bob : *alice;
      auto commit = from.commit_self_update(rng);
      // The receiver must stage and merge the commit before the sender merges its own pending one;
      // std::get throws if the processed content holds no StagedCommit.
      auto staged = to.process(commit->commit, now);
      (void)to.merge_staged_commit(std::get<StagedCommit>(staged->content));
      (void)from.merge_pending_commit();
    }
  }
}
BENCHMARK(BM_TwoPartyConversation)->Unit(benchmark::kMillisecond)->Repetitions(tessary::bench::repetitions(5))->ReportAggregatesOnly(true);

// The conversation's primitive floor: the signatures, verifications, HMACs and AES-GCM seals and
// opens that one BM_TwoPartyConversation performs (counted in a profile of it), done alone on the
// fastest forms: a key expanded once, reused contexts. The commits' KEM work is left out.
void BM_TwoPartyConversationFloor(benchmark::State& state) {
  // Per-iteration counts of each primitive; seals and opens alternate between content-sized and
  // sender-data-sized inputs.
  constexpr int kSigns = 2025, kVerifies = 2097, kHmacs = 20950, kSeals = 4034, kOpens = 4043;
  // The signing key is expanded from its seed once, outside the loop, so signing reuses it.
  const auto key = *crypto::Ed25519SigningKey::from_seed(Bytes(32, 1));
  const Bytes tbs(200, 't');
  const auto signature = *key.sign(tbs);
  const auto public_key = key.public_key();
  const Bytes hmac_key(48, 'k'), hmac_data(40, 'd');
  const Bytes aead_key(32, 'a'), nonce(12, 'n'), aad(40, 'x');
  const Bytes content(120, 'c'), sender_data(12, 's');
  // Kept across seals so each append reuses the buffer's capacity; it is cleared before every seal
  // so one result never grows onto another.
  Bytes sealed;
  for (auto _ : state) {
    for (int i = 0; i < kSigns; ++i) benchmark::DoNotOptimize(key.sign(tbs));
    for (int i = 0; i < kVerifies; ++i) benchmark::DoNotOptimize(crypto::ed25519_verify(public_key, tbs, signature));
    for (int i = 0; i < kHmacs; ++i) benchmark::DoNotOptimize(crypto::hmac(crypto::HashAlg::Sha384, hmac_key, hmac_data));
    // Each message seals and opens its content and its sender data.
    for (int i = 0; i < kSeals; ++i) {
      sealed.clear();
      (void)crypto::aead_seal_append(crypto::AeadAlg::Aes256Gcm, aead_key, nonce, aad, i % 2 ? sender_data : content, sealed);
    }
    // These two seals fall inside the timed loop too, giving the opens real ciphertexts to check.
    const auto content_ct = *crypto::aes256gcm_seal(aead_key, nonce, aad, content);
    const auto sender_ct = *crypto::aes256gcm_seal(aead_key, nonce, aad, sender_data);
    // Even i opens the content ciphertext and odd i the sender data.
    for (int i = 0; i < kOpens; ++i) {
      benchmark::DoNotOptimize(crypto::aes256gcm_open(aead_key, nonce, aad, i % 2 ? sender_ct : content_ct));
    }
  }
}
BENCHMARK(BM_TwoPartyConversationFloor)->Unit(benchmark::kMillisecond)->Repetitions(tessary::bench::repetitions(5))->ReportAggregatesOnly(true);

}  // namespace
