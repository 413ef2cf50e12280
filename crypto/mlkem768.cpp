#include "crypto/mlkem768.hpp"

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "crypto/sha3.hpp"

// Polynomials are int16 coefficients in the layout of the public reference implementation (the NTT
// domain keeps pairs of coefficients, zetas in Montgomery form). Ranges: after every reduce step a
// coefficient is a centred representative; no step lets one grow past 2^15.
namespace tessary::crypto {
namespace {

using mlkem768_detail::barrett_reduce;
using mlkem768_detail::compress;
using mlkem768_detail::decompress;
using mlkem768_detail::kQ;
using mlkem768_detail::to_positive;

constexpr std::size_t kN = 256;
constexpr std::size_t kK = 3;
constexpr std::size_t kEta = 2;  // η1 = η2 = 2 for ML-KEM-768
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;

constexpr std::size_t kPolyBytes = 384;                    // ByteEncode12 of one polynomial
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;     // 1152 = dk_PKE, and ek without ρ
constexpr std::size_t kUBytes = kK * kN * kDu / 8;         // 960
constexpr std::size_t kVBytes = kN * kDv / 8;              // 128
constexpr std::size_t kPrfBytes = 64 * kEta;               // 128
constexpr std::size_t kEkSize = kMlKem768EncapsKeySize;
constexpr std::size_t kDkSize = kMlKem768DecapsKeySize;
constexpr std::size_t kCtSize = kMlKem768CiphertextSize;
static_assert(kEkSize == kPolyVecBytes + 32);
static_assert(kDkSize == 2 * kPolyVecBytes + 32 + 32 + 32);
static_assert(kCtSize == kUBytes + kVBytes);

// Offsets inside dk = dk_PKE ‖ ek ‖ H(ek) ‖ z.
constexpr std::size_t kDkEk = kPolyVecBytes;
constexpr std::size_t kDkH = kDkEk + kEkSize;
constexpr std::size_t kDkZ = kDkH + 32;

constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16
constexpr std::int16_t kMontSq = 1353;  // 2^32 mod q: fqmul by it moves into the Montgomery domain
constexpr std::int16_t kInvNttF = 1441;  // 2^32 / 128 mod q

struct Poly {
  std::array<std::int16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// Storage that is wiped when it goes out of scope.
template <class T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(&v, sizeof(T)); }
};

// Hides a value from the optimiser, so that mask arithmetic is not turned back into a branch (as clang
// has been seen to do with the message-decoding mask).
template <class T>
inline T value_barrier(T x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(x) : :);
  return x;
#else
  volatile T v = x;
  return v;
#endif
}

// ---- Arithmetic mod q -------------------------------------------------------------------------------

// a · 2^-16 mod q, in (-q, q), for |a| < q · 2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a · b · 2^-16 mod q, in (-q, q), for |a · b| < q · 2^15. Equal to montgomery_reduce(a · b), written
// with 16-bit low and high products only, a form compilers vectorise.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  const auto bq = static_cast<std::int16_t>(b * kQInv);                              // b · q^-1 mod 2^16
  const auto t = static_cast<std::int16_t>(a * bq);                                  // a · b · q^-1 mod 2^16
  const auto hi = static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);  // ⌊a · b / 2^16⌋
  const auto tq = static_cast<std::int16_t>((static_cast<std::int32_t>(t) * kQ) >> 16);  // ⌊t · q / 2^16⌋
  return static_cast<std::int16_t>(hi - tq);  // a·b ≡ t·q mod 2^16, so the low halves cancel exactly
}

constexpr bool fqmul_matches_montgomery() {
  for (int a = -32768; a <= 32767; a += 251) {
    for (int b = -kQ + 1; b < kQ; b += 29) {
      if (std::int64_t{a} * b >= std::int64_t{kQ} << 15 || std::int64_t{a} * b <= -(std::int64_t{kQ} << 15)) continue;
      const auto x = static_cast<std::int16_t>(a);
      const auto y = static_cast<std::int16_t>(b);
      if (fqmul(x, y) != montgomery_reduce(std::int32_t{x} * y)) return false;
    }
  }
  return true;
}
static_assert(fqmul_matches_montgomery());

// zetas[i] = 17^BitRev7(i) · 2^16 mod q, centred.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int br = 0;
    for (int b = 0; b < 7; ++b) br |= ((i >> b) & 1) << (6 - b);
    std::int64_t v = 1;
    for (int e = 0; e < br; ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kZetas = make_zetas();
static_assert(kZetas[0] == -1044);  // 2^16 mod q, centred

void poly_reduce(Poly& p) noexcept {
  for (auto& x : p.c) x = barrett_reduce(x);
}

void poly_add(Poly& r, const Poly& a) noexcept {
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void poly_sub_from(Poly& r, const Poly& a) noexcept {  // r = a - r
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - r.c[i]);
}

void poly_tomont(Poly& p) noexcept {
  for (auto& x : p.c) x = fqmul(x, kMontSq);
}

// FIPS 203 Algorithm 9, followed by a reduction. Input |x| < q; output centred.
void ntt(Poly& p) noexcept {
  auto& r = p.c;
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  poly_reduce(p);
}

// FIPS 203 Algorithm 10, times 2^16 (which cancels the 2^-16 of a preceding base multiplication).
void invntt_tomont(Poly& p) noexcept {
  auto& r = p.c;
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& x : r) x = fqmul(x, kInvNttF);
}

// FIPS 203 Algorithms 11 and 12 (MultiplyNTTs, BaseCaseMultiply). Pair p of a product is
//   c0 = a0·b0 + a1·b1·γ_p,  c1 = a0·b1 + a1·b0,  γ_p = ±zetas[64 + p/2] (the sign alternates).
// b1·γ_p depends on b alone, so it is computed once per multiplicand (its "cache"), and the sums over a
// vector are taken in 32 bits with one Montgomery reduction per coefficient at the end.
struct MulCache {
  std::array<std::int16_t, kN / 2> c;  // b1 · γ_p, in (-q, q)
};
using PolyVecCache = std::array<MulCache, kK>;

void mulcache(MulCache& m, const Poly& b) noexcept {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    m.c[2 * i] = fqmul(b.c[4 * i + 1], kZetas[64 + i]);
    m.c[2 * i + 1] = fqmul(b.c[4 * i + 3], static_cast<std::int16_t>(-kZetas[64 + i]));
  }
}

void mulcache(PolyVecCache& m, const PolyVec& b) noexcept {
  for (std::size_t i = 0; i < kK; ++i) mulcache(m[i], b[i]);
}

// r = Σ a[v] ∘ b[v] · 2^-16, in (-q, q). Bounds: |a| < q and |b| <= q/2 (b reduced), so each of the six
// products a pair adds up is below q^2 and the sum stays below q · 2^15, the Montgomery input range.
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b, const PolyVecCache& bc) noexcept {
  std::array<std::int32_t, kN> acc{};
  for (std::size_t v = 0; v < kK; ++v) {
    const auto& x = a[v].c;
    const auto& y = b[v].c;
    const auto& yc = bc[v].c;
    for (std::size_t p = 0; p < kN / 2; ++p) {
      const std::int32_t a0 = x[2 * p];
      const std::int32_t a1 = x[2 * p + 1];
      acc[2 * p] += a0 * y[2 * p] + a1 * yc[p];
      acc[2 * p + 1] += a0 * y[2 * p + 1] + a1 * y[2 * p];
    }
  }
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = montgomery_reduce(acc[i]);
}

// ---- Encodings ---------------------------------------------------------------------------------------

// ByteEncode12 of a polynomial with coefficients in (-q, q), taken to [0, q).
void encode12(const Poly& p, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = to_positive(p.c[2 * i]);
    const std::uint16_t t1 = to_positive(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

// ByteDecode12: 12-bit values, reduced mod q (one conditional subtraction, without a branch).
void decode12(const std::uint8_t* in, Poly& p) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const auto t0 = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
    const auto t1 = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    p.c[2 * i] = static_cast<std::int16_t>(to_positive(static_cast<std::int16_t>(t0 - kQ)));
    p.c[2 * i + 1] = static_cast<std::int16_t>(to_positive(static_cast<std::int16_t>(t1 - kQ)));
  }
}

// ByteEncode_du(Compress_du(u)) for du = 10: four coefficients to five bytes.
void compress_u(const Poly& p, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    std::uint16_t t[4];
    for (std::size_t j = 0; j < 4; ++j) t[j] = compress(to_positive(p.c[4 * i + j]), kDu);
    out[0] = static_cast<std::uint8_t>(t[0]);
    out[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[4] = static_cast<std::uint8_t>(t[3] >> 2);
    out += 5;
  }
}

void decompress_u(const std::uint8_t* in, Poly& p) noexcept {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const std::uint16_t t[4] = {
        static_cast<std::uint16_t>(in[0] | ((in[1] & 0x03) << 8)),
        static_cast<std::uint16_t>((in[1] >> 2) | ((in[2] & 0x0F) << 6)),
        static_cast<std::uint16_t>((in[2] >> 4) | ((in[3] & 0x3F) << 4)),
        static_cast<std::uint16_t>((in[3] >> 6) | (in[4] << 2)),
    };
    for (std::size_t j = 0; j < 4; ++j) p.c[4 * i + j] = static_cast<std::int16_t>(decompress(t[j], kDu));
    in += 5;
  }
}

// ByteEncode_dv(Compress_dv(v)) for dv = 4: two coefficients to a byte.
void compress_v(const Poly& p, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = compress(to_positive(p.c[2 * i]), kDv);
    const std::uint16_t t1 = compress(to_positive(p.c[2 * i + 1]), kDv);
    out[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void decompress_v(const std::uint8_t* in, Poly& p) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(decompress(in[i] & 0x0F, kDv));
    p.c[2 * i + 1] = static_cast<std::int16_t>(decompress(in[i] >> 4, kDv));
  }
}

// Decompress_1(ByteDecode_1(m)): bit b becomes b · 1665, by a mask.
void poly_from_msg(const std::uint8_t* msg, Poly& p) noexcept {
  for (std::size_t i = 0; i < kN / 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      const auto mask = value_barrier(static_cast<std::uint16_t>(0u - ((msg[i] >> j) & 1u)));
      p.c[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

// ByteEncode_1(Compress_1(p)), p centred.
void poly_to_msg(const Poly& p, std::uint8_t* msg) noexcept {
  for (std::size_t i = 0; i < kN / 8; ++i) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      byte = static_cast<std::uint8_t>(byte | (compress(to_positive(p.c[8 * i + j]), 1) << j));
    }
    msg[i] = byte;
  }
}

// ---- Sampling ----------------------------------------------------------------------------------------

// Rejection sampling from a SHAKE128 stream (FIPS 203 Algorithm 7). Returns how many coefficients of
// `p` it filled (256 when the stream was long enough).
std::size_t rej_uniform(Poly& p, const std::uint8_t* buf, std::size_t len) noexcept {
  std::size_t done = 0;
  for (std::size_t pos = 0; done < kN && pos + 3 <= len; pos += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) p.c[done++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && done < kN) p.c[done++] = static_cast<std::int16_t>(d2);
  }
  return done;
}

// SampleNTT(ρ ‖ j ‖ i). ρ is public, so the data-dependent loop is fine. Three SHAKE128 blocks are
// enough about 99% of the time; OpenSSL 3.0 cannot squeeze again, so otherwise ask for a doubled output
// and resample from its start (the stream is the same, only longer).
bool sample_ntt(Poly& p, const std::uint8_t* rho, std::uint8_t j, std::uint8_t i) {
  const std::uint8_t idx[2] = {j, i};
  const BytesView seed{rho, 32};
  const BytesView index{idx, 2};
  std::array<std::uint8_t, 3 * kShake128Rate> first{};
  if (!sha3_hash(Sha3Alg::Shake128, {seed, index}, first)) return false;
  if (rej_uniform(p, first.data(), first.size()) == kN) return true;
  for (std::size_t len = 2 * first.size(); len <= (std::size_t{1} << 20); len *= 2) {
    Bytes buf(len);
    if (!sha3_hash(Sha3Alg::Shake128, {seed, index}, buf)) return false;
    if (rej_uniform(p, buf.data(), buf.size()) == kN) return true;
  }
  return false;  // would take a SHAKE128 output that is mostly values >= q: not reached in practice
}

// Â[i][j] = SampleNTT(ρ ‖ j ‖ i), or its transpose.
bool gen_matrix(Matrix& a, const std::uint8_t* rho, bool transposed) {
  for (std::uint8_t i = 0; i < kK; ++i) {
    for (std::uint8_t j = 0; j < kK; ++j) {
      const bool ok = transposed ? sample_ntt(a[i][j], rho, i, j) : sample_ntt(a[i][j], rho, j, i);
      if (!ok) return false;
    }
  }
  return true;
}

// SamplePolyCBD_2(PRF_2(σ, n)) (FIPS 203 Algorithm 8), PRF_2(σ, n) = SHAKE256(σ ‖ n, 128 bytes).
bool sample_cbd(Poly& p, const std::uint8_t* sigma, std::uint8_t n) {
  Wiped<std::array<std::uint8_t, kPrfBytes>> buf;
  if (!sha3_hash(Sha3Alg::Shake256, {BytesView{sigma, 32}, BytesView{&n, 1}}, buf.v)) return false;
  for (std::size_t i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(buf.v[4 * i]) |
                            (static_cast<std::uint32_t>(buf.v[4 * i + 1]) << 8) |
                            (static_cast<std::uint32_t>(buf.v[4 * i + 2]) << 16) |
                            (static_cast<std::uint32_t>(buf.v[4 * i + 3]) << 24);
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
  return true;
}

// ---- K-PKE -------------------------------------------------------------------------------------------

// What decapsulation works from, parsed: ŝ, t̂ and Âᵀ in the NTT domain (|coefficients| < q), with the
// encoded ek, H(ek) and z. Holds the secret ŝ and z, so it lives in wiped storage.
struct DecapsState {
  PolyVec s;
  PolyVec t;
  Matrix at;  // Âᵀ: at[i][j] = Â[j][i]
  std::array<std::uint8_t, kEkSize> ek;
  std::array<std::uint8_t, 32> h;
  std::array<std::uint8_t, 32> z;
};

// ML-KEM.KeyGen_internal(d, z) (Algorithms 13 and 16) into `st`; when `dk_pke` is given, also writes
// ByteEncode12(ŝ) there (1152 bytes).
bool keygen_state(const std::uint8_t* d_z, DecapsState& st, std::uint8_t* dk_pke) {
  Wiped<std::array<std::uint8_t, 64>> rho_sigma;
  const std::uint8_t k = kK;
  if (!sha3_hash(Sha3Alg::Sha3_512, {BytesView{d_z, 32}, BytesView{&k, 1}}, rho_sigma.v)) return false;
  const std::uint8_t* rho = rho_sigma.v.data();
  const std::uint8_t* sigma = rho_sigma.v.data() + 32;

  Matrix a;
  if (!gen_matrix(a, rho, false)) return false;
  Wiped<PolyVec> e;
  std::uint8_t n = 0;
  for (auto& p : st.s) {
    if (!sample_cbd(p, sigma, n++)) return false;
  }
  for (auto& p : e.v) {
    if (!sample_cbd(p, sigma, n++)) return false;
  }
  for (auto& p : st.s) ntt(p);
  for (auto& p : e.v) ntt(p);

  Wiped<PolyVecCache> s_cache;
  mulcache(s_cache.v, st.s);
  for (std::size_t i = 0; i < kK; ++i) {
    basemul_acc(st.t[i], a[i], st.s, s_cache.v);
    poly_tomont(st.t[i]);
    poly_add(st.t[i], e.v[i]);
    poly_reduce(st.t[i]);
    encode12(st.t[i], st.ek.data() + i * kPolyBytes);
    if (dk_pke != nullptr) encode12(st.s[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(st.ek.data() + kPolyVecBytes, rho, 32);
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kK; ++j) st.at[i][j] = a[j][i];
  }
  if (!sha3_hash(Sha3Alg::Sha3_256, {st.ek}, st.h)) return false;
  std::memcpy(st.z.data(), d_z + 32, 32);
  return true;
}

// Parses a dk that has passed the input checks.
bool parse_state(const std::uint8_t* dk, DecapsState& st) {
  for (std::size_t i = 0; i < kK; ++i) {
    decode12(dk + i * kPolyBytes, st.s[i]);
    decode12(dk + kDkEk + i * kPolyBytes, st.t[i]);
  }
  std::memcpy(st.ek.data(), dk + kDkEk, kEkSize);
  std::memcpy(st.h.data(), dk + kDkH, 32);
  std::memcpy(st.z.data(), dk + kDkZ, 32);
  return gen_matrix(st.at, st.ek.data() + kPolyVecBytes, true);
}

// K-PKE.Encrypt (Algorithm 14) with t̂ decoded and Âᵀ generated, into `ct` (1088 bytes).
bool pke_encrypt(const PolyVec& t, const Matrix& at, const std::uint8_t* m, const std::uint8_t* r,
                 std::uint8_t* ct) {
  Wiped<PolyVec> y;
  Wiped<PolyVec> e1;
  Wiped<Poly> e2;
  std::uint8_t n = 0;
  for (auto& p : y.v) {
    if (!sample_cbd(p, r, n++)) return false;
  }
  for (auto& p : e1.v) {
    if (!sample_cbd(p, r, n++)) return false;
  }
  if (!sample_cbd(e2.v, r, n)) return false;
  for (auto& p : y.v) ntt(p);
  Wiped<PolyVecCache> y_cache;
  mulcache(y_cache.v, y.v);

  Wiped<PolyVec> u;
  for (std::size_t i = 0; i < kK; ++i) {
    basemul_acc(u.v[i], at[i], y.v, y_cache.v);
    invntt_tomont(u.v[i]);
    poly_add(u.v[i], e1.v[i]);
    poly_reduce(u.v[i]);
    compress_u(u.v[i], ct + i * (kUBytes / kK));
  }

  Wiped<Poly> v;
  Wiped<Poly> mu;
  basemul_acc(v.v, t, y.v, y_cache.v);
  invntt_tomont(v.v);
  poly_from_msg(m, mu.v);
  poly_add(v.v, e2.v);
  poly_add(v.v, mu.v);
  poly_reduce(v.v);
  compress_v(v.v, ct + kUBytes);
  return true;
}

// K-PKE.Decrypt (Algorithm 15) with ŝ decoded, into the 32-byte `m`.
void pke_decrypt(const PolyVec& s, const std::uint8_t* ct, std::uint8_t* m) noexcept {
  PolyVec u;
  for (std::size_t i = 0; i < kK; ++i) {
    decompress_u(ct + i * (kUBytes / kK), u[i]);
    ntt(u[i]);
  }
  Poly v;
  decompress_v(ct + kUBytes, v);
  PolyVecCache u_cache;
  mulcache(u_cache, u);
  Wiped<Poly> w;
  basemul_acc(w.v, s, u, u_cache);
  invntt_tomont(w.v);
  poly_sub_from(w.v, v);  // w = v - NTT^-1(ŝ ∘ NTT(u))
  poly_reduce(w.v);
  poly_to_msg(w.v, m);
}

// ML-KEM.Decaps_internal (Algorithm 18) on a checked key and a ciphertext of the right size. Nothing in
// it branches on or indexes by a secret: K' and J(z ‖ c) are both computed, the re-encryption is
// compared with an OR of XORs, and the result is chosen by a mask.
Result<SecretArray<32>, CryptoError> decaps_state(const DecapsState& st, BytesView ciphertext) {
  const std::uint8_t* c = ciphertext.data();
  SecretArray<32> m;
  pke_decrypt(st.s, c, m.data());
  SecretArray<64> k_r;  // (K', r') = G(m' ‖ h)
  if (!sha3_hash(Sha3Alg::Sha3_512, {m, st.h}, k_r.span())) return unexpected(CryptoError::CryptoLibraryError);
  SecretArray<32> k_bar;  // J(z ‖ c)
  if (!sha3_hash(Sha3Alg::Shake256, {st.z, ciphertext}, k_bar.span())) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  Wiped<std::array<std::uint8_t, kCtSize>> c2;
  if (!pke_encrypt(st.t, st.at, m.data(), k_r.data() + 32, c2.v.data())) {
    return unexpected(CryptoError::CryptoLibraryError);
  }

  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < kCtSize; ++i) diff |= static_cast<std::uint32_t>(c[i] ^ c2.v[i]);
  // 0xFF when c' = c, else 0x00: diff is below 256, so diff - 1 has its top bit set only for diff = 0.
  const auto equal = value_barrier(static_cast<std::uint8_t>(0u - ((diff - 1u) >> 31)));
  SecretArray<32> out;
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>((k_r[i] & equal) | (k_bar[i] & static_cast<std::uint8_t>(~equal)));
  }
  return out;
}

bool ek_modulus_ok(const std::uint8_t* ek) noexcept {
  Poly p;
  std::array<std::uint8_t, kPolyBytes> again{};
  for (std::size_t i = 0; i < kK; ++i) {
    decode12(ek + i * kPolyBytes, p);
    encode12(p, again.data());
    if (std::memcmp(again.data(), ek + i * kPolyBytes, kPolyBytes) != 0) return false;
  }
  return true;
}

}  // namespace

bool mlkem768_encaps_key_valid(BytesView encaps_key) noexcept {
  return encaps_key.size() == kEkSize && ek_modulus_ok(encaps_key.data());
}

bool mlkem768_decaps_key_valid(BytesView decaps_key) noexcept {
  if (decaps_key.size() != kDkSize) return false;
  std::array<std::uint8_t, 32> h{};
  if (!sha3_hash(Sha3Alg::Sha3_256, {decaps_key.subspan(kDkEk, kEkSize)}, h)) return false;
  // H(ek) is public, but comparing in constant time costs nothing.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff = static_cast<std::uint8_t>(diff | (h[i] ^ decaps_key[kDkH + i]));
  return diff == 0;
}

Result<MlKem768KeyPair, CryptoError> mlkem768_keygen(BytesView seed) {
  if (seed.size() != kMlKem768KeySeedSize) return unexpected(CryptoError::InvalidLength);
  MlKem768KeyPair kp;
  kp.decaps_key = SecretBytes(kDkSize);
  std::uint8_t* dk = kp.decaps_key.data();
  Wiped<DecapsState> st;
  if (!keygen_state(seed.data(), st.v, dk)) return unexpected(CryptoError::CryptoLibraryError);
  kp.encaps_key.assign(st.v.ek.begin(), st.v.ek.end());
  std::memcpy(dk + kDkEk, st.v.ek.data(), kEkSize);
  std::memcpy(dk + kDkH, st.v.h.data(), 32);
  std::memcpy(dk + kDkZ, st.v.z.data(), 32);
  return kp;
}

Result<MlKem768KeyPair, CryptoError> mlkem768_generate(Rng& rng) {
  SecretArray<kMlKem768KeySeedSize> seed;
  if (!rng.fill(seed.span())) return unexpected(CryptoError::InsufficientRandomness);
  return mlkem768_keygen(seed);
}

Result<MlKem768Encapsulation, CryptoError> mlkem768_encaps_derand(BytesView encaps_key, BytesView m) {
  if (!mlkem768_encaps_key_valid(encaps_key)) return unexpected(CryptoError::InvalidPublicKey);
  if (m.size() != kMlKem768EncapsSeedSize) return unexpected(CryptoError::InvalidLength);
  std::array<std::uint8_t, 32> h{};
  if (!sha3_hash(Sha3Alg::Sha3_256, {encaps_key}, h)) return unexpected(CryptoError::CryptoLibraryError);
  SecretArray<64> k_r;  // (K, r) = G(m ‖ H(ek))
  if (!sha3_hash(Sha3Alg::Sha3_512, {m, h}, k_r.span())) return unexpected(CryptoError::CryptoLibraryError);

  PolyVec t;
  for (std::size_t i = 0; i < kK; ++i) decode12(encaps_key.data() + i * kPolyBytes, t[i]);
  Matrix at;
  if (!gen_matrix(at, encaps_key.data() + kPolyVecBytes, true)) return unexpected(CryptoError::CryptoLibraryError);
  MlKem768Encapsulation out;
  out.ciphertext.resize(kCtSize);
  if (!pke_encrypt(t, at, m.data(), k_r.data() + 32, out.ciphertext.data())) {
    return unexpected(CryptoError::CryptoLibraryError);
  }
  out.shared = SecretArray<32>(k_r.view().first(32));
  return out;
}

Result<MlKem768Encapsulation, CryptoError> mlkem768_encaps(BytesView encaps_key, Rng& rng) {
  SecretArray<kMlKem768EncapsSeedSize> m;
  if (!rng.fill(m.span())) return unexpected(CryptoError::InsufficientRandomness);
  return mlkem768_encaps_derand(encaps_key, m);
}

Result<SecretArray<32>, CryptoError> mlkem768_decaps(BytesView decaps_key, BytesView ciphertext) {
  if (ciphertext.size() != kCtSize) return unexpected(CryptoError::InvalidLength);
  if (!mlkem768_decaps_key_valid(decaps_key)) return unexpected(CryptoError::InvalidPrivateKey);
  Wiped<DecapsState> st;
  if (!parse_state(decaps_key.data(), st.v)) return unexpected(CryptoError::CryptoLibraryError);
  return decaps_state(st.v, ciphertext);
}

// ---- Parsed decapsulation key ------------------------------------------------------------------------

struct MlKem768DecapsKey::State {
  DecapsState v;
};

MlKem768DecapsKey::MlKem768DecapsKey(std::unique_ptr<State> s) : state_(std::move(s)) {}
MlKem768DecapsKey::MlKem768DecapsKey(MlKem768DecapsKey&&) noexcept = default;

MlKem768DecapsKey& MlKem768DecapsKey::operator=(MlKem768DecapsKey&& o) noexcept {
  if (this != &o) {
    if (state_) wipe(state_.get(), sizeof(State));
    state_ = std::move(o.state_);
  }
  return *this;
}

MlKem768DecapsKey::~MlKem768DecapsKey() {
  if (state_) wipe(state_.get(), sizeof(State));
}

Result<MlKem768DecapsKey, CryptoError> MlKem768DecapsKey::parse(BytesView decaps_key) {
  if (!mlkem768_decaps_key_valid(decaps_key)) return unexpected(CryptoError::InvalidPrivateKey);
  MlKem768DecapsKey key(std::make_unique<State>());
  if (!parse_state(decaps_key.data(), key.state_->v)) return unexpected(CryptoError::CryptoLibraryError);
  return key;
}

Result<MlKem768DecapsKey, CryptoError> MlKem768DecapsKey::from_seed(BytesView seed) {
  if (seed.size() != kMlKem768KeySeedSize) return unexpected(CryptoError::InvalidLength);
  MlKem768DecapsKey key(std::make_unique<State>());
  if (!keygen_state(seed.data(), key.state_->v, nullptr)) return unexpected(CryptoError::CryptoLibraryError);
  return key;
}

BytesView MlKem768DecapsKey::encaps_key() const noexcept {
  if (!state_) return {};
  return state_->v.ek;
}

Result<SecretArray<32>, CryptoError> MlKem768DecapsKey::decaps(BytesView ciphertext) const {
  if (!state_) return unexpected(CryptoError::InvalidPrivateKey);  // moved from
  if (ciphertext.size() != kCtSize) return unexpected(CryptoError::InvalidLength);
  return decaps_state(state_->v, ciphertext);
}

}  // namespace tessary::crypto
