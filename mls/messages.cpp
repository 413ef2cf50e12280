/*
 * Encodes and decodes the MLS wire structures in TLS presentation form, with one
 * tls_write/tls_read pair per type that handles fields in the same order. Variant types are tagged
 * with their alternative index plus one. A leading selector such as leaf source, credential, PSK,
 * sender or content type decides which fields follow. Readers return nothing and rely on the
 * Reader's failure state; read_enum falls back to its lowest value on failure so later switches
 * still take a named case. The *_tbs functions reuse the body writers without the trailing
 * signature to produce the signed bytes, and decode_message adds a wire-format check.
 */
#include "mls/messages.hpp"

namespace tessary::mls {

namespace {

// Reads an enumeration coded in W bytes and accepts only values in [lo, hi].
template <class E>
E read_enum(Reader& r, int width, unsigned lo, unsigned hi) {
  // A width of 1 reads one byte, any other width reads two. With lo 1 and hi 3, a read of 0 marks
  // the reader failed and returns 1.
  const unsigned v = width == 1 ? r.u8() : r.u16();
  if (r.ok() && (v < lo || v > hi)) r.fail(MlsError::InvalidValue);
  return static_cast<E>(r.ok() ? v : lo);
}

template <class E>
void write_enum(Writer& w, E e, int width) {
  if (width == 1) {
    w.u8(static_cast<std::uint8_t>(e));
  } else {
    w.u16(static_cast<std::uint16_t>(e));
  }
}

// LeafNode without its signature; the TBS form adds the group binding where the source asks.
void write_leaf_body(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  tls_write(w, v.credential);
  tls_write(w, v.capabilities);
  write_enum(w, v.leaf_node_source, 1);
  // The source picks the variable field: a lifetime for KeyPackage, nothing for Update, a parent
  // hash for Commit, in the same order tls_read reads them.
  switch (v.leaf_node_source) {
    case LeafNodeSource::KeyPackage: tls_write(w, v.lifetime); break;
    case LeafNodeSource::Update: break;
    case LeafNodeSource::Commit: w.opaque(v.parent_hash); break;
  }
  tls_write(w, v.extensions);
}

// Shared by tls_write and key_package_tbs; the nested leaf is written with its own signature, so
// it is covered by the package signature.
void write_key_package_body(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  tls_write(w, v.leaf_node);
  tls_write(w, v.extensions);
}

// Shared by tls_write and group_info_tbs, ending before the signature.
void write_group_info_body(Writer& w, const GroupInfo& v) {
  tls_write(w, v.group_context);
  tls_write(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}

}  // namespace

// Alternative index 0 maps to value 1, so the Proposal variant's alternatives must stay in the
// enumeration's order; the same holds for Content below.
ProposalType proposal_type(const Proposal& p) noexcept { return static_cast<ProposalType>(p.index() + 1); }

ContentType content_type(const Content& c) noexcept { return static_cast<ContentType>(c.index() + 1); }

void tls_write(Writer& w, const Extension& v) {
  w.u16(v.extension_type);
  w.opaque(v.extension_data);
}
void tls_read(Reader& r, Extension& v) {
  v.extension_type = r.u16();
  v.extension_data = r.opaque();
}

void tls_write(Writer& w, const Credential& v) {
  write_enum(w, v.credential_type, 2);
  // Any type other than Basic is written as a certificate list, and the reader makes the same
  // split.
  if (v.credential_type == CredentialType::Basic) {
    w.opaque(v.identity);
  } else {
    tls_write(w, v.certificates);
  }
}
void tls_read(Reader& r, Credential& v) {
  v.credential_type = read_enum<CredentialType>(r, 2, 1, 2);
  if (v.credential_type == CredentialType::Basic) {
    v.identity = r.opaque();
  } else {
    tls_read(r, v.certificates);
  }
}

void tls_write(Writer& w, const Capabilities& v) {
  tls_write(w, v.versions);
  tls_write(w, v.cipher_suites);
  tls_write(w, v.extensions);
  tls_write(w, v.proposals);
  tls_write(w, v.credentials);
}
void tls_read(Reader& r, Capabilities& v) {
  tls_read(r, v.versions);
  tls_read(r, v.cipher_suites);
  tls_read(r, v.extensions);
  tls_read(r, v.proposals);
  tls_read(r, v.credentials);
}

void tls_write(Writer& w, const Lifetime& v) {
  w.u64(v.not_before);
  w.u64(v.not_after);
}
void tls_read(Reader& r, Lifetime& v) {
  v.not_before = r.u64();
  v.not_after = r.u64();
}

void tls_write(Writer& w, const LeafNode& v) {
  write_leaf_body(w, v);
  w.opaque(v.signature);
}
void tls_read(Reader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  tls_read(r, v.credential);
  tls_read(r, v.capabilities);
  // Only sources 1 to 3 are accepted, so the switch below always has a matching case.
  v.leaf_node_source = read_enum<LeafNodeSource>(r, 1, 1, 3);
  switch (v.leaf_node_source) {
    case LeafNodeSource::KeyPackage: tls_read(r, v.lifetime); break;
    case LeafNodeSource::Update: break;
    case LeafNodeSource::Commit: v.parent_hash = r.opaque(); break;
  }
  tls_read(r, v.extensions);
  v.signature = r.opaque();
}

Bytes leaf_node_tbs(const LeafNode& leaf, const LeafNodeTbsContext& ctx) {
  Writer w;
  write_leaf_body(w, leaf);
  // Update and Commit leaves also sign the group id and leaf index, tying them to one position;
  // KeyPackage leaves sign without them.
  if (leaf.leaf_node_source != LeafNodeSource::KeyPackage) {
    w.opaque(ctx.group_id);
    w.u32(ctx.leaf_index);
  }
  return w.take();
}

void tls_write(Writer& w, const KeyPackage& v) {
  write_key_package_body(w, v);
  w.opaque(v.signature);
}
void tls_read(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  tls_read(r, v.leaf_node);
  tls_read(r, v.extensions);
  v.signature = r.opaque();
}

Bytes key_package_tbs(const KeyPackage& kp) {
  Writer w;
  write_key_package_body(w, kp);
  return w.take();
}

void tls_write(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  tls_write(w, v.unmerged_leaves);
}
void tls_read(Reader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  tls_read(r, v.unmerged_leaves);
}

void tls_write(Writer& w, const Node& v) {
  // The tag is 1 for LeafNode and 2 for ParentNode, the values tls_read expects.
  w.u8(static_cast<std::uint8_t>(v.index() + 1));
  std::visit([&](const auto& n) { tls_write(w, n); }, v);
}
void tls_read(Reader& r, Node& v) {
  const auto type = r.u8();
  if (type == 1) {
    tls_read(r, v.emplace<LeafNode>());
  } else if (type == 2) {
    tls_read(r, v.emplace<ParentNode>());
  } else {
    r.fail(MlsError::InvalidValue);
  }
}

void tls_write(Writer& w, const HpkeCiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}
void tls_read(Reader& r, HpkeCiphertext& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
}

void tls_write(Writer& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  tls_write(w, v.encrypted_path_secret);
}
void tls_read(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.opaque();
  tls_read(r, v.encrypted_path_secret);
}

void tls_write(Writer& w, const UpdatePath& v) {
  tls_write(w, v.leaf_node);
  tls_write(w, v.nodes);
}
void tls_read(Reader& r, UpdatePath& v) {
  tls_read(r, v.leaf_node);
  tls_read(r, v.nodes);
}

void tls_write(Writer& w, const PreSharedKeyId& v) {
  write_enum(w, v.psktype, 1);
  // External PSKs carry only an id; every other type carries usage, group id and epoch. The nonce
  // follows in both cases.
  if (v.psktype == PskType::External) {
    w.opaque(v.psk_id);
  } else {
    w.u8(v.usage);
    w.opaque(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.opaque(v.psk_nonce);
}
void tls_read(Reader& r, PreSharedKeyId& v) {
  v.psktype = read_enum<PskType>(r, 1, 1, 2);
  if (v.psktype == PskType::External) {
    v.psk_id = r.opaque();
  } else {
    v.usage = r.u8();
    v.psk_group_id = r.opaque();
    v.psk_epoch = r.u64();
  }
  v.psk_nonce = r.opaque();
}

void tls_write(Writer& w, const Add& v) { tls_write(w, v.key_package); }
void tls_read(Reader& r, Add& v) { tls_read(r, v.key_package); }
void tls_write(Writer& w, const Update& v) { tls_write(w, v.leaf_node); }
void tls_read(Reader& r, Update& v) { tls_read(r, v.leaf_node); }
void tls_write(Writer& w, const Remove& v) { w.u32(v.removed); }
void tls_read(Reader& r, Remove& v) { v.removed = r.u32(); }
void tls_write(Writer& w, const PreSharedKey& v) { tls_write(w, v.psk); }
void tls_read(Reader& r, PreSharedKey& v) { tls_read(r, v.psk); }

void tls_write(Writer& w, const ReInit& v) {
  w.opaque(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  tls_write(w, v.extensions);
}
void tls_read(Reader& r, ReInit& v) {
  v.group_id = r.opaque();
  v.version = r.u16();
  v.cipher_suite = r.u16();
  tls_read(r, v.extensions);
}

void tls_write(Writer& w, const ExternalInit& v) { w.opaque(v.kem_output); }
void tls_read(Reader& r, ExternalInit& v) { v.kem_output = r.opaque(); }
void tls_write(Writer& w, const GroupContextExtensions& v) { tls_write(w, v.extensions); }
void tls_read(Reader& r, GroupContextExtensions& v) { tls_read(r, v.extensions); }

void tls_write(Writer& w, const Proposal& v) {
  write_enum(w, proposal_type(v), 2);
  std::visit([&](const auto& p) { tls_write(w, p); }, v);
}
void tls_read(Reader& r, Proposal& v) {
  // Values 1 to 7 are accepted, and each has a case here.
  switch (read_enum<ProposalType>(r, 2, 1, 7)) {
    case ProposalType::Add: tls_read(r, v.emplace<Add>()); break;
    case ProposalType::Update: tls_read(r, v.emplace<Update>()); break;
    case ProposalType::Remove: tls_read(r, v.emplace<Remove>()); break;
    case ProposalType::PreSharedKey: tls_read(r, v.emplace<PreSharedKey>()); break;
    case ProposalType::ReInit: tls_read(r, v.emplace<ReInit>()); break;
    case ProposalType::ExternalInit: tls_read(r, v.emplace<ExternalInit>()); break;
    case ProposalType::GroupContextExtensions: tls_read(r, v.emplace<GroupContextExtensions>()); break;
  }
}

void tls_write(Writer& w, const ProposalOrRef& v) {
  // Tag 1 is an inline proposal, tag 2 a proposal reference kept as opaque bytes.
  w.u8(static_cast<std::uint8_t>(v.index() + 1));
  std::visit([&](const auto& p) { tls_write(w, p); }, v);
}
void tls_read(Reader& r, ProposalOrRef& v) {
  const auto type = r.u8();
  if (type == 1) {
    tls_read(r, v.emplace<Proposal>());
  } else if (type == 2) {
    v.emplace<Bytes>() = r.opaque();
  } else {
    r.fail(MlsError::InvalidValue);
  }
}

void tls_write(Writer& w, const Commit& v) {
  tls_write(w, v.proposals);
  tls_write(w, v.path);
}
void tls_read(Reader& r, Commit& v) {
  tls_read(r, v.proposals);
  tls_read(r, v.path);
}

void tls_write(Writer& w, const Sender& v) {
  write_enum(w, v.sender_type, 1);
  // Only Member and External senders carry a leaf index; the other accepted types are followed by
  // nothing.
  if (v.sender_type == SenderType::Member || v.sender_type == SenderType::External) w.u32(v.leaf_index);
}
void tls_read(Reader& r, Sender& v) {
  v.sender_type = read_enum<SenderType>(r, 1, 1, 4);
  if (v.sender_type == SenderType::Member || v.sender_type == SenderType::External) v.leaf_index = r.u32();
}

void write_content_body(Writer& w, const Content& c) {
  if (const auto* app = std::get_if<Bytes>(&c)) {
    w.opaque(*app);
  } else if (const auto* p = std::get_if<Proposal>(&c)) {
    tls_write(w, *p);
  } else {
    // Anything that is not application bytes or a proposal is taken as a commit.
    tls_write(w, std::get<Commit>(c));
  }
}
void read_content_body(Reader& r, Content& c, ContentType t) {
  switch (t) {
    case ContentType::Application: c.emplace<Bytes>() = r.opaque(); break;
    case ContentType::Proposal: tls_read(r, c.emplace<Proposal>()); break;
    case ContentType::Commit: tls_read(r, c.emplace<Commit>()); break;
  }
}

void tls_write(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  tls_write(w, v.sender);
  w.opaque(v.authenticated_data);
  // The content type goes before the body so the reader knows which body to parse.
  write_enum(w, content_type(v.content), 1);
  write_content_body(w, v.content);
}
void tls_read(Reader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  tls_read(r, v.sender);
  v.authenticated_data = r.opaque();
  const auto t = read_enum<ContentType>(r, 1, 1, 3);
  read_content_body(r, v.content, t);
}

void write_auth(Writer& w, const FramedContentAuthData& a, ContentType t) {
  w.opaque(a.signature);
  // Only commits carry a confirmation tag, matching read_auth.
  if (t == ContentType::Commit) w.opaque(a.confirmation_tag);
}
void read_auth(Reader& r, FramedContentAuthData& a, ContentType t) {
  a.signature = r.opaque();
  if (t == ContentType::Commit) a.confirmation_tag = r.opaque();
}

void tls_write(Writer& w, const AuthenticatedContent& v) {
  write_enum(w, v.wire_format, 2);
  tls_write(w, v.content);
  write_auth(w, v.auth, content_type(v.content.content));
}
void tls_read(Reader& r, AuthenticatedContent& v) {
  v.wire_format = read_enum<WireFormat>(r, 2, 1, 5);
  tls_read(r, v.content);
  // The content type is taken from the content just read, so auth parsing follows the framed
  // content's own type.
  read_auth(r, v.auth, content_type(v.content.content));
}

void tls_write(Writer& w, const PublicMessage& v) {
  tls_write(w, v.content);
  write_auth(w, v.auth, content_type(v.content.content));
  // A membership tag follows only for member senders, and the reader tests the same sender field
  // after reading it.
  if (v.content.sender.sender_type == SenderType::Member) w.opaque(v.membership_tag);
}
void tls_read(Reader& r, PublicMessage& v) {
  tls_read(r, v.content);
  read_auth(r, v.auth, content_type(v.content.content));
  if (v.content.sender.sender_type == SenderType::Member) v.membership_tag = r.opaque();
}

void tls_write(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  // The type is sent in the clear because the content itself is inside the ciphertext.
  write_enum(w, v.content_type, 1);
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}
void tls_read(Reader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.content_type = read_enum<ContentType>(r, 1, 1, 3);
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
}

void tls_write(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  tls_write(w, v.extensions);
}
void tls_read(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  tls_read(r, v.extensions);
}

void tls_write(Writer& w, const GroupInfo& v) {
  write_group_info_body(w, v);
  w.opaque(v.signature);
}
void tls_read(Reader& r, GroupInfo& v) {
  tls_read(r, v.group_context);
  tls_read(r, v.extensions);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
}

Bytes group_info_tbs(const GroupInfo& gi) {
  Writer w;
  write_group_info_body(w, gi);
  return w.take();
}

void tls_write(Writer& w, const GroupSecrets& v) {
  tls_write(w, v.joiner_secret);
  tls_write(w, v.path_secret);
  tls_write(w, v.psks);
}
void tls_read(Reader& r, GroupSecrets& v) {
  tls_read(r, v.joiner_secret);
  tls_read(r, v.path_secret);
  tls_read(r, v.psks);
}

void tls_write(Writer& w, const EncryptedGroupSecrets& v) {
  w.opaque(v.new_member);
  tls_write(w, v.encrypted_group_secrets);
}
void tls_read(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.opaque();
  tls_read(r, v.encrypted_group_secrets);
}

void tls_write(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  tls_write(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}
void tls_read(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  tls_read(r, v.secrets);
  v.encrypted_group_info = r.opaque();
}

void tls_write(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  // The wire format comes from the body alternative, so the tag and the body cannot disagree on
  // writing.
  write_enum(w, v.wire_format(), 2);
  std::visit([&](const auto& b) { tls_write(w, b); }, v.body);
}
void tls_read(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  // A version other than 1 marks the reader failed; the body switch still runs, and the failure is
  // left in the reader's state.
  if (r.ok() && v.version != 1) r.fail(MlsError::UnsupportedVersion);
  switch (read_enum<WireFormat>(r, 2, 1, 5)) {
    case WireFormat::PublicMessage: tls_read(r, v.body.emplace<PublicMessage>()); break;
    case WireFormat::PrivateMessage: tls_read(r, v.body.emplace<PrivateMessage>()); break;
    case WireFormat::Welcome: tls_read(r, v.body.emplace<Welcome>()); break;
    case WireFormat::GroupInfo: tls_read(r, v.body.emplace<GroupInfo>()); break;
    case WireFormat::KeyPackage: tls_read(r, v.body.emplace<KeyPackage>()); break;
  }
}

// Decodes a full message, then refuses one of another kind, so asking for a Welcome and getting a
// PublicMessage yields WrongWireFormat.
Result<MlsMessage, MlsError> decode_message(BytesView in, WireFormat expected) {
  auto m = decode<MlsMessage>(in);
  if (!m) return m;
  if (m->wire_format() != expected) return unexpected(MlsError::WrongWireFormat);
  return m;
}

}  // namespace tessary::mls
