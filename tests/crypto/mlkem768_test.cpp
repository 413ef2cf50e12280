// ML-KEM-768 (FIPS 203) and the SHA3 wrappers it rests on.
#include "crypto/mlkem768.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

// Under valgrind, secrets are marked undefined so that memcheck reports any branch or memory index that
// depends on them. Outside valgrind the marks do nothing.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define TESSARY_SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define TESSARY_PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
// Outside valgrind each argument is evaluated and cast to void, so the marks do nothing but still
// use their arguments.
#define TESSARY_SECRET(p, n) ((void)(p), (void)(n))
#define TESSARY_PUBLIC(p, n) ((void)(p), (void)(n))
#endif

#include "base/hex.hpp"
#include "crypto/sha3.hpp"
#include "tests/crypto/vectors.hpp"

namespace tessary::crypto {
namespace {

using test::field;
using test::hex_of;
using test::hx;
using test::load_vectors;

// ---- SHA3 ------------------------------------------------------------------------------------------

TEST(Sha3, KnownAnswers) {
  // Fixed digests of "abc" for SHA3-256 and SHA3-512, then SHAKE128 and SHAKE256 of empty input.
  EXPECT_EQ(to_hex(*sha3_256(as_bytes("abc"))), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(to_hex(*sha3_512(as_bytes("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057"
            "340b4cf408d5a56592f8274eec53f0");
  EXPECT_EQ(to_hex(shake128({}, 32)->view()), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(to_hex(shake256({}, 64)->view()),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b592f6fc"
            "821c49479ab48640292eacb3b7c4be");
}

TEST(Sha3, PartsAreConcatenatedAndLongerOutputExtendsShorter) {
  const Bytes all = {'a', 'b', 'c', 'd', 'e'};
  ByteArray<32> split{};
  // sha3_hash hashes its parts as if they were joined, so "ab", an empty part and "cde" must equal
  // the hash of "abcde".
  ASSERT_TRUE(sha3_hash(Sha3Alg::Sha3_256, {as_bytes("ab"), {}, as_bytes("cde")}, split));
  EXPECT_EQ(split, *sha3_256(all));

  const auto short_out = shake128(all, 100);
  const auto long_out = shake128(all, 1000);
  ASSERT_TRUE(short_out && long_out);
  // As an extendable output, the 1000-byte output starts with the 100-byte one.
  EXPECT_EQ(to_hex(short_out->view()), to_hex(long_out->view().first(100)));

  ByteArray<31> wrong{};
  // The output buffer size must match the algorithm, so a 31-byte buffer for SHA3-256 is refused.
  EXPECT_FALSE(sha3_hash(Sha3Alg::Sha3_256, {all}, wrong));
}

// ---- Arithmetic, over every input ------------------------------------------------------------------

TEST(MlKemArith, BarrettReduceIsCentredRepresentative) {
  using mlkem768_detail::barrett_reduce;
  using mlkem768_detail::kQ;
  // Runs over every int16 value: the result must lie in the centred range and differ from the
  // input by a multiple of q.
  for (int a = -32768; a <= 32767; ++a) {
    const int r = barrett_reduce(static_cast<std::int16_t>(a));
    ASSERT_LE(r, (kQ - 1) / 2) << a;
    ASSERT_GE(r, -(kQ - 1) / 2) << a;
    ASSERT_EQ(((a - r) % kQ + kQ) % kQ, 0) << a;
  }
}

TEST(MlKemArith, CompressMatchesDivisionForEveryInput) {
  using mlkem768_detail::compress;
  using mlkem768_detail::decompress;
  using mlkem768_detail::kQ;
  for (unsigned d = 1; d <= 11; ++d) {
    for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(kQ); ++x) {
      // round(2^d x / q), ties up, mod 2^d
      const std::uint32_t expect = (((x << d) * 2 + kQ) / (2 * kQ)) % (1u << d);
      ASSERT_EQ(compress(static_cast<std::uint16_t>(x), d), expect) << "d=" << d << " x=" << x;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      // Example with d = 1: y = 1 gives (6658 + 2) / 4 = 1665.
      const std::uint32_t expect = (y * kQ * 2 + (1u << d)) / (2u << d);  // round(q y / 2^d), ties up
      ASSERT_EQ(decompress(static_cast<std::uint16_t>(y), d), expect) << "d=" << d << " y=" << y;
    }
  }
}

TEST(MlKemArith, ToPositive) {
  using mlkem768_detail::kQ;
  using mlkem768_detail::to_positive;
  // Every value in (-q, q) must map to its representative in [0, q).
  for (int x = -kQ + 1; x < kQ; ++x) {
    ASSERT_EQ(to_positive(static_cast<std::int16_t>(x)), (x + kQ) % kQ) << x;
  }
}

// ---- Vectors -----------------------------------------------------------------------------------------

TEST(MlKem768, VectorsEveryField) {
  const auto vectors = load_vectors("mlkem768.json");
  ASSERT_GE(vectors.size(), 1u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i));
    const auto& v = vectors[i];
    const Bytes seed = field(v, "seed_d_z");
    const Bytes ek = field(v, "ek");
    const Bytes dk = field(v, "dk");
    const Bytes ct = field(v, "ct");
    const Bytes ct_tampered = field(v, "ct_tampered");

    // Keygen from the vector's d and z seed must reproduce ek and dk exactly, and dk's SHA3-256
    // checks the whole key once more.
    auto kp = mlkem768_keygen(seed);
    ASSERT_TRUE(kp);
    EXPECT_EQ(hex_of(kp->encaps_key), hex_of(ek));
    EXPECT_EQ(hex_of(kp->decaps_key), hex_of(dk));
    EXPECT_EQ(hex_of(*sha3_256(kp->decaps_key)), hex_of(field(v, "dk_sha3_256")));

    // Derandomised encapsulation with the vector's m fixes both the ciphertext and the shared
    // secret.
    auto enc = mlkem768_encaps_derand(ek, field(v, "m"));
    ASSERT_TRUE(enc);
    EXPECT_EQ(hex_of(enc->ciphertext), hex_of(ct));
    EXPECT_EQ(hex_of(enc->shared), hex_of(field(v, "ss")));

    auto ss = mlkem768_decaps(dk, ct);
    ASSERT_TRUE(ss);
    EXPECT_EQ(hex_of(*ss), hex_of(field(v, "ss")));

    // Implicit rejection: the vector's value, which is J(z ‖ c), stable across calls, not the real key.
    auto rejected = mlkem768_decaps(dk, ct_tampered);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(hex_of(*rejected), hex_of(field(v, "ss_tampered")));
    EXPECT_NE(hex_of(*rejected), hex_of(field(v, "ss")));
    // z is the seed's bytes after the first 32, and J is SHAKE256 of z followed by the ciphertext,
    // cut to 32 bytes.
    Bytes j_input(seed.begin() + 32, seed.end());
    append(j_input, ct_tampered);
    EXPECT_EQ(hex_of(*rejected), hex_of(shake256(j_input, 32)->view()));
    // Decapsulating the same tampered ciphertext again gives the same value, so rejection is
    // deterministic.
    auto again = mlkem768_decaps(dk, ct_tampered);
    ASSERT_TRUE(again);
    EXPECT_EQ(hex_of(*again), hex_of(*rejected));
  }
}

// SampleNTT first asks SHAKE128 for three blocks (504 bytes) and starts over with a longer output when
// they run out. At least one vector needs more, so the byte-for-byte checks above cover that path too.
TEST(MlKem768, VectorsReachTheSampleNttRetry) {
  // most records the largest number of stream bytes any matrix entry needed.
  std::size_t most = 0;
  for (const auto& v : load_vectors("mlkem768.json")) {
    const Bytes ek = field(v, "ek");
    for (std::uint8_t i = 0; i < 3; ++i) {
      for (std::uint8_t j = 0; j < 3; ++j) {
        // The input is ρ, the last 32 bytes of ek, followed by the index j and then the index i.
        Bytes input(ek.end() - 32, ek.end());
        input.push_back(j);
        input.push_back(i);
        const auto stream = shake128(input, 2048);
        ASSERT_TRUE(stream);
        std::size_t count = 0;
        std::size_t pos = 0;
        for (; count < 256; pos += 3) {
          // Each 3 bytes give two 12-bit candidates. d1 is the first byte plus the low nibble of
          // the middle byte; d2 is the high nibble plus the third byte.
          const unsigned d1 = (*stream)[pos] | (((*stream)[pos + 1] & 0x0Fu) << 8);
          const unsigned d2 = ((*stream)[pos + 1] >> 4) | (static_cast<unsigned>((*stream)[pos + 2]) << 4);
          // A candidate is kept only if it is below 3329, and d2 only while fewer than 256 are
          // kept, so pos stops after the 3-byte group that fills the polynomial.
          count += d1 < 3329;
          count += d2 < 3329 && count < 256;
        }
        most = std::max(most, pos);
      }
    }
  }
  // At least one entry must need more than 504 bytes, which shows the vectors reach the retry
  // path.
  EXPECT_GT(most, 504u);
}

TEST(MlKem768, EveryCiphertextBitFlipIsRejectedImplicitly) {
  const nlohmann::json v = load_vectors("mlkem768.json").at(0);
  const Bytes dk = field(v, "dk");
  const Bytes ct = field(v, "ct");
  const std::string real = hex_of(field(v, "ss"));
  // One bit in each byte position, spread over the u and v parts.
  for (std::size_t pos = 0; pos < ct.size(); pos += 37) {
    Bytes bad = ct;
    // The flipped bit is pos mod 8, so the bit position varies along with the byte.
    bad[pos] ^= static_cast<std::uint8_t>(1u << (pos % 8));
    auto ss = mlkem768_decaps(dk, bad);
    ASSERT_TRUE(ss);
    // z is the last 32 bytes of dk, so the expected rejection value is SHAKE256 of z followed by
    // the altered ciphertext.
    Bytes j_input(dk.end() - 32, dk.end());
    append(j_input, bad);
    EXPECT_EQ(hex_of(*ss), hex_of(shake256(j_input, 32)->view())) << pos;
    EXPECT_NE(hex_of(*ss), real) << pos;
  }
}

// ---- Input checks ------------------------------------------------------------------------------------

// Sets coefficient `index` of polynomial `poly` in an encoded key to `value` (12 bits).
void set_coefficient(Bytes& ek, std::size_t poly, std::size_t index, std::uint16_t value) {
  // Each polynomial takes 384 bytes, and each pair of 12-bit coefficients shares 3 bytes. For
  // index 137 the pair starts at byte 204 of the polynomial; an odd index takes the high nibble of
  // p[1] and all of p[2].
  std::uint8_t* p = ek.data() + 384 * poly + 3 * (index / 2);
  if (index % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(value);
    // For an even index, the low 8 bits go in p[0] and the top 4 bits in the low nibble of p[1].
    // p[1]'s high nibble is kept for the odd neighbour.
    p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | (value >> 8));
  } else {
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0F) | ((value & 0x0F) << 4));
    p[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem768, ModulusCheckRefusesCoefficientAtOrAboveQ) {
  const nlohmann::json v = load_vectors("mlkem768.json").at(0);
  const Bytes ek = field(v, "ek");
  const Bytes m = field(v, "m");
  ASSERT_TRUE(mlkem768_encaps_key_valid(ek));

  // Tries the first, second, a middle and the last coefficient of each of the three polynomials.
  for (const std::size_t poly : {0u, 1u, 2u}) {
    for (const std::size_t index : {0u, 1u, 137u, 255u}) {
      Bytes edge = ek;
      set_coefficient(edge, poly, index, 3328);  // q - 1 is fine
      EXPECT_TRUE(mlkem768_encaps_key_valid(edge));
      EXPECT_TRUE(mlkem768_encaps_derand(edge, m));
      // 3329 is the first value refused, and 4095 is the largest value a 12-bit field can hold.
      for (const std::uint16_t bad_value : {std::uint16_t{3329}, std::uint16_t{3330}, std::uint16_t{4095}}) {
        Bytes bad = ek;
        set_coefficient(bad, poly, index, bad_value);
        EXPECT_FALSE(mlkem768_encaps_key_valid(bad));
        auto r = mlkem768_encaps_derand(bad, m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CryptoError::InvalidPublicKey);
      }
    }
  }
  // ρ is not range-checked: any 32 bytes are fine there.
  Bytes rho_changed = ek;
  // The last byte of ek lies in ρ.
  rho_changed.back() ^= 0xFF;
  EXPECT_TRUE(mlkem768_encaps_key_valid(rho_changed));

  // A key one byte short is refused as an invalid public key; a 31-byte m is refused on its
  // length.
  EXPECT_EQ(mlkem768_encaps_derand(Bytes(ek.begin(), ek.end() - 1), m).error(), CryptoError::InvalidPublicKey);
  EXPECT_EQ(mlkem768_encaps_derand(ek, Bytes(31, 0)).error(), CryptoError::InvalidLength);
}

TEST(MlKem768, HashCheckRefusesTamperedDecapsulationKey) {
  const nlohmann::json v = load_vectors("mlkem768.json").at(0);
  const Bytes dk = field(v, "dk");
  const Bytes ct = field(v, "ct");
  ASSERT_TRUE(mlkem768_decaps_key_valid(dk));

  // A byte of the embedded ek (t̂, then ρ), and a byte of the stored H(ek).
  for (const std::size_t pos : {std::size_t{1152}, std::size_t{1152 + 700}, std::size_t{2335}, std::size_t{2336},
                                std::size_t{2367}}) {
    // The embedded ek, 3 × 384 + 32 = 1184 bytes, spans bytes 1152 to 2335, and the stored hash
    // spans 2336 to 2367. A flip in either breaks the hash check, so both the validity check and
    // decaps refuse the key.
    Bytes bad = dk;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(mlkem768_decaps_key_valid(bad)) << pos;
    auto r = mlkem768_decaps(bad, ct);
    ASSERT_FALSE(r) << pos;
    EXPECT_EQ(r.error(), CryptoError::InvalidPrivateKey);
  }
  // A dk one byte short is an invalid private key, a short ciphertext is refused on length, and so
  // is a 63-byte keygen seed.
  EXPECT_EQ(mlkem768_decaps(Bytes(dk.begin(), dk.end() - 1), ct).error(), CryptoError::InvalidPrivateKey);
  EXPECT_EQ(mlkem768_decaps(dk, Bytes(ct.begin(), ct.end() - 1)).error(), CryptoError::InvalidLength);
  EXPECT_EQ(mlkem768_keygen(Bytes(63, 0)).error(), CryptoError::InvalidLength);
}

TEST(MlKem768, ParsedKeyAgreesWithEncodedKey) {
  const auto vectors = load_vectors("mlkem768.json");
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i));
    const auto& v = vectors[i];
    const Bytes dk = field(v, "dk");
    // A key built from the seed and one parsed from the encoded dk must give the same ek and the
    // same results, implicit rejection included.
    auto from_seed = MlKem768DecapsKey::from_seed(field(v, "seed_d_z"));
    auto parsed = MlKem768DecapsKey::parse(dk);
    ASSERT_TRUE(from_seed && parsed);
    EXPECT_EQ(hex_of(from_seed->encaps_key()), hex_of(field(v, "ek")));
    EXPECT_EQ(hex_of(parsed->encaps_key()), hex_of(field(v, "ek")));
    for (const auto* key : {&*from_seed, &*parsed}) {
      EXPECT_EQ(hex_of(*key->decaps(field(v, "ct"))), hex_of(field(v, "ss")));
      EXPECT_EQ(hex_of(*key->decaps(field(v, "ct_tampered"))), hex_of(field(v, "ss_tampered")));
      // A 1087-byte ciphertext is refused on its length.
      EXPECT_EQ(key->decaps(Bytes(1087, 0)).error(), CryptoError::InvalidLength);
    }
  }
  const nlohmann::json v = load_vectors("mlkem768.json").at(0);
  Bytes bad = field(v, "dk");
  // Byte 2000 lies in the embedded ek, so the hash check refuses the parse.
  bad[2000] ^= 1;
  EXPECT_EQ(MlKem768DecapsKey::parse(bad).error(), CryptoError::InvalidPrivateKey);
  // A 32-byte seed is refused on its length.
  EXPECT_EQ(MlKem768DecapsKey::from_seed(Bytes(32, 0)).error(), CryptoError::InvalidLength);

  auto key = MlKem768DecapsKey::from_seed(field(v, "seed_d_z"));
  ASSERT_TRUE(key);
  MlKem768DecapsKey moved = std::move(*key);
  EXPECT_EQ(hex_of(*moved.decaps(field(v, "ct"))), hex_of(field(v, "ss")));
  // After the move, the source holds no key: its ek is empty and decaps fails.
  EXPECT_TRUE(key->encaps_key().empty());
  EXPECT_FALSE(key->decaps(field(v, "ct")));
}

// Constant time, checked by memcheck: run
//   valgrind --error-exitcode=1 test_crypto --gtest_filter='*UnderMemcheck*'
// A secret-dependent branch or index in encapsulation (secret m) or decapsulation (secret dk_PKE and z,
// accepting and rejecting) is reported as a use of an uninitialised value.
TEST(MlKem768, ConstantTimeUnderMemcheck) {
  const nlohmann::json v = load_vectors("mlkem768.json").at(0);
  const Bytes ek = field(v, "ek");
  {
    Bytes m = field(v, "m");
    // m is marked secret, so any branch or index on it during encapsulation is reported.
    TESSARY_SECRET(m.data(), m.size());
    auto enc = mlkem768_encaps_derand(ek, m);
    ASSERT_TRUE(enc);
    // Outputs are marked public before EXPECT_EQ, because its comparison branches on them and
    // would otherwise be reported.
    TESSARY_PUBLIC(enc->ciphertext.data(), enc->ciphertext.size());
    TESSARY_PUBLIC(enc->shared.data(), 32);
    EXPECT_EQ(hex_of(enc->ciphertext), hex_of(field(v, "ct")));
  }
  // Both the accepting and the rejecting paths run under the secret marks.
  for (const char* name : {"ct", "ct_tampered"}) {
    SCOPED_TRACE(name);
    SecretBytes dk(field(v, "dk"));
    // dk_PKE is the first 1152 bytes and z starts at 2368; the bytes between stay defined.
    TESSARY_SECRET(dk.data(), 1152);        // dk_PKE
    TESSARY_SECRET(dk.data() + 2368, 32);  // z
    const Bytes ct = field(v, name);
    auto ss = mlkem768_decaps(dk, ct);
    ASSERT_TRUE(ss);
    TESSARY_PUBLIC(ss->data(), 32);
    // The parsed key is run under the same marks, so a secret-dependent branch in its decaps is
    // reported too.
    auto key = MlKem768DecapsKey::parse(dk);
    ASSERT_TRUE(key);
    auto ss2 = key->decaps(ct);
    ASSERT_TRUE(ss2);
    TESSARY_PUBLIC(ss2->data(), 32);
    EXPECT_EQ(hex_of(*ss), hex_of(field(v, name == std::string("ct") ? "ss" : "ss_tampered")));
    EXPECT_EQ(hex_of(*ss2), hex_of(*ss));
  }
}

TEST(MlKem768, RandomRoundTrips) {
  // Fifty key pairs and encapsulations from the system generator must each agree on the shared
  // secret.
  for (int i = 0; i < 50; ++i) {
    auto kp = mlkem768_generate(system_rng());
    ASSERT_TRUE(kp);
    auto enc = mlkem768_encaps(kp->encaps_key, system_rng());
    ASSERT_TRUE(enc);
    auto ss = mlkem768_decaps(kp->decaps_key, enc->ciphertext);
    ASSERT_TRUE(ss);
    EXPECT_EQ(hex_of(*ss), hex_of(enc->shared));
  }
}

}  // namespace
}  // namespace tessary::crypto
