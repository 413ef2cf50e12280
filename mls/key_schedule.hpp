#pragma once
// The key schedule (RFC 9420 §8) and the transcript hashes (§8.2).
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"
#include "mls/suite.hpp"

namespace tessary::mls {

// Everything one epoch derives. `init_secret` seeds the next epoch.
struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes epoch_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;
};

// The psk_secret when no PSK is in use: Nh zero bytes.
SecretBytes zero_psk_secret(const CipherSuite& s);

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret), "joiner", GroupContext, Nh).
Result<SecretBytes, MlsError> derive_joiner_secret(const CipherSuite& s, BytesView prev_init_secret,
                                                   BytesView commit_secret, const GroupContext& ctx);
// The new epoch from the previous epoch's init_secret and this commit's secrets.
Result<EpochSecrets, MlsError> derive_epoch_secrets(const CipherSuite& s, BytesView prev_init_secret,
                                                    BytesView commit_secret, BytesView psk_secret,
                                                    const GroupContext& ctx);
// The same from a joiner_secret, as a new member learns it from a Welcome.
Result<EpochSecrets, MlsError> derive_epoch_secrets_from_joiner(const CipherSuite& s, BytesView joiner_secret,
                                                                BytesView psk_secret, const GroupContext& ctx);
// welcome_secret = DeriveSecret(Extract(joiner_secret, psk_secret), "welcome").
Result<SecretBytes, MlsError> derive_welcome_secret(const CipherSuite& s, BytesView joiner_secret,
                                                    BytesView psk_secret);

// MLS-Exporter(label, context, length).
Result<SecretBytes, MlsError> mls_export(const CipherSuite& s, BytesView exporter_secret, std::string_view label,
                                         BytesView context, std::size_t length);

// confirmed_transcript_hash = Hash(interim_before || ConfirmedTranscriptHashInput) for a commit.
Result<Bytes, MlsError> confirmed_transcript_hash(const CipherSuite& s, BytesView interim_before,
                                                  const AuthenticatedContent& commit);
// interim_transcript_hash = Hash(confirmed || InterimTranscriptHashInput).
Bytes interim_transcript_hash(const CipherSuite& s, BytesView confirmed, BytesView confirmation_tag);
// confirmation_tag = MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(const CipherSuite& s, BytesView confirmation_key, BytesView confirmed);
// Constant-time check of a received confirmation tag.
bool verify_confirmation_tag(const CipherSuite& s, BytesView confirmation_key, BytesView confirmed,
                             BytesView tag);

}  // namespace tessary::mls
