// The HPKE half of the suite operations, kept in its own unit so code that needs no HPKE links
// without it.
#include "mls/suite.hpp"

namespace tessary::mls {

namespace hpke = crypto::hpke;

// The HPKE info is the labeled context built from label and context, with base mode and empty
// associated data. Any seal failure becomes MlsError::Crypto, and the result carries the KEM
// output and the ciphertext.
Result<LabeledCiphertext, MlsError> encrypt_with_label(const CipherSuite& s, BytesView public_key,
                                                       std::string_view label, BytesView context,
                                                       BytesView plaintext, Rng& rng) {
  const auto info = labeled_context(label, context);
  auto sealed = hpke::seal_base(s.hpke, public_key, info, {}, plaintext, rng);
  if (!sealed) return unexpected(MlsError::Crypto);
  return LabeledCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

// Opening needs the same label and context used to seal; any failure is reported as
// DecryptionFailed, distinct from Crypto.
Result<SecretBytes, MlsError> decrypt_with_label(const CipherSuite& s, BytesView private_key,
                                                 std::string_view label, BytesView context, BytesView kem_output,
                                                 BytesView ciphertext) {
  const auto info = labeled_context(label, context);
  auto opened = hpke::open_base(s.hpke, kem_output, private_key, info, {}, ciphertext);
  if (!opened) return unexpected(MlsError::DecryptionFailed);
  return std::move(*opened);
}

Result<hpke::KeyPair, MlsError> generate_hpke_key_pair(const CipherSuite& s, Rng& rng) {
  auto kp = hpke::generate_key_pair(s.hpke.kem, rng);
  if (!kp) return unexpected(MlsError::Crypto);
  return std::move(*kp);
}

// Deterministic: the same ikm under the same KEM gives the same key pair, unlike
// generate_hpke_key_pair.
Result<hpke::KeyPair, MlsError> derive_hpke_key_pair(const CipherSuite& s, BytesView ikm) {
  auto kp = hpke::derive_key_pair(s.hpke.kem, ikm);
  if (!kp) return unexpected(MlsError::Crypto);
  return std::move(*kp);
}

}  // namespace tessary::mls
