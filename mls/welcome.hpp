#pragma once
// GroupInfo signing and Welcome encryption and decryption (RFC 9420 §12.4.3).
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "mls/error.hpp"
#include "mls/key_package.hpp"
#include "mls/messages.hpp"
#include "mls/storage.hpp"
#include "mls/suite.hpp"

namespace tessary::mls {

// Fills gi.signature: SignWithLabel(., "GroupInfoTBS", GroupInfoTBS).
Status<MlsError> sign_group_info(const CipherSuite& s, GroupInfo& gi, const SigningKey& signer);
Status<MlsError> sign_group_info(const CipherSuite& s, GroupInfo& gi, BytesView signature_private_key);
Status<MlsError> verify_group_info(const CipherSuite& s, const GroupInfo& gi, BytesView signer_public_key);

// One new member: its key package and, when the committer's path reaches it, its path secret.
struct WelcomeRecipient {
  KeyPackage key_package;
  std::optional<SecretBytes> path_secret;
};

// Encrypts the signed GroupInfo under the welcome key and the GroupSecrets to each recipient's
// init key.
Result<Welcome, MlsError> build_welcome(const CipherSuite& s, const GroupInfo& signed_group_info,
                                        BytesView joiner_secret, BytesView psk_secret,
                                        const std::vector<WelcomeRecipient>& recipients, Rng& rng);

struct OpenedWelcome {
  GroupSecrets secrets;
  GroupInfo group_info;
};

// Opens the entry for the key package `ref` with its init private key. The GroupInfo is decrypted
// but neither its signature nor its confirmation tag is checked here: see the two functions below.
Result<OpenedWelcome, MlsError> open_welcome(const CipherSuite& s, const Welcome& welcome, BytesView ref,
                                             BytesView init_private_key, BytesView psk_secret);
// The same, trying each entry against the key packages held in storage. Also returns the bundle.
Result<std::pair<OpenedWelcome, KeyPackageBundle>, MlsError> open_welcome(const CipherSuite& s,
                                                                           const Welcome& welcome,
                                                                           const KeyValueStore& store,
                                                                           BytesView psk_secret);

// Derives the epoch's confirmation key from the joiner secret and checks the GroupInfo's tag.
Status<MlsError> verify_welcome_confirmation(const CipherSuite& s, const GroupInfo& gi, BytesView joiner_secret,
                                             BytesView psk_secret);

}  // namespace tessary::mls
