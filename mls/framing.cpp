/*
 * Frames MLS content for the wire: it builds the to-be-signed bytes, signs and verifies them, and
 * wraps content either as a PublicMessage with a membership tag or as an encrypted PrivateMessage.
 * It also opens both kinds back into AuthenticatedContent. Sending goes through sign_content and
 * then make_public_message or make_private_message. Receiving goes through open_public_message or
 * open_private_message, which check group, epoch, tag and encryption but never the signature;
 * verify_content_signature is a separate step. Private messages take per-generation keys from the
 * caller's SecretTree and hide the sender's leaf and generation in sender data keyed from the
 * ciphertext.
 */
#include "mls/framing.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace tessary::mls {

namespace {

// Only these two sender types sign over the group context as well; for every other sender type the
// to-be-signed bytes leave the context out.
bool binds_context(SenderType t) { return t == SenderType::Member || t == SenderType::NewMemberCommit; }

// Application data uses the application ratchet; proposals and commits share the handshake
// ratchet.
RatchetKind kind_of(ContentType t) {
  return t == ContentType::Application ? RatchetKind::Application : RatchetKind::Handshake;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. Mismatched sizes return false
// before any comparison.
bool equal_ct(BytesView a, BytesView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status<MlsError> check_group(const FramedContent& c, const GroupContext& ctx) {
  if (c.group_id != ctx.group_id || c.epoch != ctx.epoch) return unexpected(MlsError::WrongGroup);
  return {};
}

// The MAC covers the PublicMessage to-be-signed bytes followed by the auth data written for this
// content type. A change to content, context or signature therefore changes the tag.
Result<Bytes, MlsError> membership_tag(const CipherSuite& s, const FramedContent& content,
                                       const FramedContentAuthData& auth, const GroupContext& ctx,
                                       BytesView membership_key) {
  auto tbs = framed_content_tbs(WireFormat::PublicMessage, content, ctx);
  if (!tbs) return unexpected(tbs.error());
  Writer w;
  w.raw(*tbs);
  write_auth(w, auth, content_type(content.content));
  if (!w.ok()) return unexpected(MlsError::BadLength);
  const auto tag = suite_mac(s, membership_key, w.bytes());
  return Bytes(tag.view().begin(), tag.view().end());
}

// Binds the sender-data seal to this group, epoch and content type. The capacity counts 4 bytes,
// the longest varint prefix, for the group id length.
Bytes sender_data_aad(const Bytes& group_id, std::uint64_t epoch, ContentType t) {
  Writer w(4 + group_id.size() + 8 + 1);
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(t));
  return w.take();
}

// Same fields as the sender-data AAD plus the message's authenticated_data, so that data cannot be
// altered without the content open failing.
Bytes content_aad(const Bytes& group_id, std::uint64_t epoch, ContentType t, const Bytes& authenticated_data) {
  Writer w(4 + group_id.size() + 8 + 1 + 4 + authenticated_data.size());
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(t));
  w.opaque(authenticated_data);
  return w.take();
}

// The content nonce with its first four bytes masked by the reuse guard.
SecretBytes guarded_nonce(const SecretBytes& nonce, BytesView guard) {
  // For example, guard 01 02 03 04 turns nonce bytes AA BB CC DD into AB B9 CF D9; the size bound
  // keeps a nonce shorter than four bytes in range.
  SecretBytes out(nonce);
  for (std::size_t i = 0; i < 4 && i < out.size(); ++i) out[i] ^= guard[i];
  return out;
}

}  // namespace

Result<Bytes, MlsError> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                           const GroupContext& ctx) {
  // Room for the usual sizes: a message with its group context around it grows no further.
  const auto* app = std::get_if<Bytes>(&content.content);
  Writer w(256 + (app ? app->size() : 0) + content.authenticated_data.size());
  w.u16(kProtocolVersionMls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  tls_write(w, content);
  // For other sender types ctx is ignored, so the same content gives the same bytes in any epoch.
  if (binds_context(content.sender.sender_type)) tls_write(w, ctx);
  if (!w.ok()) return unexpected(MlsError::BadLength);
  return w.take();
}

Result<AuthenticatedContent, MlsError> sign_content(const CipherSuite& s, WireFormat wire_format,
                                                    FramedContent content, const GroupContext& ctx,
                                                    BytesView signature_private_key) {
  // Builds a SigningKey from the raw private key and hands off to the overload below.
  auto signer = signing_key(s, signature_private_key);
  if (!signer) return unexpected(signer.error());
  return sign_content(s, wire_format, std::move(content), ctx, *signer);
}

Result<AuthenticatedContent, MlsError> sign_content(const CipherSuite& s, WireFormat wire_format,
                                                    FramedContent content, const GroupContext& ctx,
                                                    const SigningKey& signer) {
  // verify_content_signature rebuilds these same bytes, so wire format, content and, for members,
  // the group context must match on both sides.
  auto tbs = framed_content_tbs(wire_format, content, ctx);
  if (!tbs) return unexpected(tbs.error());
  auto sig = sign_with_label(s, signer, "FramedContentTBS", *tbs);
  if (!sig) return unexpected(sig.error());
  AuthenticatedContent ac;
  ac.wire_format = wire_format;
  ac.content = std::move(content);
  // Only the signature is filled in; any other auth field stays default-constructed.
  ac.auth.signature = std::move(*sig);
  return ac;
}

Status<MlsError> verify_content_signature(const CipherSuite& s, const AuthenticatedContent& ac,
                                          const GroupContext& ctx, BytesView signature_public_key) {
  auto tbs = framed_content_tbs(ac.wire_format, ac.content, ctx);
  if (!tbs) return unexpected(tbs.error());
  if (!verify_with_label(s, signature_public_key, "FramedContentTBS", *tbs, ac.auth.signature)) {
    return unexpected(MlsError::BadSignature);
  }
  return {};
}

Result<PublicMessage, MlsError> make_public_message(const CipherSuite& s, const AuthenticatedContent& ac,
                                                    const GroupContext& ctx, BytesView membership_key) {
  // Application data may travel only in a PrivateMessage.
  if (ac.wire_format != WireFormat::PublicMessage) return unexpected(MlsError::WrongWireFormat);
  if (content_type(ac.content.content) == ContentType::Application) return unexpected(MlsError::WrongWireFormat);
  PublicMessage pm{ac.content, ac.auth, {}};
  // Only member senders carry a membership tag; for other senders it stays empty.
  if (ac.content.sender.sender_type == SenderType::Member) {
    auto tag = membership_tag(s, ac.content, ac.auth, ctx, membership_key);
    if (!tag) return unexpected(tag.error());
    pm.membership_tag = std::move(*tag);
  }
  return pm;
}

Result<AuthenticatedContent, MlsError> open_public_message(const CipherSuite& s, const PublicMessage& pm,
                                                           const GroupContext& ctx, BytesView membership_key) {
  // Group and epoch are checked before the tag, so a message from another epoch fails as
  // WrongGroup rather than BadMembershipTag.
  if (auto st = check_group(pm.content, ctx); !st) return unexpected(st.error());
  if (content_type(pm.content.content) == ContentType::Application) return unexpected(MlsError::WrongWireFormat);
  // For a non-member sender the membership_tag field is not examined at all.
  if (pm.content.sender.sender_type == SenderType::Member) {
    auto tag = membership_tag(s, pm.content, pm.auth, ctx, membership_key);
    if (!tag) return unexpected(tag.error());
    if (!equal_ct(*tag, pm.membership_tag)) return unexpected(MlsError::BadMembershipTag);
  }
  return AuthenticatedContent{WireFormat::PublicMessage, pm.content, pm.auth};
}

Result<std::pair<SecretBytes, SecretBytes>, MlsError> sender_data_key_nonce(const CipherSuite& s,
                                                                           BytesView sender_data_secret,
                                                                           BytesView ciphertext) {
  // Key and nonce come from the first nh bytes of the ciphertext, or all of it if shorter. Sender
  // data is thus tied to this ciphertext and can only be sealed after the content is.
  const auto sample = ciphertext.first(std::min(ciphertext.size(), s.nh));
  auto key = expand_with_label(s, sender_data_secret, "key", sample, s.nk);
  auto nonce = expand_with_label(s, sender_data_secret, "nonce", sample, s.nn);
  if (!key || !nonce) return unexpected(MlsError::Crypto);
  return std::pair{std::move(*key), std::move(*nonce)};
}

Result<PrivateMessage, MlsError> make_private_message(const CipherSuite& s, const AuthenticatedContent& ac,
                                                      SecretTree& tree, BytesView sender_data_secret,
                                                      const PrivateMessageSettings& settings, Rng& rng) {
  if (ac.wire_format != WireFormat::PrivateMessage) return unexpected(MlsError::WrongWireFormat);
  const auto& fc = ac.content;
  // Only a member has a leaf index to put in the sender data.
  if (fc.sender.sender_type != SenderType::Member) return unexpected(MlsError::BadSender);
  const auto type = content_type(fc.content);

  const auto* app = std::get_if<Bytes>(&fc.content);
  Writer body(64 + (app ? app->size() : 0) + ac.auth.signature.size());
  write_content_body(body, fc.content);
  write_auth(body, ac.auth, type);
  if (!body.ok()) return unexpected(MlsError::BadLength);
  SecretBytes plaintext = SecretBytes::take(body.take());
  // Pads with zeros to a multiple of padding_block. For example, 100 bytes with a block of 32
  // leaves rem 4 and grows to 128. The open side rejects any non-zero padding.
  if (settings.padding_block > 0) {
    const auto rem = plaintext.size() % settings.padding_block;
    if (rem != 0) plaintext.resize(plaintext.size() + settings.padding_block - rem);
  }

  // The generation of this key goes into the sender data so the receiver can ask its tree for the
  // same key.
  auto key = tree.next_key(fc.sender.leaf_index, kind_of(type));
  if (!key) return unexpected(key.error());
  ByteArray<4> guard{};
  // The random guard XORs into the nonce, so two seals that ever share a key and generation still
  // differ in nonce.
  if (!rng.fill(guard)) return unexpected(MlsError::Crypto);

  PrivateMessage pm;
  pm.group_id = fc.group_id;
  pm.epoch = fc.epoch;
  pm.content_type = type;
  pm.authenticated_data = fc.authenticated_data;
  auto ct = crypto::aead_seal(s.aead, key->key, guarded_nonce(key->nonce, guard),
                              content_aad(pm.group_id, pm.epoch, type, pm.authenticated_data), plaintext);
  if (!ct) return unexpected(MlsError::Crypto);
  pm.ciphertext = std::move(*ct);

  // 12 bytes: leaf, generation and guard. The open side reads them back as three u32 values.
  Writer sender_data(4 + 4 + guard.size());
  sender_data.u32(fc.sender.leaf_index);
  sender_data.u32(key->generation);
  sender_data.raw(guard);
  auto sd = sender_data_key_nonce(s, sender_data_secret, pm.ciphertext);
  if (!sd) return unexpected(sd.error());
  auto esd = crypto::aead_seal(s.aead, sd->first, sd->second, sender_data_aad(pm.group_id, pm.epoch, type),
                               sender_data.bytes());
  if (!esd) return unexpected(MlsError::Crypto);
  pm.encrypted_sender_data = std::move(*esd);
  return pm;
}

Result<AuthenticatedContent, MlsError> open_private_message(const CipherSuite& s, const PrivateMessage& pm,
                                                            const GroupContext& ctx, SecretTree& tree,
                                                            BytesView sender_data_secret) {
  if (pm.group_id != ctx.group_id || pm.epoch != ctx.epoch) return unexpected(MlsError::WrongGroup);

  auto sd = sender_data_key_nonce(s, sender_data_secret, pm.ciphertext);
  if (!sd) return unexpected(sd.error());
  auto sender_data = crypto::aead_open(s.aead, sd->first, sd->second,
                                       sender_data_aad(pm.group_id, pm.epoch, pm.content_type),
                                       pm.encrypted_sender_data);
  if (!sender_data) return unexpected(MlsError::DecryptionFailed);
  Reader sr(*sender_data);
  const auto leaf = sr.u32();
  const auto generation = sr.u32();
  const auto guard_bits = sr.u32();
  // Sender data must be exactly 12 bytes; be32 turns the third u32 back into the four guard bytes.
  if (!sr.ok() || !sr.at_end()) return unexpected(MlsError::InvalidValue);
  const auto guard = be32(guard_bits);

  const auto kind = kind_of(pm.content_type);
  auto key = tree.key_for(leaf, kind, generation);
  if (!key) return unexpected(key.error());
  auto plaintext = crypto::aead_open(s.aead, key->key, guarded_nonce(key->nonce, guard),
                                     content_aad(pm.group_id, pm.epoch, pm.content_type, pm.authenticated_data),
                                     pm.ciphertext);
  if (!plaintext) {
    // The key goes back to the tree before failing, so a corrupted or forged message does not use
    // up the generation a genuine message still needs.
    tree.restore_key(leaf, kind, std::move(*key));
    return unexpected(MlsError::DecryptionFailed);
  }

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = pm.group_id;
  ac.content.epoch = pm.epoch;
  // The sender is always a member whose leaf comes from the decrypted sender data; the message
  // carries no plaintext sender.
  ac.content.sender = Sender{SenderType::Member, leaf};
  ac.content.authenticated_data = pm.authenticated_data;
  Reader r(*plaintext);
  read_content_body(r, ac.content.content, pm.content_type);
  read_auth(r, ac.auth, pm.content_type);
  if (!r.ok()) return unexpected(r.error());
  // Anything after the auth data is padding and must be all zeros; an empty rest passes.
  const auto padding = r.rest();
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return unexpected(MlsError::BadPadding);
  }
  // The signature is not checked here; the caller still runs verify_content_signature against the
  // sender's key.
  return ac;
}

}  // namespace tessary::mls
