/*
 * Implements HPKE base mode over two KEMs, DHKEM(X25519, HKDF-SHA256) and X-Wing, with HKDF-SHA256
 * or SHA-384 and AES-GCM. The sender path is seal_base, setup_base_s, encap, key_schedule, then
 * Context::seal. The receiver path is open_base, setup_base_r, decap or expanded-key X-Wing
 * decapsulation, key_schedule, then Context::open. The key schedule turns the KEM's shared secret
 * and the caller's info into a Context holding the AEAD key, base nonce and exporter secret. Its
 * sequence number rises with each successful seal or open, so both sides must process messages in
 * the same order.
 */
#include "crypto/hpke.hpp"

#include <limits>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "crypto/sha3.hpp"
#include "crypto/xwing.hpp"

namespace tessary::crypto::hpke {

namespace {

// First byte of the key-schedule context; no PSK or authenticated mode is built here.
constexpr std::uint8_t kModeBase = 0x00;
constexpr std::size_t kX25519Size = 32;
constexpr std::size_t kMaxLabeledLength = 0xFFFF;  // L travels as two bytes

bool known(KemId kem) { return kem == KemId::DhKemX25519Sha256 || kem == KemId::XWing; }
bool known(KdfId kdf) { return kdf == KdfId::HkdfSha256 || kdf == KdfId::HkdfSha384; }
bool known(AeadId aead) { return aead == AeadId::Aes128Gcm || aead == AeadId::Aes256Gcm; }
// A suite is accepted only when all three of its ids are.
bool known(const Suite& s) { return known(s.kem) && known(s.kdf) && known(s.aead); }

// Any id but the first maps to the second, so these run only after a known() check.
HashAlg hash_alg(KdfId kdf) { return kdf == KdfId::HkdfSha256 ? HashAlg::Sha256 : HashAlg::Sha384; }
AeadAlg aead_alg(AeadId aead) { return aead == AeadId::Aes128Gcm ? AeadAlg::Aes128Gcm : AeadAlg::Aes256Gcm; }

std::uint8_t high(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t low(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

Bytes kem_suite_id(KemId kem) {
  const auto k = static_cast<std::uint16_t>(kem);
  // Five bytes: "KEM" and the id big-endian.
  return Bytes{'K', 'E', 'M', high(k), low(k)};
}

Bytes hpke_suite_id(const Suite& s) {
  const auto k = static_cast<std::uint16_t>(s.kem);
  const auto f = static_cast<std::uint16_t>(s.kdf);
  const auto a = static_cast<std::uint16_t>(s.aead);
  // Ten bytes: "HPKE", then the kem, kdf and aead ids, two bytes each.
  return Bytes{'H', 'P', 'K', 'E', high(k), low(k), high(f), low(f), high(a), low(a)};
}

SecretBytes labeled_extract(HashAlg alg, BytesView salt, BytesView suite_id, std::string_view label, BytesView ikm) {
  // Held as a secret buffer because ikm can be a DH output or a shared secret.
  SecretBytes labeled_ikm;
  labeled_ikm.append(as_bytes("HPKE-v1"));
  labeled_ikm.append(suite_id);
  labeled_ikm.append(as_bytes(label));
  labeled_ikm.append(ikm);
  return hkdf_extract(alg, salt, labeled_ikm);
}

Result<SecretBytes, CryptoError> labeled_expand(HashAlg alg, BytesView prk, BytesView suite_id, std::string_view label,
                                                BytesView info, std::size_t length) {
  // The length travels in two bytes, so anything past 65535 is refused before HKDF runs. A length
  // of 32 is written as 00 20.
  if (length > kMaxLabeledLength) return unexpected(CryptoError::HkdfOutputLengthInvalid);
  Bytes labeled_info;
  labeled_info.reserve(2 + 7 + suite_id.size() + label.size() + info.size());
  put_be(labeled_info, length, 2);
  append(labeled_info, std::string_view("HPKE-v1"));
  append(labeled_info, suite_id);
  append(labeled_info, label);
  append(labeled_info, info);
  return hkdf_expand(alg, prk, labeled_info, length);
}

Status<CryptoError> fill(Rng& rng, std::span<std::uint8_t> out) {
  if (!rng.fill(out)) return unexpected(CryptoError::InsufficientRandomness);
  return {};
}

// DHKEM(X25519, HKDF-SHA256): the KEM's own KDF is fixed, whatever the suite's KDF is.
Result<SecretBytes, CryptoError> dhkem_extract_and_expand(BytesView dh, BytesView kem_context) {
  const Bytes sid = kem_suite_id(KemId::DhKemX25519Sha256);
  const SecretBytes eae_prk = labeled_extract(HashAlg::Sha256, {}, sid, "eae_prk", dh);
  // Yields 32 bytes of shared secret, expanded from the DH output under the KEM's own suite id.
  return labeled_expand(HashAlg::Sha256, eae_prk, sid, "shared_secret", kem_context, nsecret(KemId::DhKemX25519Sha256));
}

Result<KeyPair, CryptoError> x25519_key_pair(SecretBytes sk) {
  auto pk = x25519_public(sk);
  if (!pk) return unexpected(pk.error());
  // The public key is derived from the secret, so the pair always matches.
  return KeyPair{std::move(sk), Bytes(pk->begin(), pk->end())};
}

Result<KeyPair, CryptoError> xwing_key_pair(BytesView seed) {
  auto kp = xwing_keygen(seed);
  if (!kp) return unexpected(kp.error());
  return KeyPair{std::move(kp->secret), std::move(kp->public_key)};
}

struct Encapsulated {
  SecretBytes shared_secret;
  Bytes enc;
};

Result<Encapsulated, CryptoError> encap(KemId kem, BytesView pk_r, Rng& rng, std::optional<BytesView> ikm_e) {
  // The recipient key's size is checked first, for both KEMs.
  if (pk_r.size() != npk(kem)) return unexpected(CryptoError::InvalidPublicKey);
  if (kem == KemId::XWing) {
    SecretArray<kXWingEncapsSeedSize> eseed;
    // A supplied ikm_e makes encapsulation deterministic and must be exactly the encapsulation
    // seed size; otherwise the seed is drawn from rng.
    if (ikm_e) {
      if (ikm_e->size() != eseed.size()) return unexpected(CryptoError::InvalidLength);
      eseed = SecretArray<kXWingEncapsSeedSize>(*ikm_e);
    } else if (auto ok = fill(rng, eseed.span()); !ok) {
      return unexpected(ok.error());
    }
    auto e = xwing_encaps(pk_r, eseed);
    if (!e) return unexpected(e.error());
    return Encapsulated{SecretBytes(e->shared.view()), std::move(e->ciphertext)};
  }

  // The DH path follows the same rule: derived from ikm_e when given, generated from rng
  // otherwise.
  Result<KeyPair, CryptoError> ephemeral = ikm_e ? derive_key_pair(kem, *ikm_e) : generate_key_pair(kem, rng);
  if (!ephemeral) return unexpected(ephemeral.error());
  // An all-zero DH result makes x25519 fail, and encapsulation fails with it.
  auto dh = x25519(ephemeral->private_key, pk_r);
  if (!dh) return unexpected(dh.error());
  // kem_context is enc followed by the recipient public key, and decap rebuilds it in the same
  // order.
  Bytes kem_context = ephemeral->public_key;
  append(kem_context, pk_r);
  auto shared = dhkem_extract_and_expand(*dh, kem_context);
  if (!shared) return unexpected(shared.error());
  return Encapsulated{std::move(*shared), std::move(ephemeral->public_key)};
}

Result<SecretBytes, CryptoError> decap(KemId kem, BytesView enc, BytesView sk_r) {
  if (enc.size() != nenc(kem)) return unexpected(CryptoError::InvalidLength);
  if (sk_r.size() != nsk(kem)) return unexpected(CryptoError::InvalidPrivateKey);
  if (kem == KemId::XWing) {
    auto ss = xwing_decaps(sk_r, enc);
    if (!ss) return unexpected(ss.error());
    return SecretBytes(ss->view());
  }

  auto dh = x25519(sk_r, enc);
  if (!dh) return unexpected(dh.error());
  // The receiver recomputes its own public key from sk_r to rebuild the sender's kem_context.
  auto pk_r = x25519_public(sk_r);
  if (!pk_r) return unexpected(pk_r.error());
  Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, *pk_r);
  return dhkem_extract_and_expand(*dh, kem_context);
}

Result<Context, CryptoError> key_schedule(const Suite& suite, BytesView shared_secret, BytesView info) {
  const HashAlg alg = hash_alg(suite.kdf);
  const Bytes sid = hpke_suite_id(suite);
  // Base mode: no PSK, so psk and psk_id are empty.
  const SecretBytes psk_id_hash = labeled_extract(alg, {}, sid, "psk_id_hash", {});
  const SecretBytes info_hash = labeled_extract(alg, {}, sid, "info_hash", info);
  // The context is the mode byte, psk_id_hash and info_hash; with SHA-384 that is 1 + 48 + 48 = 97
  // bytes.
  Bytes context{kModeBase};
  append(context, psk_id_hash);
  append(context, info_hash);
  // The shared secret is the salt of this extract, so key, nonce and exporter secret all depend on
  // it.
  const SecretBytes secret = labeled_extract(alg, shared_secret, sid, "secret", {});

  Context ctx;
  ctx.suite = suite;
  auto key = labeled_expand(alg, secret, sid, "key", context, nk(suite.aead));
  if (!key) return unexpected(key.error());
  auto base_nonce = labeled_expand(alg, secret, sid, "base_nonce", context, nn(suite.aead));
  if (!base_nonce) return unexpected(base_nonce.error());
  auto exporter_secret = labeled_expand(alg, secret, sid, "exp", context, nh(suite.kdf));
  if (!exporter_secret) return unexpected(exporter_secret.error());
  // Fields are stored only after all three expansions succeed.
  ctx.key = std::move(*key);
  ctx.base_nonce = std::move(*base_nonce);
  ctx.exporter_secret = std::move(*exporter_secret);
  return ctx;
}

// base_nonce XOR the sequence number, big-endian and left-padded to Nn bytes.
Result<SecretBytes, CryptoError> compute_nonce(const Context& ctx) {
  // A base nonce of any other size is refused before the XOR below.
  if (ctx.base_nonce.size() != kAeadNonceSize) return unexpected(CryptoError::InvalidLength);
  SecretBytes nonce(ctx.base_nonce);
  // Example: with seq 1 only the last byte is XORed with 0x01, and with seq 256 the
  // second-to-last. Only the last 8 bytes can change, since seq is 64 bits.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kAeadNonceSize - 1 - i] ^= static_cast<std::uint8_t>(ctx.seq >> (8 * i));
  }
  return nonce;
}

// The counter is 64 bits wide, far below the 2^96 - 1 an AES-GCM nonce would allow; its last value
// is never used so that the increment after it cannot wrap.
constexpr std::uint64_t kSeqLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::size_t nenc(KemId kem) noexcept {
  switch (kem) {
    case KemId::DhKemX25519Sha256: return kX25519Size;
    case KemId::XWing: return kXWingCiphertextSize;
  }
  // Unknown ids give 0 from every size helper; the setup functions refuse unknown suites before
  // relying on any size.
  return 0;
}

std::size_t npk(KemId kem) noexcept {
  switch (kem) {
    case KemId::DhKemX25519Sha256: return kX25519Size;
    case KemId::XWing: return kXWingPublicSize;
  }
  return 0;
}

std::size_t nsk(KemId kem) noexcept {
  switch (kem) {
    case KemId::DhKemX25519Sha256: return kX25519Size;
    // An X-Wing private key is kept as its seed, so its size is the seed size.
    case KemId::XWing: return kXWingSeedSize;
  }
  return 0;
}

std::size_t nsecret(KemId kem) noexcept {
  switch (kem) {
    case KemId::DhKemX25519Sha256: return 32;
    case KemId::XWing: return kXWingSharedSize;
  }
  return 0;
}

std::size_t nk(AeadId aead) noexcept { return known(aead) ? aead_key_size(aead_alg(aead)) : 0; }
std::size_t nn(AeadId aead) noexcept { return known(aead) ? kAeadNonceSize : 0; }
std::size_t nt(AeadId aead) noexcept { return known(aead) ? kAeadTagSize : 0; }
std::size_t nh(KdfId kdf) noexcept { return known(kdf) ? hash_size(hash_alg(kdf)) : 0; }

Result<KeyPair, CryptoError> derive_key_pair(KemId kem, BytesView ikm) {
  if (kem == KemId::XWing) {
    // For X-Wing, SHAKE256 stretches ikm to one seed, which keygen expands into the pair.
    auto seed = shake256(ikm, kXWingSeedSize);
    if (!seed) return unexpected(seed.error());
    return xwing_key_pair(*seed);
  }
  if (kem != KemId::DhKemX25519Sha256) return unexpected(CryptoError::UnsupportedAlgorithm);
  // For X25519 any 32 bytes are a private key, so no rejection loop is needed.
  const Bytes sid = kem_suite_id(kem);
  const SecretBytes dkp_prk = labeled_extract(HashAlg::Sha256, {}, sid, "dkp_prk", ikm);
  // The expanded bytes serve directly as the X25519 secret.
  auto sk = labeled_expand(HashAlg::Sha256, dkp_prk, sid, "sk", {}, nsk(kem));
  if (!sk) return unexpected(sk.error());
  return x25519_key_pair(std::move(*sk));
}

Result<KeyPair, CryptoError> generate_key_pair(KemId kem, Rng& rng) {
  if (!known(kem)) return unexpected(CryptoError::UnsupportedAlgorithm);
  SecretBytes sk(nsk(kem));
  // For X-Wing the random bytes are the seed handed to keygen.
  if (auto ok = fill(rng, sk.span()); !ok) return unexpected(ok.error());
  if (kem == KemId::XWing) return xwing_key_pair(sk);
  return x25519_key_pair(std::move(sk));
}

Result<Bytes, CryptoError> Context::seal(BytesView aad, BytesView plaintext) {
  if (!known(suite.aead)) return unexpected(CryptoError::UnsupportedAlgorithm);
  // The counter is tested before use and advanced only after success, so a failed open leaves the
  // context at the same sequence number.
  if (seq >= kSeqLimit) return unexpected(CryptoError::MessageLimitReached);
  auto nonce = compute_nonce(*this);
  if (!nonce) return unexpected(nonce.error());
  auto ct = aead_seal(aead_alg(suite.aead), key, *nonce, aad, plaintext);
  if (!ct) return unexpected(ct.error());
  ++seq;
  return ct;
}

Result<SecretBytes, CryptoError> Context::open(BytesView aad, BytesView ciphertext) {
  if (!known(suite.aead)) return unexpected(CryptoError::UnsupportedAlgorithm);
  if (seq >= kSeqLimit) return unexpected(CryptoError::MessageLimitReached);
  auto nonce = compute_nonce(*this);
  if (!nonce) return unexpected(nonce.error());
  auto pt = aead_open(aead_alg(suite.aead), key, *nonce, aad, ciphertext);
  if (!pt) return unexpected(pt.error());
  ++seq;
  return pt;
}

// Leaves seq unchanged, so exports may be taken at any point and in any number.
Result<SecretBytes, CryptoError> Context::export_secret(BytesView exporter_context, std::size_t length) const {
  if (!known(suite.kdf)) return unexpected(CryptoError::UnsupportedAlgorithm);
  return labeled_expand(hash_alg(suite.kdf), exporter_secret, hpke_suite_id(suite), "sec", exporter_context, length);
}

Result<SenderSetup, CryptoError> setup_base_s(const Suite& suite, BytesView pk_r, BytesView info, Rng& rng,
                                              std::optional<BytesView> ikm_e) {
  if (!known(suite)) return unexpected(CryptoError::UnsupportedAlgorithm);
  auto e = encap(suite.kem, pk_r, rng, ikm_e);
  if (!e) return unexpected(e.error());
  auto ctx = key_schedule(suite, e->shared_secret, info);
  if (!ctx) return unexpected(ctx.error());
  return SenderSetup{std::move(e->enc), std::move(*ctx)};
}

Result<Context, CryptoError> setup_base_r(const Suite& suite, BytesView enc, BytesView sk_r, BytesView info) {
  if (!known(suite)) return unexpected(CryptoError::UnsupportedAlgorithm);
  auto shared = decap(suite.kem, enc, sk_r);
  if (!shared) return unexpected(shared.error());
  return key_schedule(suite, *shared, info);
}

Result<Sealed, CryptoError> seal_base(const Suite& suite, BytesView pk_r, BytesView info, BytesView aad,
                                      BytesView plaintext, Rng& rng) {
  // seal_base passes no ikm_e, so the ephemeral material comes from rng; the context seals one
  // message at seq 0 and is dropped.
  auto setup = setup_base_s(suite, pk_r, info, rng);
  if (!setup) return unexpected(setup.error());
  auto ct = setup->context.seal(aad, plaintext);
  if (!ct) return unexpected(ct.error());
  return Sealed{std::move(setup->enc), std::move(*ct)};
}

Result<SecretBytes, CryptoError> open_base(const Suite& suite, BytesView enc, BytesView sk_r, BytesView info,
                                           BytesView aad, BytesView ciphertext) {
  // Opens a single message at seq 0, returning any decapsulation or decryption error as it is.
  auto ctx = setup_base_r(suite, enc, sk_r, info);
  if (!ctx) return unexpected(ctx.error());
  return ctx->open(aad, ciphertext);
}

Result<Context, CryptoError> setup_base_r(const Suite& suite, BytesView enc, const XWingExpandedKey& sk_r,
                                          BytesView info) {
  if (!known(suite)) return unexpected(CryptoError::UnsupportedAlgorithm);
  // The expanded-key form exists only for X-Wing; other KEMs are refused here.
  if (suite.kem != KemId::XWing) return unexpected(CryptoError::InvalidPrivateKey);
  // Length is checked here because decap, which checks it on the raw-key path, is bypassed.
  if (enc.size() != nenc(suite.kem)) return unexpected(CryptoError::InvalidLength);
  auto ss = xwing_decaps(sk_r, enc);
  if (!ss) return unexpected(ss.error());
  return key_schedule(suite, ss->view(), info);
}

Result<SecretBytes, CryptoError> open_base(const Suite& suite, BytesView enc, const XWingExpandedKey& sk_r,
                                           BytesView info, BytesView aad, BytesView ciphertext) {
  auto ctx = setup_base_r(suite, enc, sk_r, info);
  if (!ctx) return unexpected(ctx.error());
  return ctx->open(aad, ciphertext);
}

}  // namespace tessary::crypto::hpke
