#pragma once
// TreeKEM (RFC 9420 §7.4-§7.6): making an UpdatePath, encrypting path secrets to the copath's
// resolution, and taking a received path into the tree and the member's private keys.
#include <cstdint>
#include <map>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"
#include "mls/suite.hpp"
#include "mls/tree.hpp"

namespace tessary::mls {

// The HPKE private keys a member holds, by node: its own leaf and nodes of its direct path. Each
// keeps the public half it belongs to, so keys of replaced nodes can be dropped.
struct NodeKey {
  SecretBytes private_key;
  Bytes public_key;
  bool operator==(const NodeKey&) const = default;
};
using PrivateKeys = std::map<NodeIndex, NodeKey>;

// Drops the keys whose node is blank or now holds another public key.
void prune_private_keys(const Tree& tree, PrivateKeys& keys);

// node key pair = DeriveKeyPair(DeriveSecret(path_secret, "node")).
Result<NodeKey, MlsError> node_key_from_path_secret(const CipherSuite& s, BytesView path_secret);

// What the committer keeps of a path it made.
struct PreparedPath {
  LeafNode leaf;                                      // signed, with its parent hash
  std::vector<PathStep> steps;                        // the filtered direct path
  std::vector<SecretBytes> path_secrets;              // one per step
  SecretBytes commit_secret;
  PrivateKeys keys;                                   // the new leaf key and one per step
};

// The parts of the new leaf the committer chooses.
struct LeafTemplate {
  Credential credential;
  Capabilities capabilities;
  std::vector<Extension> extensions;
};

// Blanks the committer's direct path, draws a fresh leaf key and path secrets, puts the new public
// keys and parent hashes into `tree` and signs the new commit-source leaf.
Result<PreparedPath, MlsError> prepare_path(const CipherSuite& s, Tree& tree, LeafIndex sender,
                                            const LeafTemplate& leaf_template, const SigningKey& signer,
                                            BytesView group_id, Rng& rng);
Result<PreparedPath, MlsError> prepare_path(const CipherSuite& s, Tree& tree, LeafIndex sender,
                                            const LeafTemplate& leaf_template, BytesView signature_private_key,
                                            BytesView group_id, Rng& rng);

// Encrypts each path secret to the resolution of its copath child, leaving out `joiners`.
// `context` is the encoded provisional GroupContext.
Result<UpdatePath, MlsError> encrypt_path(const CipherSuite& s, const Tree& tree, const PreparedPath& path,
                                          BytesView context, const std::vector<LeafIndex>& joiners, Rng& rng);

// Checks a received path's leaf and length, blanks the sender's direct path and writes the new
// public keys and parent hashes into `tree`. The leaf's parent hash must match.
Status<MlsError> merge_received_path(const CipherSuite& s, Tree& tree, LeafIndex sender, const UpdatePath& path,
                                     BytesView group_id);

// What a receiver learns from a path.
struct DecryptedPath {
  SecretBytes path_secret;  // at the lowest step shared with the receiver
  NodeIndex node;           // where that secret belongs
  SecretBytes commit_secret;
  PrivateKeys keys;         // the new keys from that step up
};

// Finds the step whose copath resolution holds a node `own_keys` has, decrypts its path secret,
// derives the rest of the path and checks each derived public key against the tree, which must
// already hold the merged path.
Result<DecryptedPath, MlsError> decrypt_path(const CipherSuite& s, const Tree& tree, LeafIndex sender,
                                             const UpdatePath& path, const PrivateKeys& own_keys,
                                             BytesView context, const std::vector<LeafIndex>& joiners);

// From a path secret at `node` (a member of `sender`'s filtered path): the keys of that step and
// all above it, and the commit secret. Public keys are checked against the tree.
Result<DecryptedPath, MlsError> derive_path_from(const CipherSuite& s, const Tree& tree, LeafIndex sender,
                                                 NodeIndex node, SecretBytes path_secret);

}  // namespace tessary::mls
