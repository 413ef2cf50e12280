// Costs of the MLS operations the engine runs per message and per key package, on suite 0x004E.
#include <benchmark/benchmark.h>

#include "mls/framing.hpp"
#include "mls/key_package.hpp"

namespace {

using namespace tessary;
using namespace tessary::mls;

const CipherSuite& product() { return *find_suite(kSuiteXWingAes256Sha384Ed25519); }

GroupContext context() { return GroupContext{1, product().id, Bytes(16, 1), 7, Bytes(48, 2), Bytes(48, 3), {}}; }

void BM_ProtectAndOpenApplicationMessage(benchmark::State& state) {
  const auto& s = product();
  const auto ctx = context();
  const SecretBytes signer(Bytes(32, 9));
  const Bytes secret(48, 4);
  const Bytes sender_data(48, 5);
  SecretTree sending(s, secret, 2, RatchetSettings{5, UINT32_MAX});
  SecretTree receiving(s, secret, 2, RatchetSettings{5, UINT32_MAX});
  const Bytes text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    FramedContent fc{ctx.group_id, ctx.epoch, Sender{SenderType::Member, 1}, {}, text};
    auto ac = sign_content(s, WireFormat::PrivateMessage, std::move(fc), ctx, signer);
    auto pm = make_private_message(s, *ac, sending, sender_data, {}, system_rng());
    auto back = open_private_message(s, *pm, ctx, receiving, sender_data);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ProtectAndOpenApplicationMessage)->Arg(64)->Arg(2048);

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

void BM_ValidateKeyPackage(benchmark::State& state) {
  KeyPackageParams p;
  p.credential = Credential{CredentialType::Basic, Bytes(64, 1), {}};
  p.signature_private_key = SecretBytes(Bytes(32, 2));
  p.lifetime = Lifetime{0, 100};
  const auto kp = build_key_package(product(), p, system_rng())->key_package;
  for (auto _ : state) benchmark::DoNotOptimize(validate_key_package(kp, 50));
}
BENCHMARK(BM_ValidateKeyPackage);

}  // namespace
