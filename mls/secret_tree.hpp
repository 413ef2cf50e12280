#pragma once
// The secret tree and its per-sender ratchets (RFC 9420 §9). Secrets are derived on demand and
// dropped once their children or keys exist, so a consumed key cannot be derived again.
#include <cstdint>
#include <map>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "mls/codec.hpp"
#include "mls/error.hpp"
#include "mls/suite.hpp"
#include "mls/tree_math.hpp"

namespace tessary::mls {

struct RatchetSettings {
  // How many keys of generations older than the newest one received are kept for late messages.
  std::uint32_t out_of_order_tolerance = 5;
  // How far past the next expected generation a message may jump.
  std::uint32_t maximum_forward_distance = 1000;
  bool operator==(const RatchetSettings&) const = default;
};

// Handshake keys protect proposals and commits; application keys protect application data.
enum class RatchetKind { Handshake, Application };

struct RatchetKey {
  std::uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

class SecretTree {
 public:
  SecretTree(const CipherSuite& suite, BytesView encryption_secret, std::uint32_t leaf_count,
             RatchetSettings settings = {});

  // The next unused generation of a leaf's ratchet, for sending.
  Result<RatchetKey, MlsError> next_key(LeafIndex leaf, RatchetKind kind);
  // The key of one generation, for receiving. Each key is handed out once and then forgotten.
  Result<RatchetKey, MlsError> key_for(LeafIndex leaf, RatchetKind kind, std::uint32_t generation);

  // Gives back a key whose message failed to decrypt, so that a damaged copy cannot use up the key
  // of the genuine message.
  void restore_key(LeafIndex leaf, RatchetKind kind, RatchetKey key);

  std::uint32_t leaf_count() const noexcept { return leaf_count_; }

  // The whole ratchet state in a deterministic encoding, for storage; settings are not part of it.
  void write(Writer& w) const;
  static Result<SecretTree, MlsError> read(Reader& r, const CipherSuite& suite, RatchetSettings settings);
  bool operator==(const SecretTree& o) const;

 private:
  // Long enough for any suite's hash. Held inline, so copying a tree for one message allocates
  // nothing per ratchet.
  static constexpr std::size_t kMaxSecretSize = 64;
  struct Ratchet {
    SecretArray<kMaxSecretSize> secret;  // the secret of generation `next`, in its first Nh bytes
    std::uint64_t next = 0;         // the next generation not yet derived
    std::map<std::uint32_t, RatchetKey> kept;  // skipped generations still allowed to arrive
  };
  struct LeafRatchets {
    Ratchet handshake;
    Ratchet application;
  };

  Result<LeafRatchets*, MlsError> leaf_ratchets(LeafIndex leaf);
  Result<RatchetKey, MlsError> derive_key(const Ratchet& r, std::uint32_t generation) const;
  Status<MlsError> advance(Ratchet& r) const;
  BytesView secret_of(const Ratchet& r) const noexcept { return r.secret.view().first(suite_->nh); }

  const CipherSuite* suite_;
  std::uint32_t leaf_count_;
  RatchetSettings settings_;
  std::map<NodeIndex, SecretBytes> nodes_;
  std::map<LeafIndex, LeafRatchets> leaves_;
};

}  // namespace tessary::mls
