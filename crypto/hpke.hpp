#pragma once
// HPKE (RFC 9180), base mode only.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "crypto/error.hpp"
#include "crypto/primitives.hpp"
#include "crypto/xwing.hpp"

namespace tessary::crypto::hpke {

enum class KemId : std::uint16_t { DhKemX25519Sha256 = 0x0020, XWing = 0x647A };
enum class KdfId : std::uint16_t { HkdfSha256 = 0x0001, HkdfSha384 = 0x0002 };
enum class AeadId : std::uint16_t { Aes128Gcm = 0x0001, Aes256Gcm = 0x0002 };

struct Suite {
  KemId kem;
  KdfId kdf;
  AeadId aead;
};

// Sizes in bytes, named after the algorithm constants: Nenc, Npk, Nsk and the KEM's Nsecret; the
// AEAD's Nk, Nn and Nt; the KDF's Nh. An unknown identifier gives 0.
std::size_t nenc(KemId kem) noexcept;
std::size_t npk(KemId kem) noexcept;
std::size_t nsk(KemId kem) noexcept;
std::size_t nsecret(KemId kem) noexcept;
std::size_t nk(AeadId aead) noexcept;
std::size_t nn(AeadId aead) noexcept;
std::size_t nt(AeadId aead) noexcept;
std::size_t nh(KdfId kdf) noexcept;

struct KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

Result<KeyPair, CryptoError> derive_key_pair(KemId kem, BytesView ikm);
Result<KeyPair, CryptoError> generate_key_pair(KemId kem, Rng& rng);

class Context {
 public:
  Result<Bytes, CryptoError> seal(BytesView aad, BytesView plaintext);
  Result<SecretBytes, CryptoError> open(BytesView aad, BytesView ciphertext);
  Result<SecretBytes, CryptoError> export_secret(BytesView exporter_context, std::size_t length) const;

  // Internal state, filled by the key schedule.
  Suite suite{};
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
  std::uint64_t seq = 0;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

// Sender and receiver setup. `ikm_e`, when given, fixes the ephemeral key (test vectors only):
// for DHKEM it is the input of DeriveKeyPair, for X-Wing the 64-byte encapsulation seed. Otherwise
// the randomness comes from `rng`.
Result<SenderSetup, CryptoError> setup_base_s(const Suite& suite, BytesView pk_r, BytesView info, Rng& rng,
                                              std::optional<BytesView> ikm_e = std::nullopt);
Result<Context, CryptoError> setup_base_r(const Suite& suite, BytesView enc, BytesView sk_r, BytesView info);
// The same with an X-Wing private key expanded once by its holder, so no call expands the seed
// again. A suite whose KEM is not X-Wing is InvalidPrivateKey.
Result<Context, CryptoError> setup_base_r(const Suite& suite, BytesView enc, const XWingExpandedKey& sk_r,
                                          BytesView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};

Result<Sealed, CryptoError> seal_base(const Suite& suite, BytesView pk_r, BytesView info, BytesView aad,
                                      BytesView plaintext, Rng& rng);
Result<SecretBytes, CryptoError> open_base(const Suite& suite, BytesView enc, BytesView sk_r, BytesView info,
                                           BytesView aad, BytesView ciphertext);
Result<SecretBytes, CryptoError> open_base(const Suite& suite, BytesView enc, const XWingExpandedKey& sk_r,
                                           BytesView info, BytesView aad, BytesView ciphertext);

}  // namespace tessary::crypto::hpke
