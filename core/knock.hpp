#pragma once
// The 1328-byte invitation notice posted at a peer's inbox: a blob pointer sealed with HPKE to one
// of the peer's key packages, named in clear by the first 8 bytes of its reference.
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "core/error.hpp"
#include "core/pointer.hpp"
#include "crypto/xwing.hpp"
#include "mls/messages.hpp"

namespace tessary::core {

inline constexpr std::size_t kKnockSize = 1328;
inline constexpr std::uint8_t kKnockClass = 2;
inline constexpr std::size_t kKnockEncSize = 1120;
inline constexpr std::size_t kKnockCiphertextSize = 199;

struct KnockParts {
  ByteArray<8> prefix{};
  Bytes encapsulated_key;
  Bytes ciphertext;
};

Result<Bytes, CoreError> seal_knock(Rng& rng, const mls::KeyPackage& key_package, const ByteArray<32>& peer_wallet,
                                    const Pointer& pointer);
Result<KnockParts, CoreError> decode_knock(BytesView bytes);
// Opens with the HPKE private key of the key package the prefix names.
Result<Pointer, CoreError> open_sealed_bundle(const KnockParts& parts, BytesView private_key,
                                              const ByteArray<32>& own_wallet);
// The same with that key expanded once by a holder that tries it on many knocks.
Result<Pointer, CoreError> open_sealed_bundle(const KnockParts& parts, const crypto::XWingExpandedKey& private_key,
                                              const ByteArray<32>& own_wallet);

}  // namespace tessary::core
