// ML-KEM-768 decapsulation input handling. The first byte picks what the rest of the input becomes:
//   0: a ciphertext, of any length, for a fixed key: InvalidLength unless 1088 bytes; otherwise the
//      byte form and the parsed form of the key agree, and the result is J(z ‖ c) unless c is the
//      honest ciphertext for m = 0;
//   1: m ‖ (position, bit): encapsulation to the fixed key decapsulates to K, and the ciphertext with
//      that bit flipped decapsulates to J(z ‖ c');
//   2: an encapsulation key: accepted exactly when it is 1184 bytes and every 12-bit value is below q;
//   3: an XOR mask over the fixed decapsulation key: refused exactly when the embedded ek or H(ek)
//      changed or the size is wrong, and decapsulation never fails otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "crypto/mlkem768.hpp"
#include "crypto/sha3.hpp"

namespace {

using namespace tessary;
using namespace tessary::crypto;

void check(bool ok) {
  if (!ok) std::abort();
}

const MlKem768KeyPair& fixed_key() {
  static const MlKem768KeyPair kp = [] {
    Bytes seed(64);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return *mlkem768_keygen(seed);
  }();
  return kp;
}

const MlKem768DecapsKey& fixed_parsed() {
  static const MlKem768DecapsKey key = *MlKem768DecapsKey::parse(fixed_key().decaps_key);
  return key;
}

Bytes rejection_key(BytesView dk, BytesView ct) {
  Bytes j_input(dk.end() - 32, dk.end());
  append(j_input, ct);
  const auto k = shake256(j_input, 32);
  return Bytes(k->view().begin(), k->view().end());
}

Bytes bytes_of(const SecretArray<32>& s) { return Bytes(s.view().begin(), s.view().end()); }

void decaps_ciphertext(BytesView ct) {
  const auto& kp = fixed_key();
  auto ss = mlkem768_decaps(kp.decaps_key, ct);
  auto ss2 = fixed_parsed().decaps(ct);
  if (ct.size() != kMlKem768CiphertextSize) {
    check(!ss && ss.error() == CryptoError::InvalidLength);
    check(!ss2 && ss2.error() == CryptoError::InvalidLength);
    return;
  }
  check(ss && ss2 && bytes_of(*ss) == bytes_of(*ss2));
  // Encryption is deterministic, so each m has exactly one accepted ciphertext. The seeds hold the one
  // for m = 0; any other input must be rejected implicitly.
  static const MlKem768Encapsulation honest = *mlkem768_encaps_derand(kp.encaps_key, Bytes(32, 0));
  if (Bytes(ct.begin(), ct.end()) == honest.ciphertext) {
    check(bytes_of(*ss) == bytes_of(honest.shared));
  } else {
    check(bytes_of(*ss) == rejection_key(kp.decaps_key, ct));
  }
}

void encaps_then_flip(BytesView rest) {
  const auto& kp = fixed_key();
  Bytes m(32, 0);
  std::copy_n(rest.begin(), std::min<std::size_t>(32, rest.size()), m.begin());
  auto enc = mlkem768_encaps_derand(kp.encaps_key, m);
  check(enc.has_value());
  auto ss = mlkem768_decaps(kp.decaps_key, enc->ciphertext);
  check(ss && bytes_of(*ss) == bytes_of(enc->shared));
  if (rest.size() < 35) return;
  const std::size_t pos = ((std::size_t{rest[32]} << 8) | rest[33]) % kMlKem768CiphertextSize;
  Bytes bad = enc->ciphertext;
  bad[pos] ^= static_cast<std::uint8_t>(1u << (rest[34] % 8));
  auto rejected = fixed_parsed().decaps(bad);
  check(rejected && bytes_of(*rejected) == rejection_key(kp.decaps_key, bad));
}

void check_encaps_key(BytesView ek) {
  bool naive = ek.size() == kMlKem768EncapsKeySize;
  for (std::size_t i = 0; naive && i + 3 <= 1152; i += 3) {
    const unsigned a = ek[i] | ((ek[i + 1] & 0x0Fu) << 8);
    const unsigned b = (ek[i + 1] >> 4) | (static_cast<unsigned>(ek[i + 2]) << 4);
    naive = a < 3329 && b < 3329;
  }
  check(mlkem768_encaps_key_valid(ek) == naive);
  Bytes m(32, 7);
  auto enc = mlkem768_encaps_derand(ek, m);
  check(enc.has_value() == naive);
  if (!naive) check(enc.error() == CryptoError::InvalidPublicKey);
}

void tamper_decaps_key(BytesView mask) {
  const auto& kp = fixed_key();
  Bytes dk(kp.decaps_key.view().begin(), kp.decaps_key.view().end());
  bool checked_part_changed = false;
  for (std::size_t i = 0; i < mask.size() && i < dk.size(); ++i) {
    dk[i] ^= mask[i];
    if (mask[i] != 0 && i >= 1152 && i < 2368) checked_part_changed = true;
  }
  if (mask.size() > dk.size()) dk.resize(mask.size() - dk.size() - 1);  // a longer mask tries other sizes
  const bool size_ok = dk.size() == kMlKem768DecapsKeySize;
  Bytes ct(kMlKem768CiphertextSize, 0x5A);
  auto ss = mlkem768_decaps(dk, ct);
  auto parsed = MlKem768DecapsKey::parse(dk);
  const bool refuse = !size_ok || checked_part_changed;
  check(ss.has_value() == !refuse && parsed.has_value() == !refuse);
  if (refuse) {
    check(ss.error() == CryptoError::InvalidPrivateKey && parsed.error() == CryptoError::InvalidPrivateKey);
  } else {
    auto ss2 = parsed->decaps(ct);
    check(ss2 && bytes_of(*ss2) == bytes_of(*ss));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BytesView rest{data + 1, size - 1};
  switch (data[0] % 4) {
    case 0: decaps_ciphertext(rest); break;
    case 1: encaps_then_flip(rest); break;
    case 2: check_encaps_key(rest); break;
    default: tamper_decaps_key(rest); break;
  }
  return 0;
}
