/*
 * Tests HPKE base mode for two suites: X-Wing with HKDF-SHA384 and AES-256-GCM, and DH-KEM X25519
 * with HKDF-SHA256 and AES-128-GCM. Known-answer vectors fix key derivation, the encapsulation,
 * every ciphertext and every export. The remaining tests seal with a seeded generator so results
 * repeat, then check that open_base and the contexts refuse each wrong input with a specific
 * CryptoError. The context tests cover the sequence counter, which must advance only on success
 * and stop at its limit rather than wrap, and the export length limit.
 */
#include "crypto/hpke.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hex.hpp"
#include "tests/crypto/vectors.hpp"

namespace tessary::crypto::hpke {
namespace {

using crypto::test::field;
using crypto::test::hx;
using crypto::test::load_vectors;
// Copies the secret's bytes out so EXPECT_EQ can compare them with plain Bytes.
Bytes bytes_of(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

// Reproducible randomness: splitmix64 from a fixed seed.
class SeededRng : public Rng {
 public:
  explicit SeededRng(std::uint64_t seed) : state_(seed) {}
  // Each output byte takes one full splitmix64 step, so a seed always gives the same stream, and
  // two fills in a row continue it rather than repeat it.
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      state_ += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      b = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
    return {};
  }

 private:
  std::uint64_t state_;
};

class FailingRng : public Rng {
 public:
  // Every fill fails, so each path that needs randomness must report InsufficientRandomness, as
  // RefusesBadSenderInputs expects.
  Status<IoKind> fill(std::span<std::uint8_t>) override { return unexpected(IoKind::Other); }
};

const Suite kXWingSuite{KemId::XWing, KdfId::HkdfSha384, AeadId::Aes256Gcm};
const Suite kDhSuite{KemId::DhKemX25519Sha256, KdfId::HkdfSha256, AeadId::Aes128Gcm};

// Gives the label for SCOPED_TRACE; any suite whose KEM isn't X-Wing is labelled as the DH suite.
std::string suite_name(const Suite& s) {
  return s.kem == KemId::XWing ? "X-Wing/SHA384/AES256" : "X25519/SHA256/AES128";
}

TEST(HpkeVectors, EveryFieldOfEveryVector) {
  const auto vectors = load_vectors("hpke.json");
  ASSERT_FALSE(vectors.empty());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    SCOPED_TRACE("vector " + std::to_string(i) + " kem " + std::to_string(v.at("kem_id").get<int>()));
    // Only base-mode vectors, mode 0, are accepted; any other mode stops that vector.
    ASSERT_EQ(v.at("mode").get<int>(), 0);
    // The suite comes from the vector's own ids, so one file covers both KEMs.
    const Suite suite{static_cast<KemId>(v.at("kem_id").get<int>()), static_cast<KdfId>(v.at("kdf_id").get<int>()),
                      static_cast<AeadId>(v.at("aead_id").get<int>())};
    const Bytes info = field(v, "info");

    // The recipient key pair is derived from ikmR and must match skRm and pkRm byte for byte, at
    // the sizes nsk and npk give.
    auto kp = derive_key_pair(suite.kem, field(v, "ikmR"));
    ASSERT_TRUE(kp) << crypto_error_name(kp.error());
    EXPECT_EQ(to_hex(kp->private_key), v.at("skRm").get<std::string>());
    EXPECT_EQ(to_hex(kp->public_key), v.at("pkRm").get<std::string>());
    EXPECT_EQ(kp->private_key.size(), nsk(suite.kem));
    EXPECT_EQ(kp->public_key.size(), npk(suite.kem));

    // The vector's ekm is given as the encapsulation seed, so enc is fixed by the vector and must
    // match it exactly.
    SeededRng unused(0);
    const Bytes ekm = field(v, "ekm");
    auto sender = setup_base_s(suite, kp->public_key, info, unused, BytesView(ekm));
    ASSERT_TRUE(sender) << crypto_error_name(sender.error());
    EXPECT_EQ(to_hex(sender->enc), v.at("enc").get<std::string>());
    EXPECT_EQ(sender->enc.size(), nenc(suite.kem));

    auto receiver = setup_base_r(suite, sender->enc, kp->private_key, info);
    ASSERT_TRUE(receiver) << crypto_error_name(receiver.error());

    for (const auto& e : v.at("encryptions")) {
      const Bytes aad = field(e, "aad"), pt = field(e, "pt");
      // Seals run in vector order because each one uses the next sequence number, and the receiver
      // opens in the same order.
      auto ct = sender->context.seal(aad, pt);
      ASSERT_TRUE(ct);
      EXPECT_EQ(to_hex(*ct), e.at("ct").get<std::string>());
      auto back = receiver->open(aad, field(e, "ct"));
      ASSERT_TRUE(back);
      EXPECT_EQ(bytes_of(*back), pt);
    }
    // After all encryptions, both counters equal the number of messages.
    EXPECT_EQ(sender->context.seq, v.at("encryptions").size());
    EXPECT_EQ(receiver->seq, v.at("encryptions").size());

    for (const auto& x : v.at("exports")) {
      const Bytes ctx = field(x, "exporter_context");
      const auto length = x.at("L").get<std::size_t>();
      // Sender and receiver share the key schedule, so both contexts must export the same value.
      for (const Context* c : {&sender->context, &*receiver}) {
        auto out = c->export_secret(ctx, length);
        ASSERT_TRUE(out);
        EXPECT_EQ(to_hex(*out), x.at("exported_value").get<std::string>());
      }
    }
  }
}

// One sealed message, and the ways a receiver's inputs can be wrong.
struct Sealing {
  Suite suite;
  KeyPair recipient;
  Bytes info{'i', 'n', 'f', 'o'};
  Bytes aad{'a', 'a', 'd'};
  Bytes plaintext{'s', 'e', 'c', 'r', 'e', 't'};
  Sealed sealed;

  // Keys come from fixed input bytes and the seal from SeededRng(7), so each suite gives the same
  // sealed message on every run.
  explicit Sealing(const Suite& s) : suite(s) {
    recipient = *derive_key_pair(s.kem, Bytes(32, 0x11));
    SeededRng rng(7);
    sealed = *seal_base(suite, recipient.public_key, info, aad, plaintext, rng);
  }
};

// Holds copies of the receiver's inputs, which each case alters before calling open_base.
struct OpenInputs {
  Bytes enc;
  SecretBytes sk;
  Bytes info;
  Bytes aad;
  Bytes ct;
};

TEST(Hpke, OpenRefusesEveryAlteredInput) {
  struct Case {
    const char* name;
    std::function<void(OpenInputs&, const Suite&)> alter;
    std::optional<CryptoError> expected;  // none: opens
  };
  // Every change to enc, key, info, aad or ciphertext that keeps the enc and key sizes valid ends
  // in AeadDecryptionError. A wrong size is caught earlier: InvalidLength for enc,
  // InvalidPrivateKey for the key.
  const std::vector<Case> cases = {
      {"untouched", [](OpenInputs&, const Suite&) {}, std::nullopt},
      {"wrong private key",
       [](OpenInputs& in, const Suite& s) { in.sk = derive_key_pair(s.kem, Bytes(32, 0x22))->private_key; },
       CryptoError::AeadDecryptionError},
      {"flipped bit in enc", [](OpenInputs& in, const Suite&) { in.enc[5] ^= 0x01; }, CryptoError::AeadDecryptionError},
      {"flipped bit in ciphertext", [](OpenInputs& in, const Suite&) { in.ct[0] ^= 0x80; },
       CryptoError::AeadDecryptionError},
      {"flipped bit in tag", [](OpenInputs& in, const Suite&) { in.ct.back() ^= 0x01; },
       CryptoError::AeadDecryptionError},
      {"truncated ciphertext", [](OpenInputs& in, const Suite&) { in.ct.pop_back(); },
       CryptoError::AeadDecryptionError},
      {"other info", [](OpenInputs& in, const Suite&) { in.info[0] ^= 0x01; }, CryptoError::AeadDecryptionError},
      {"empty info", [](OpenInputs& in, const Suite&) { in.info.clear(); }, CryptoError::AeadDecryptionError},
      {"other aad", [](OpenInputs& in, const Suite&) { in.aad[2] ^= 0x01; }, CryptoError::AeadDecryptionError},
      {"short enc", [](OpenInputs& in, const Suite&) { in.enc.pop_back(); }, CryptoError::InvalidLength},
      {"long private key", [](OpenInputs& in, const Suite&) { in.sk.append(Bytes{0}); },
       CryptoError::InvalidPrivateKey},
  };
  for (const Suite& suite : {kXWingSuite, kDhSuite}) {
    const Sealing s(suite);
    for (const auto& c : cases) {
      SCOPED_TRACE(suite_name(suite) + ": " + c.name);
      // Inputs are rebuilt for each case, so one case's change never carries into the next.
      OpenInputs in{s.sealed.enc, s.recipient.private_key, s.info, s.aad, s.sealed.ciphertext};
      c.alter(in, suite);
      auto pt = open_base(suite, in.enc, in.sk, in.info, in.aad, in.ct);
      if (!c.expected) {
        ASSERT_TRUE(pt) << crypto_error_name(pt.error());
        EXPECT_EQ(bytes_of(*pt), s.plaintext);
      } else {
        ASSERT_FALSE(pt);
        EXPECT_EQ(pt.error(), *c.expected);
      }
    }
  }
}

// A knock seals a 183-byte pointer to an inbox: 48-byte info, 8-byte associated data.
TEST(Hpke, KnockSizes) {
  auto kp = derive_key_pair(KemId::XWing, Bytes(32, 0x42));
  ASSERT_TRUE(kp);
  const Bytes info(48, 0xA5), aad(8, 0x5A), pointer(183, 0x01);
  SeededRng rng(1);
  auto sealed = seal_base(kXWingSuite, kp->public_key, info, aad, pointer, rng);
  ASSERT_TRUE(sealed);
  // The X-Wing enc is 1120 bytes; the ciphertext is the 183-byte pointer plus the 16-byte AES-GCM
  // tag, 199 bytes.
  EXPECT_EQ(sealed->enc.size(), 1120u);
  EXPECT_EQ(sealed->ciphertext.size(), 199u);
  auto back = open_base(kXWingSuite, sealed->enc, kp->private_key, info, aad, sealed->ciphertext);
  ASSERT_TRUE(back);
  EXPECT_EQ(bytes_of(*back), pointer);

  // A holder that expanded the key once opens the same, and refuses the same.
  const auto expanded = xwing_expand(kp->private_key);
  ASSERT_TRUE(expanded);
  auto again = open_base(kXWingSuite, sealed->enc, *expanded, info, aad, sealed->ciphertext);
  ASSERT_TRUE(again);
  EXPECT_EQ(bytes_of(*again), pointer);
  // With the expanded key, a wrong aad still fails at decryption.
  EXPECT_EQ(open_base(kXWingSuite, sealed->enc, *expanded, info, Bytes(8, 0), sealed->ciphertext).error(),
            CryptoError::AeadDecryptionError);
  // An enc one byte short of 1120 is refused on its length.
  EXPECT_EQ(open_base(kXWingSuite, Bytes(1119, 0), *expanded, info, aad, sealed->ciphertext).error(),
            CryptoError::InvalidLength);
  // The expanded X-Wing key doesn't fit the X25519 suite and is refused as a private key.
  EXPECT_EQ(open_base(kDhSuite, sealed->enc, *expanded, info, aad, sealed->ciphertext).error(),
            CryptoError::InvalidPrivateKey);
}

TEST(Hpke, FreshRandomnessForEverySeal) {
  for (const Suite& suite : {kXWingSuite, kDhSuite}) {
    SCOPED_TRACE(suite_name(suite));
    SeededRng rng(3);
    // Both key pairs and both seals draw from the same generator in turn, so each call sees new
    // bytes.
    auto kp = generate_key_pair(suite.kem, rng);
    ASSERT_TRUE(kp);
    auto other = generate_key_pair(suite.kem, rng);
    ASSERT_TRUE(other);
    EXPECT_NE(kp->public_key, other->public_key);

    const Bytes pt{1, 2, 3};
    auto a = seal_base(suite, kp->public_key, {}, {}, pt, rng);
    auto b = seal_base(suite, kp->public_key, {}, {}, pt, rng);
    ASSERT_TRUE(a && b);
    // Two seals of the same plaintext to the same key must differ in both enc and ciphertext, yet
    // both must open.
    EXPECT_NE(a->enc, b->enc);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    for (const Sealed* s : {&*a, &*b}) {
      auto back = open_base(suite, s->enc, kp->private_key, {}, {}, s->ciphertext);
      ASSERT_TRUE(back);
      EXPECT_EQ(bytes_of(*back), pt);
    }
  }
}

TEST(HpkeContext, SequenceNumbersOrderTheMessages) {
  for (const Suite& suite : {kXWingSuite, kDhSuite}) {
    SCOPED_TRACE(suite_name(suite));
    auto kp = derive_key_pair(suite.kem, Bytes(32, 0x33));
    SeededRng rng(5);
    auto sender = setup_base_s(suite, kp->public_key, {}, rng);
    ASSERT_TRUE(sender);
    // The receiver is built from the sender's enc, so both start at sequence 0.
    auto receiver = setup_base_r(suite, sender->enc, kp->private_key, {});
    ASSERT_TRUE(receiver);

    const Bytes m0{'m', '0'}, m1{'m', '1'};
    auto c0 = sender->context.seal({}, m0);
    auto c1 = sender->context.seal({}, m1);
    ASSERT_TRUE(c0 && c1);
    // Same key but different sequence numbers, so the two ciphertexts must differ.
    EXPECT_NE(*c0, *c1);

    // Out of order: the second message does not open at sequence 0, and a failure does not advance.
    EXPECT_EQ(receiver->open({}, *c1).error(), CryptoError::AeadDecryptionError);
    EXPECT_EQ(receiver->seq, 0u);
    EXPECT_EQ(bytes_of(*receiver->open({}, *c0)), m0);
    EXPECT_EQ(bytes_of(*receiver->open({}, *c1)), m1);
    EXPECT_EQ(receiver->open({}, *c1).error(), CryptoError::AeadDecryptionError);  // no replay
  }
}

// Each of the counter's eight bytes reaches the nonce: the same message sealed at sequence 0 and at
// 2^(8i) gives different ciphertexts, and the receiver agrees at every one.
TEST(HpkeContext, EveryCounterByteReachesTheNonce) {
  auto kp = derive_key_pair(KemId::DhKemX25519Sha256, Bytes(32, 0x66));
  SeededRng rng(17);
  auto sender = setup_base_s(kDhSuite, kp->public_key, {}, rng);
  auto receiver = setup_base_r(kDhSuite, sender->enc, kp->private_key, {});
  ASSERT_TRUE(sender && receiver);
  const Bytes pt{'x'};
  // Reference ciphertext, sealed at sequence 0.
  const Bytes at_zero = *sender->context.seal({}, pt);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Setting both counters to 2^(8i) puts a single 1 in byte i of the counter; for example, i = 2
    // gives 65536.
    sender->context.seq = receiver->seq = std::uint64_t{1} << (8 * i);
    auto ct = sender->context.seal({}, pt);
    ASSERT_TRUE(ct);
    // A ciphertext that differs from the one at sequence 0 shows that byte i changed the nonce.
    EXPECT_NE(*ct, at_zero);
    auto back = receiver->open({}, *ct);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytes_of(*back), pt);
  }
}

TEST(HpkeContext, RefusesPastTheMessageLimit) {
  auto kp = derive_key_pair(KemId::DhKemX25519Sha256, Bytes(32, 0x44));
  SeededRng rng(9);
  auto sender = setup_base_s(kDhSuite, kp->public_key, {}, rng);
  auto receiver = setup_base_r(kDhSuite, sender->enc, kp->private_key, {});
  ASSERT_TRUE(sender && receiver);

  // last is the final usable sequence number. Sealing at it moves the counter to the maximum,
  // where every further seal and open is refused.
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
  sender->context.seq = last;
  receiver->seq = last;
  const Bytes pt{9};
  auto ct = sender->context.seal({}, pt);
  ASSERT_TRUE(ct);
  auto back = receiver->open({}, *ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(bytes_of(*back), pt);

  EXPECT_EQ(sender->context.seal({}, pt).error(), CryptoError::MessageLimitReached);
  // The receiver also moved to the maximum after its open, so a second open fails on the limit,
  // not on decryption.
  EXPECT_EQ(receiver->open({}, *ct).error(), CryptoError::MessageLimitReached);
  EXPECT_EQ(sender->context.seq, last + 1);  // no wrap back to a used nonce
}

TEST(HpkeContext, ExportLengthLimit) {
  for (const Suite& suite : {kXWingSuite, kDhSuite}) {
    SCOPED_TRACE(suite_name(suite));
    auto kp = derive_key_pair(suite.kem, Bytes(32, 0x55));
    SeededRng rng(11);
    auto sender = setup_base_s(suite, kp->public_key, {}, rng);
    ASSERT_TRUE(sender);
    // HKDF expand can give at most 255 times the hash length, so most is the longest export
    // allowed.
    const std::size_t most = 255 * nh(suite.kdf);
    auto full = sender->context.export_secret({}, most);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), most);
    // A shorter export is not a prefix of a longer one: the length is bound into the derivation.
    EXPECT_NE(bytes_of(*sender->context.export_secret({}, 16)), Bytes(full->view().begin(), full->view().begin() + 16));
    // One byte more than the limit is refused.
    EXPECT_EQ(sender->context.export_secret({}, most + 1).error(), CryptoError::HkdfOutputLengthInvalid);
  }
}

TEST(Hpke, RefusesBadSenderInputs) {
  SeededRng rng(13);
  FailingRng dead;
  // The same input bytes give one valid key of each kind, so cases can hand a key to the wrong
  // suite.
  const auto xk = *derive_key_pair(KemId::XWing, Bytes(32, 1));
  const auto dk = *derive_key_pair(KemId::DhKemX25519Sha256, Bytes(32, 1));
  const Bytes short_seed(32, 7);
  struct Case {
    const char* name;
    std::function<Result<SenderSetup, CryptoError>()> run;
    CryptoError expected;
  };
  // Covers wrong key size or kind, a refused X25519 public key, unsupported KEM, KDF and AEAD ids,
  // a bad X-Wing seed length and a failing generator, each with its own error.
  const std::vector<Case> cases = {
      {"X-Wing key of wrong size",
       [&] { return setup_base_s(kXWingSuite, Bytes(xk.public_key.begin(), xk.public_key.end() - 1), {}, rng); },
       CryptoError::InvalidPublicKey},
      {"X25519 key to an X-Wing suite", [&] { return setup_base_s(kXWingSuite, dk.public_key, {}, rng); },
       CryptoError::InvalidPublicKey},
      {"X25519 low-order key", [&] { return setup_base_s(kDhSuite, Bytes(32, 0), {}, rng); },
       CryptoError::InvalidPublicKey},
      {"unknown KEM",
       [&] {
         return setup_base_s({KemId(0x0010), KdfId::HkdfSha256, AeadId::Aes128Gcm}, dk.public_key, {}, rng);
       },
       CryptoError::UnsupportedAlgorithm},
      {"unknown KDF",
       [&] {
         return setup_base_s({KemId::DhKemX25519Sha256, KdfId(3), AeadId::Aes128Gcm}, dk.public_key, {}, rng);
       },
       CryptoError::UnsupportedAlgorithm},
      {"ChaCha20-Poly1305",
       [&] {
         return setup_base_s({KemId::DhKemX25519Sha256, KdfId::HkdfSha256, AeadId(3)}, dk.public_key, {}, rng);
       },
       CryptoError::UnsupportedAlgorithm},
      {"X-Wing seed of 32 bytes",
       [&] { return setup_base_s(kXWingSuite, xk.public_key, {}, rng, BytesView(short_seed)); },
       CryptoError::InvalidLength},
      {"X-Wing without randomness", [&] { return setup_base_s(kXWingSuite, xk.public_key, {}, dead); },
       CryptoError::InsufficientRandomness},
      {"X25519 without randomness", [&] { return setup_base_s(kDhSuite, dk.public_key, {}, dead); },
       CryptoError::InsufficientRandomness},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // Key generation with the failing generator fails the same way, and derive_key_pair refuses an
  // unsupported KEM id.
  EXPECT_EQ(generate_key_pair(KemId::XWing, dead).error(), CryptoError::InsufficientRandomness);
  EXPECT_EQ(derive_key_pair(KemId(0x0012), Bytes(32, 1)).error(), CryptoError::UnsupportedAlgorithm);
}

}  // namespace
}  // namespace tessary::crypto::hpke
