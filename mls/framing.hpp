#pragma once
// Message protection (RFC 9420 §6): signing and verifying FramedContent, PublicMessage with its
// membership tag, and PrivateMessage with encrypted sender data and the reuse guard.
//
// Opening a message checks the framing (group, epoch, tags, decryption); the caller then verifies
// the signature with the sender's key from its ratchet tree.
#include <cstddef>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"
#include "mls/suite.hpp"

namespace tessary::mls {

// FramedContentTBS; the group context is bound for member and new-member-commit senders.
Result<Bytes, MlsError> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                           const GroupContext& ctx);

// Signs content for sending in the given wire format. A commit's confirmation tag is left empty
// for the caller, since it depends on the transcript hash over this signature.
Result<AuthenticatedContent, MlsError> sign_content(const CipherSuite& s, WireFormat wire_format,
                                                    FramedContent content, const GroupContext& ctx,
                                                    const SigningKey& signer);
Result<AuthenticatedContent, MlsError> sign_content(const CipherSuite& s, WireFormat wire_format,
                                                    FramedContent content, const GroupContext& ctx,
                                                    BytesView signature_private_key);
Status<MlsError> verify_content_signature(const CipherSuite& s, const AuthenticatedContent& ac,
                                          const GroupContext& ctx, BytesView signature_public_key);

// A PublicMessage; member senders get a membership tag. Application data is never sent in the clear.
Result<PublicMessage, MlsError> make_public_message(const CipherSuite& s, const AuthenticatedContent& ac,
                                                    const GroupContext& ctx, BytesView membership_key);
// Checks group, epoch and a member sender's membership tag.
Result<AuthenticatedContent, MlsError> open_public_message(const CipherSuite& s, const PublicMessage& pm,
                                                           const GroupContext& ctx, BytesView membership_key);

struct PrivateMessageSettings {
  // The content is padded with zeros to a multiple of this many bytes; 0 means no padding.
  std::size_t padding_block = 0;
};

// Encrypts member-sent content under the sender's next ratchet key.
Result<PrivateMessage, MlsError> make_private_message(const CipherSuite& s, const AuthenticatedContent& ac,
                                                      SecretTree& tree, BytesView sender_data_secret,
                                                      const PrivateMessageSettings& settings, Rng& rng);
// Decrypts sender data and content; the key used is consumed.
Result<AuthenticatedContent, MlsError> open_private_message(const CipherSuite& s, const PrivateMessage& pm,
                                                            const GroupContext& ctx, SecretTree& tree,
                                                            BytesView sender_data_secret);

// The sender-data key and nonce, from the first Nh bytes of the content ciphertext.
Result<std::pair<SecretBytes, SecretBytes>, MlsError> sender_data_key_nonce(const CipherSuite& s,
                                                                           BytesView sender_data_secret,
                                                                           BytesView ciphertext);

}  // namespace tessary::mls
