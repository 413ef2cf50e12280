/*
 * Runs the per-epoch key schedule and the transcript hash chain on top of the suite's extract,
 * expand, hash and MAC primitives. A commit goes through derive_joiner_secret, which mixes the
 * previous init_secret with the commit_secret and binds the encoded GroupContext.
 * derive_epoch_secrets_from_joiner then mixes in the psk_secret and derives the welcome and epoch
 * secrets, and from the epoch secret every other secret. A new member enters at that second step
 * with the joiner_secret from a Welcome. For transcripts, the confirmed hash chains the previous
 * interim hash with the commit, the confirmation tag is a MAC over it, and the interim hash adds
 * that tag for the next commit.
 */
#include "mls/key_schedule.hpp"

#include <openssl/crypto.h>

namespace tessary::mls {

namespace {

// Output length is fixed at the suite's Nh, and a GroupContext that fails to encode yields the
// encoder's error.
Result<SecretBytes, MlsError> expand_with_context(const CipherSuite& s, BytesView secret, std::string_view label,
                                                  const GroupContext& ctx) {
  auto encoded = try_encode(ctx);
  if (!encoded) return unexpected(encoded.error());
  return expand_with_label(s, secret, label, *encoded, s.nh);
}

}  // namespace

SecretBytes zero_psk_secret(const CipherSuite& s) { return SecretBytes(s.nh); }

Result<SecretBytes, MlsError> derive_joiner_secret(const CipherSuite& s, BytesView prev_init_secret,
                                                   BytesView commit_secret, const GroupContext& ctx) {
  const auto prk = suite_extract(s, prev_init_secret, commit_secret);
  return expand_with_context(s, prk, "joiner", ctx);
}

Result<SecretBytes, MlsError> derive_welcome_secret(const CipherSuite& s, BytesView joiner_secret,
                                                    BytesView psk_secret) {
  // The same extraction as in derive_epoch_secrets_from_joiner, so for equal inputs the result
  // equals that function's welcome_secret.
  const auto member = suite_extract(s, joiner_secret, psk_secret);
  return derive_secret(s, member, "welcome");
}

Result<EpochSecrets, MlsError> derive_epoch_secrets(const CipherSuite& s, BytesView prev_init_secret,
                                                    BytesView commit_secret, BytesView psk_secret,
                                                    const GroupContext& ctx) {
  auto joiner = derive_joiner_secret(s, prev_init_secret, commit_secret, ctx);
  if (!joiner) return unexpected(joiner.error());
  return derive_epoch_secrets_from_joiner(s, *joiner, psk_secret, ctx);
}

Result<EpochSecrets, MlsError> derive_epoch_secrets_from_joiner(const CipherSuite& s, BytesView joiner_secret,
                                                                BytesView psk_secret, const GroupContext& ctx) {
  EpochSecrets out;
  // The joiner secret is copied into the result.
  out.joiner_secret = SecretBytes(joiner_secret);
  const auto member = suite_extract(s, joiner_secret, psk_secret);
  auto welcome = derive_secret(s, member, "welcome");
  if (!welcome) return unexpected(welcome.error());
  out.welcome_secret = std::move(*welcome);
  // Only this step binds the GroupContext; the secrets below come from epoch_secret and a label
  // alone.
  auto epoch = expand_with_context(s, member, "epoch", ctx);
  if (!epoch) return unexpected(epoch.error());
  out.epoch_secret = std::move(*epoch);

  // Each label is paired with its output field, and all are derived from epoch_secret with
  // derive_secret. The labels must match byte for byte on every member, and the loop stops at the
  // first failure with the partly filled result discarded.
  const std::pair<std::string_view, SecretBytes*> derived[] = {
      {"sender data", &out.sender_data_secret}, {"encryption", &out.encryption_secret},
      {"exporter", &out.exporter_secret},       {"external", &out.external_secret},
      {"confirm", &out.confirmation_key},       {"membership", &out.membership_key},
      {"resumption", &out.resumption_psk},      {"authentication", &out.epoch_authenticator},
      {"init", &out.init_secret},
  };
  for (const auto& [label, target] : derived) {
    auto v = derive_secret(s, out.epoch_secret, label);
    if (!v) return unexpected(v.error());
    *target = std::move(*v);
  }
  return out;
}

// Two stages: a secret is derived from the label, then expanded under "exported" with the hash of
// the context, to exactly `length` bytes.
Result<SecretBytes, MlsError> mls_export(const CipherSuite& s, BytesView exporter_secret, std::string_view label,
                                         BytesView context, std::size_t length) {
  auto secret = derive_secret(s, exporter_secret, label);
  if (!secret) return unexpected(secret.error());
  return expand_with_label(s, *secret, "exported", suite_hash(s, context), length);
}

Result<Bytes, MlsError> confirmed_transcript_hash(const CipherSuite& s, BytesView interim_before,
                                                  const AuthenticatedContent& commit) {
  // Only commits have a confirmed transcript, so any other content type is refused.
  if (content_type(commit.content.content) != ContentType::Commit) return unexpected(MlsError::InvalidValue);
  Writer w;
  // Input is interim_before with no length prefix, the two-byte wire format, the framed content
  // and the length-prefixed signature; the confirmation tag is left out because it is computed
  // from this hash.
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(commit.wire_format));
  tls_write(w, commit.content);
  w.opaque(commit.auth.signature);
  if (!w.ok()) return unexpected(MlsError::BadLength);
  return suite_hash(s, w.bytes());
}

Bytes interim_transcript_hash(const CipherSuite& s, BytesView confirmed, BytesView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  // Only the tag is length-prefixed; the confirmed hash goes in raw.
  w.opaque(confirmation_tag);
  return suite_hash(s, w.bytes());
}

Bytes confirmation_tag(const CipherSuite& s, BytesView confirmation_key, BytesView confirmed) {
  const auto tag = suite_mac(s, confirmation_key, confirmed);
  // The MAC is copied out of its secret wrapper into plain bytes because the tag travels in
  // messages.
  return Bytes(tag.view().begin(), tag.view().end());
}

bool verify_confirmation_tag(const CipherSuite& s, BytesView confirmation_key, BytesView confirmed,
                             BytesView tag) {
  const auto expected = suite_mac(s, confirmation_key, confirmed);
  // The length check comes first because CRYPTO_memcmp compares a fixed count; the comparison then
  // takes the same time wherever the bytes differ.
  return tag.size() == expected.size() && CRYPTO_memcmp(tag.data(), expected.data(), tag.size()) == 0;
}

}  // namespace tessary::mls
