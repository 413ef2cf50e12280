#pragma once
// The RFC 9420 wire structures with their codec. Field names follow the RFC. Enumerations that
// choose a variant are checked on reading; plain lists of code points (capabilities) are kept as
// they come so that foreign values round-trip.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "mls/codec.hpp"

namespace tessary::mls {

enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };

enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };

enum class CredentialType : std::uint16_t { Basic = 1, X509 = 2 };

enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };

enum class ProposalType : std::uint16_t {
  Add = 1,
  Update = 2,
  Remove = 3,
  PreSharedKey = 4,
  ReInit = 5,
  ExternalInit = 6,
  GroupContextExtensions = 7,
};

enum class PskType : std::uint8_t { External = 1, Resumption = 2 };

inline constexpr std::uint16_t kExtensionLastResort = 0x000A;

struct Extension {
  std::uint16_t extension_type = 0;
  Bytes extension_data;
  bool operator==(const Extension&) const = default;
};

struct Credential {
  CredentialType credential_type = CredentialType::Basic;
  Bytes identity;                  // basic
  std::vector<Bytes> certificates;  // x509: each the cert_data of a Certificate
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::KeyPackage;
  Lifetime lifetime;   // key_package source only
  Bytes parent_hash;   // commit source only
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

// Where a leaf node is signed: update and commit leaves bind the group and their position.
struct LeafNodeTbsContext {
  Bytes group_id;
  std::uint32_t leaf_index = 0;
};
// LeafNodeTBS; the context is used only for update and commit sources.
Bytes leaf_node_tbs(const LeafNode& leaf, const LeafNodeTbsContext& ctx);

struct KeyPackage {
  std::uint16_t version = 1;
  std::uint16_t cipher_suite = 0;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};
Bytes key_package_tbs(const KeyPackage& kp);

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

// A ratchet-tree node: a leaf or a parent.
using Node = std::variant<LeafNode, ParentNode>;
// The ratchet_tree extension's form: one optional node per tree position.
using RatchetTree = std::vector<std::optional<Node>>;

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

struct PreSharedKeyId {
  PskType psktype = PskType::External;
  Bytes psk_id;               // external
  std::uint8_t usage = 0;     // resumption
  Bytes psk_group_id;         // resumption
  std::uint64_t psk_epoch = 0;  // resumption
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyId&) const = default;
};

struct Add {
  KeyPackage key_package;
  bool operator==(const Add&) const = default;
};
struct Update {
  LeafNode leaf_node;
  bool operator==(const Update&) const = default;
};
struct Remove {
  std::uint32_t removed = 0;
  bool operator==(const Remove&) const = default;
};
struct PreSharedKey {
  PreSharedKeyId psk;
  bool operator==(const PreSharedKey&) const = default;
};
struct ReInit {
  Bytes group_id;
  std::uint16_t version = 1;
  std::uint16_t cipher_suite = 0;
  std::vector<Extension> extensions;
  bool operator==(const ReInit&) const = default;
};
struct ExternalInit {
  Bytes kem_output;
  bool operator==(const ExternalInit&) const = default;
};
struct GroupContextExtensions {
  std::vector<Extension> extensions;
  bool operator==(const GroupContextExtensions&) const = default;
};

// The alternatives in ProposalType order.
using Proposal = std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>;
ProposalType proposal_type(const Proposal& p) noexcept;

// A proposal inline, or a reference (a ProposalRef) to one sent earlier.
using ProposalOrRef = std::variant<Proposal, Bytes>;

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

struct Sender {
  SenderType sender_type = SenderType::Member;
  std::uint32_t leaf_index = 0;  // member: leaf index; external: sender index
  bool operator==(const Sender&) const = default;
};

// Application data, a proposal or a commit; the index is ContentType - 1.
using Content = std::variant<Bytes, Proposal, Commit>;
ContentType content_type(const Content& c) noexcept;

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  bool operator==(const FramedContentAuthData&) const = default;
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::PublicMessage;
  FramedContent content;
  FramedContentAuthData auth;
  bool operator==(const AuthenticatedContent&) const = default;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

struct GroupContext {
  std::uint16_t version = 1;
  std::uint16_t cipher_suite = 0;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  bool operator==(const GroupContext&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;
};
Bytes group_info_tbs(const GroupInfo& gi);

struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<SecretBytes> path_secret;
  std::vector<PreSharedKeyId> psks;
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  std::uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};

// MLSMessage: version MLS 1.0 and one body per wire format.
struct MlsMessage {
  std::uint16_t version = 1;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  WireFormat wire_format() const noexcept { return static_cast<WireFormat>(body.index() + 1); }
  bool operator==(const MlsMessage&) const = default;
};

// Decodes an MLSMessage and checks that it carries the wire format expected.
Result<MlsMessage, MlsError> decode_message(BytesView in, WireFormat expected);

#define TESSARY_MLS_CODEC(T)          \
  void tls_write(Writer& w, const T& v); \
  void tls_read(Reader& r, T& v);

TESSARY_MLS_CODEC(Extension)
TESSARY_MLS_CODEC(Credential)
TESSARY_MLS_CODEC(Capabilities)
TESSARY_MLS_CODEC(Lifetime)
TESSARY_MLS_CODEC(LeafNode)
TESSARY_MLS_CODEC(KeyPackage)
TESSARY_MLS_CODEC(ParentNode)
TESSARY_MLS_CODEC(Node)
TESSARY_MLS_CODEC(HpkeCiphertext)
TESSARY_MLS_CODEC(UpdatePathNode)
TESSARY_MLS_CODEC(UpdatePath)
TESSARY_MLS_CODEC(PreSharedKeyId)
TESSARY_MLS_CODEC(Add)
TESSARY_MLS_CODEC(Update)
TESSARY_MLS_CODEC(Remove)
TESSARY_MLS_CODEC(PreSharedKey)
TESSARY_MLS_CODEC(ReInit)
TESSARY_MLS_CODEC(ExternalInit)
TESSARY_MLS_CODEC(GroupContextExtensions)
TESSARY_MLS_CODEC(Proposal)
TESSARY_MLS_CODEC(ProposalOrRef)
TESSARY_MLS_CODEC(Commit)
TESSARY_MLS_CODEC(Sender)
TESSARY_MLS_CODEC(FramedContent)
TESSARY_MLS_CODEC(AuthenticatedContent)
TESSARY_MLS_CODEC(PublicMessage)
TESSARY_MLS_CODEC(PrivateMessage)
TESSARY_MLS_CODEC(GroupContext)
TESSARY_MLS_CODEC(GroupInfo)
TESSARY_MLS_CODEC(GroupSecrets)
TESSARY_MLS_CODEC(EncryptedGroupSecrets)
TESSARY_MLS_CODEC(Welcome)
TESSARY_MLS_CODEC(MlsMessage)

#undef TESSARY_MLS_CODEC

// FramedContentAuthData's form depends on the content type, so it is coded with it.
void write_auth(Writer& w, const FramedContentAuthData& a, ContentType t);
void read_auth(Reader& r, FramedContentAuthData& a, ContentType t);
// The content-type-selected body of FramedContent and PrivateMessageContent.
void write_content_body(Writer& w, const Content& c);
void read_content_body(Reader& r, Content& c, ContentType t);

}  // namespace tessary::mls
