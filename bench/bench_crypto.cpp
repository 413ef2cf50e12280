// Benchmarks of the crypto layer. Built in CI, not run. For medians:
//   bench_crypto --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// Inputs are fixed, derandomised where the API allows, so runs compare like with like.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "crypto/hpke.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/xwing.hpp"

namespace tessary::crypto {
namespace {

// Registers Google Benchmark cases for ML-KEM-768, X-Wing and HPKE, each building its keys and
// inputs before the timed loop and timing one call per iteration. filled() gives deterministic
// byte patterns, so seeds repeat across runs. must() stops the process on any setup failure rather
// than let a case time an error path. Paired cases time one operation from the raw key and from a
// parsed or expanded one, so their difference is the cost of preparing the key on each call.
Bytes filled(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  // Byte i is start + 7*i modulo 256; start 1 gives 1, 8, 15, 22 and so on.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + 7 * i);
  return b;
}

// Moves the value out of the Result; an error aborts, since this helper has no benchmark state to
// report through.
template <class T>
T must(Result<T, CryptoError> r) {
  if (!r) std::abort();
  return std::move(*r);
}

// ---- ML-KEM-768 --------------------------------------------------------------------------------------

void BM_MlKem768_KeyGen(benchmark::State& state) {
  // The same seed is used in every iteration, so each keygen does identical work.
  const Bytes seed = filled(kMlKem768KeySeedSize, 1);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_keygen(seed));
}
BENCHMARK(BM_MlKem768_KeyGen)->Unit(benchmark::kMicrosecond);

void BM_MlKem768_Encaps(benchmark::State& state) {
  const auto kp = must(mlkem768_keygen(filled(kMlKem768KeySeedSize, 1)));
  const Bytes m = filled(kMlKem768EncapsSeedSize, 2);
  // The derand variant takes the message seed m, so encapsulation draws no randomness and every
  // iteration encrypts the same input.
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_encaps_derand(kp.encaps_key, m));
}
BENCHMARK(BM_MlKem768_Encaps)->Unit(benchmark::kMicrosecond);

void BM_MlKem768_Decaps(benchmark::State& state) {
  const auto kp = must(mlkem768_keygen(filled(kMlKem768KeySeedSize, 1)));
  // The ciphertext is made once outside the loop, so only decapsulation is timed.
  const auto enc = must(mlkem768_encaps_derand(kp.encaps_key, filled(kMlKem768EncapsSeedSize, 2)));
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_decaps(kp.decaps_key, enc.ciphertext));
}
BENCHMARK(BM_MlKem768_Decaps)->Unit(benchmark::kMicrosecond);

// With the key parsed once (no decoding, hash check or matrix regeneration per call).
void BM_MlKem768_DecapsParsed(benchmark::State& state) {
  const auto kp = must(mlkem768_keygen(filled(kMlKem768KeySeedSize, 1)));
  const auto key = must(MlKem768DecapsKey::parse(kp.decaps_key));
  const auto enc = must(mlkem768_encaps_derand(kp.encaps_key, filled(kMlKem768EncapsSeedSize, 2)));
  for (auto _ : state) benchmark::DoNotOptimize(key.decaps(enc.ciphertext));
}
BENCHMARK(BM_MlKem768_DecapsParsed)->Unit(benchmark::kMicrosecond);

// Decapsulation that ends in implicit rejection must cost the same as the accepting one.
void BM_MlKem768_DecapsRejecting(benchmark::State& state) {
  const auto kp = must(mlkem768_keygen(filled(kMlKem768KeySeedSize, 1)));
  auto enc = must(mlkem768_encaps_derand(kp.encaps_key, filled(kMlKem768EncapsSeedSize, 2)));
  // Flipping the low bit of the first ciphertext byte makes decapsulation take the
  // implicit-rejection path on every call.
  enc.ciphertext[0] ^= 1;
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_decaps(kp.decaps_key, enc.ciphertext));
}
BENCHMARK(BM_MlKem768_DecapsRejecting)->Unit(benchmark::kMicrosecond);

// ---- X-Wing ------------------------------------------------------------------------------------------

void BM_XWing_KeyGen(benchmark::State& state) {
  const Bytes seed = filled(kXWingSeedSize, 3);
  for (auto _ : state) benchmark::DoNotOptimize(xwing_keygen(seed));
}
BENCHMARK(BM_XWing_KeyGen)->Unit(benchmark::kMicrosecond);

void BM_XWing_Encaps(benchmark::State& state) {
  const auto kp = must(xwing_keygen(filled(kXWingSeedSize, 3)));
  const Bytes eseed = filled(kXWingEncapsSeedSize, 4);
  // eseed fixes the encapsulation randomness, so every iteration encapsulates identically.
  for (auto _ : state) benchmark::DoNotOptimize(xwing_encaps(kp.public_key, BytesView{eseed}));
}
BENCHMARK(BM_XWing_Encaps)->Unit(benchmark::kMicrosecond);

// From the 32-byte seed: expands the key on every call.
void BM_XWing_Decaps(benchmark::State& state) {
  const auto kp = must(xwing_keygen(filled(kXWingSeedSize, 3)));
  const auto enc = must(xwing_encaps(kp.public_key, BytesView{filled(kXWingEncapsSeedSize, 4)}));
  for (auto _ : state) benchmark::DoNotOptimize(xwing_decaps(BytesView{kp.secret}, enc.ciphertext));
}
BENCHMARK(BM_XWing_Decaps)->Unit(benchmark::kMicrosecond);

// From a key expanded once.
void BM_XWing_DecapsExpanded(benchmark::State& state) {
  const auto kp = must(xwing_keygen(filled(kXWingSeedSize, 3)));
  // Expansion runs once here, and the loop calls the decaps overload that takes the expanded key.
  const auto key = must(xwing_expand(kp.secret));
  const auto enc = must(xwing_encaps(kp.public_key, BytesView{filled(kXWingEncapsSeedSize, 4)}));
  for (auto _ : state) benchmark::DoNotOptimize(xwing_decaps(key, enc.ciphertext));
}
BENCHMARK(BM_XWing_DecapsExpanded)->Unit(benchmark::kMicrosecond);

// ---- HPKE --------------------------------------------------------------------------------------------

// The knock's single-shot seal: X-Wing, HKDF-SHA384, AES-256-GCM over a 183-byte pointer. The
// encapsulation seed is fixed, so setup plus one seal is what seal_base costs.
const hpke::Suite kKnockSuite{hpke::KemId::XWing, hpke::KdfId::HkdfSha384, hpke::AeadId::Aes256Gcm};

void BM_Hpke_SealBase(benchmark::State& state) {
  // The recipient's key pair comes from a fixed 32-byte seed, so the public key is the same on
  // every run.
  const auto kp = must(hpke::derive_key_pair(kKnockSuite.kem, filled(32, 5)));
  const Bytes info = filled(48, 6), aad = filled(8, 7), pt = filled(183, 8), eseed = filled(kXWingEncapsSeedSize, 9);
  for (auto _ : state) {
    // Setup sits inside the loop, so each iteration encapsulates afresh from eseed and derives a
    // new context before its single seal.
    auto setup = must(hpke::setup_base_s(kKnockSuite, kp.public_key, info, system_rng(), BytesView{eseed}));
    benchmark::DoNotOptimize(setup.context.seal(aad, pt));
  }
}
BENCHMARK(BM_Hpke_SealBase)->Unit(benchmark::kMicrosecond);

void BM_Hpke_OpenBase(benchmark::State& state) {
  const auto kp = must(hpke::derive_key_pair(kKnockSuite.kem, filled(32, 5)));
  const Bytes info = filled(48, 6), aad = filled(8, 7), pt = filled(183, 8), eseed = filled(kXWingEncapsSeedSize, 9);
  // Sealed once before the loop; open_base is handed enc and the private key rather than a
  // context, so each iteration repeats decapsulation and the key schedule as well as the open.
  auto setup = must(hpke::setup_base_s(kKnockSuite, kp.public_key, info, system_rng(), BytesView{eseed}));
  const Bytes ct = must(setup.context.seal(aad, pt));
  for (auto _ : state) {
    benchmark::DoNotOptimize(hpke::open_base(kKnockSuite, setup.enc, kp.private_key, info, aad, ct));
  }
}
BENCHMARK(BM_Hpke_OpenBase)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessary::crypto
