/*
 * Builds and opens Welcome messages, and signs and checks GroupInfo. A welcome key and nonce are
 * derived from the joiner secret and the PSK secret. build_welcome seals the encoded, already
 * signed GroupInfo once with that key and nonce, then encrypts each recipient's GroupSecrets to
 * its init key, passing the encrypted GroupInfo as the labelled context. open_welcome reverses the
 * steps: it finds the entry by key package reference, decrypts the GroupSecrets, derives the
 * welcome key again from the joiner secret inside them, and decrypts the GroupInfo. Checking the
 * signature and the confirmation tag are separate calls the joiner makes afterwards.
 */
#include "mls/welcome.hpp"

#include "mls/key_schedule.hpp"

namespace tessary::mls {

namespace {

// The AEAD key and nonce for the GroupInfo, sized by the suite's nk and nn.
struct WelcomeKey {
  SecretBytes key;
  SecretBytes nonce;
};

// Both sides must call this with the same inputs: build_welcome with the committer's joiner
// secret, open_welcome with the joiner secret decrypted from GroupSecrets. Each expansion uses an
// empty context.
Result<WelcomeKey, MlsError> welcome_key(const CipherSuite& s, BytesView joiner_secret, BytesView psk_secret) {
  auto secret = derive_welcome_secret(s, joiner_secret, psk_secret);
  if (!secret) return unexpected(secret.error());
  auto key = expand_with_label(s, *secret, "key", {}, s.nk);
  auto nonce = expand_with_label(s, *secret, "nonce", {}, s.nn);
  // If either expansion fails, the error is reported as MlsError::Crypto and the expansion's own
  // error is dropped.
  if (!key || !nonce) return unexpected(MlsError::Crypto);
  return WelcomeKey{std::move(*key), std::move(*nonce)};
}

}  // namespace

// Builds a SigningKey from the raw private key and passes it to the overload below. A key the
// suite cannot load fails before anything is signed.
Status<MlsError> sign_group_info(const CipherSuite& s, GroupInfo& gi, BytesView signature_private_key) {
  auto signer = signing_key(s, signature_private_key);
  if (!signer) return unexpected(signer.error());
  return sign_group_info(s, gi, *signer);
}

Status<MlsError> sign_group_info(const CipherSuite& s, GroupInfo& gi, const SigningKey& signer) {
  auto sig = sign_with_label(s, signer, "GroupInfoTBS", group_info_tbs(gi));
  if (!sig) return unexpected(sig.error());
  // gi.signature is overwritten only after signing succeeds. On failure gi is left as it was.
  gi.signature = std::move(*sig);
  return {};
}

Status<MlsError> verify_group_info(const CipherSuite& s, const GroupInfo& gi, BytesView signer_public_key) {
  // Every verification failure, whatever its cause, is reported as BadSignature.
  if (!verify_with_label(s, signer_public_key, "GroupInfoTBS", group_info_tbs(gi), gi.signature)) {
    return unexpected(MlsError::BadSignature);
  }
  return {};
}

Result<Welcome, MlsError> build_welcome(const CipherSuite& s, const GroupInfo& signed_group_info,
                                        BytesView joiner_secret, BytesView psk_secret,
                                        const std::vector<WelcomeRecipient>& recipients, Rng& rng) {
  auto wk = welcome_key(s, joiner_secret, psk_secret);
  if (!wk) return unexpected(wk.error());
  // The GroupInfo is encoded as given, so it must already carry its signature. Nothing here signs
  // it.
  auto gi = try_encode(signed_group_info);
  if (!gi) return unexpected(gi.error());
  // The AEAD uses empty associated data. Any seal failure becomes MlsError::Crypto.
  auto encrypted = crypto::aead_seal(s.aead, wk->key, wk->nonce, {}, *gi);
  if (!encrypted) return unexpected(MlsError::Crypto);

  Welcome out;
  out.cipher_suite = s.id;
  out.encrypted_group_info = std::move(*encrypted);
  for (const auto& r : recipients) {
    // A recipient whose key package names another suite stops the whole build, and no partial
    // Welcome is returned.
    if (r.key_package.cipher_suite != s.id) return unexpected(MlsError::UnsupportedSuite);
    auto ref = key_package_ref(s, r.key_package);
    if (!ref) return unexpected(ref.error());
    GroupSecrets gs;
    // Every recipient gets a copy of the same joiner secret. path_secret is passed through as
    // given and may be empty.
    gs.joiner_secret = SecretBytes(joiner_secret);
    gs.path_secret = r.path_secret;
    const SecretBytes plain = SecretBytes::take(encode(gs));
    // The encrypted GroupInfo is the context of this encryption, so open_welcome must pass the
    // same ciphertext bytes to decrypt these secrets. rng supplies the randomness for each
    // recipient.
    auto ct = encrypt_with_label(s, r.key_package.init_key, "Welcome", out.encrypted_group_info, plain, rng);
    if (!ct) return unexpected(ct.error());
    out.secrets.push_back(
        EncryptedGroupSecrets{std::move(*ref), HpkeCiphertext{std::move(ct->kem_output), std::move(ct->ciphertext)}});
  }
  return out;
}

Result<OpenedWelcome, MlsError> open_welcome(const CipherSuite& s, const Welcome& welcome, BytesView ref,
                                             BytesView init_private_key, BytesView psk_secret) {
  // The suite is checked before any entry is searched or decrypted.
  if (welcome.cipher_suite != s.id) return unexpected(MlsError::UnsupportedSuite);
  const EncryptedGroupSecrets* entry = nullptr;
  for (const auto& e : welcome.secrets) {
    // Compares the length first and then the bytes. The first matching entry wins, so a duplicated
    // reference resolves to the earliest entry.
    if (BytesView(e.new_member).size() == ref.size() && std::equal(ref.begin(), ref.end(), e.new_member.begin())) {
      entry = &e;
      break;
    }
  }
  if (!entry) return unexpected(MlsError::NotFound);

  auto plain = decrypt_with_label(s, init_private_key, "Welcome", welcome.encrypted_group_info,
                                  entry->encrypted_group_secrets.kem_output,
                                  entry->encrypted_group_secrets.ciphertext);
  if (!plain) return unexpected(plain.error());
  auto secrets = decode<GroupSecrets>(*plain);
  if (!secrets) return unexpected(secrets.error());

  // The welcome key is derived from the joiner secret the committer sent. psk_secret must equal
  // the committer's, or the AEAD open below fails.
  auto wk = welcome_key(s, secrets->joiner_secret, psk_secret);
  if (!wk) return unexpected(wk.error());
  auto gi_bytes = crypto::aead_open(s.aead, wk->key, wk->nonce, {}, welcome.encrypted_group_info);
  // Every open failure is reported as DecryptionFailed, including a wrong PSK secret or altered
  // ciphertext.
  if (!gi_bytes) return unexpected(MlsError::DecryptionFailed);
  auto gi = decode<GroupInfo>(*gi_bytes);
  if (!gi) return unexpected(gi.error());
  // The decrypted GroupInfo's context must name the same suite as the Welcome header.
  if (gi->group_context.cipher_suite != s.id) return unexpected(MlsError::UnsupportedSuite);
  return OpenedWelcome{std::move(*secrets), std::move(*gi)};
}

Result<std::pair<OpenedWelcome, KeyPackageBundle>, MlsError> open_welcome(const CipherSuite& s,
                                                                           const Welcome& welcome,
                                                                           const KeyValueStore& store,
                                                                           BytesView psk_secret) {
  // Entries whose reference has no stored key package are skipped. The first entry that has one is
  // opened, and its result is returned whether it succeeds or fails. Later entries are not tried
  // after a failure.
  for (const auto& e : welcome.secrets) {
    auto bundle = load_key_package(store, e.new_member);
    if (!bundle) continue;
    auto opened = open_welcome(s, welcome, e.new_member, bundle->init_private_key, psk_secret);
    if (!opened) return unexpected(opened.error());
    return std::pair{std::move(*opened), std::move(*bundle)};
  }
  return unexpected(MlsError::NotFound);
}

Status<MlsError> verify_welcome_confirmation(const CipherSuite& s, const GroupInfo& gi, BytesView joiner_secret,
                                             BytesView psk_secret) {
  // Derives this epoch's secrets for gi's group context from the joiner and PSK secrets. It then
  // checks the tag over the confirmed transcript hash. Callers pass the joiner secret from the
  // opened GroupSecrets.
  auto epoch = derive_epoch_secrets_from_joiner(s, joiner_secret, psk_secret, gi.group_context);
  if (!epoch) return unexpected(epoch.error());
  if (!verify_confirmation_tag(s, epoch->confirmation_key, gi.group_context.confirmed_transcript_hash,
                               gi.confirmation_tag)) {
    return unexpected(MlsError::BadConfirmationTag);
  }
  return {};
}

}  // namespace tessary::mls
