#pragma once
// A member's view of one MLS group (RFC 9420 §11-§14): creating, committing, staging and merging
// commits, joining from a Welcome, and protecting application messages. Every change is written to
// the caller's KeyValueStore before the call returns, and a failed call leaves the stored state as
// it was.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "base/secret.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"
#include "mls/storage.hpp"
#include "mls/suite.hpp"
#include "mls/tree.hpp"
#include "mls/treekem.hpp"

namespace tessary::mls {

enum class WireFormatPolicy : std::uint8_t {
  // Handshake and application messages travel only as PrivateMessage.
  CiphertextOnly = 0,
  // PublicMessage handshakes are accepted too (this member still sends ciphertext).
  Mixed = 1,
};

// Padding past this only costs memory on every message; a larger value read from storage is damage.
inline constexpr std::uint32_t kMaxPaddingBlock = 65536;

// What a group keeps to, chosen by whoever creates or joins it.
struct GroupConfig {
  std::uint16_t cipher_suite = kSuiteXWingAes256Sha384Ed25519;
  WireFormatPolicy wire_format_policy = WireFormatPolicy::CiphertextOnly;
  std::uint32_t past_epochs = 1;        // epochs whose message secrets stay after a commit
  RatchetSettings ratchet;              // out-of-order tolerance and maximum forward distance
  std::uint64_t own_leaf_lifetime = 7257600;  // seconds, for the creator's own leaf
  bool ratchet_tree_extension = false;  // put the tree into the GroupInfo of a Welcome
  std::uint32_t padding_block = 0;      // PrivateMessage padding; 0 for none, at most kMaxPaddingBlock
  bool operator==(const GroupConfig&) const = default;
};

// This member: its credential, its signature seed, and the capabilities of its leaf.
struct MemberIdentity {
  Credential credential;
  SecretBytes signature_private_key;
  Capabilities capabilities;
};

// A non-blank leaf as callers see it.
struct Member {
  LeafIndex index = 0;
  Credential credential;
  Bytes signature_key;
  bool operator==(const Member&) const = default;
};

// A proposal a commit covers, with the leaf that proposed it.
struct CommitProposal {
  Proposal proposal;
  LeafIndex sender = 0;
  bool operator==(const CommitProposal&) const = default;
};

// A received commit that has passed every check but is not yet part of the group. Merging it runs
// the same steps again on the group, so it carries no secrets.
class StagedCommit {
 public:
  const Bytes& group_id() const noexcept { return group_id_; }
  std::uint64_t epoch() const noexcept { return epoch_; }  // the epoch the commit leaves
  LeafIndex committer() const noexcept { return committer_; }
  const std::vector<CommitProposal>& proposals() const noexcept { return proposals_; }
  // The committer's new leaf, when the commit carries a path.
  const LeafNode* path_leaf() const;
  std::vector<LeafIndex> removed_leaves() const;
  std::vector<KeyPackage> added_key_packages() const;
  bool removes(LeafIndex leaf) const;

  // Versioned binary form in lower-case hex; reads back into an equal staged commit.
  std::string to_text() const;
  static Result<StagedCommit, MlsError> from_text(std::string_view text);
  bool operator==(const StagedCommit&) const = default;

 private:
  friend class Group;
  friend void write_staged(Writer& w, const StagedCommit& v);
  friend void read_staged(Reader& r, StagedCommit& v);
  Bytes group_id_;
  std::uint64_t epoch_ = 0;
  LeafIndex committer_ = 0;
  AuthenticatedContent commit_;
  std::vector<CommitProposal> proposals_;
  std::uint64_t validation_time_ = 0;
};

// What this member's own commit produced.
struct CommitOutput {
  Bytes commit;                  // MLSMessage (PrivateMessage)
  std::optional<Bytes> welcome;  // MLSMessage (Welcome), when the commit adds members
};

// The parts of this member's pending commit a caller may inspect.
struct PendingCommitView {
  std::vector<CommitProposal> proposals;
  bool has_path = false;
  Bytes commit;                  // MLSMessage (PrivateMessage)
  std::optional<Bytes> welcome;  // MLSMessage (Welcome)
  std::vector<KeyPackage> added_key_packages() const;
  std::vector<LeafIndex> removed_leaves() const;
};

struct ProcessedMessage {
  LeafIndex sender = 0;
  Credential credential;
  Bytes signature_key;
  std::uint64_t epoch = 0;
  Bytes authenticated_data;
  // Application data, a commit staged for merging, or a proposal kept for a later commit.
  std::variant<Bytes, StagedCommit, Proposal> content;
};

namespace detail {
struct GroupState;
}

class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  // A one-member group with a random 16-byte id; the own leaf lives from `now` for the configured
  // lifetime.
  static Result<Group, MlsError> create(KeyValueStore& store, const GroupConfig& config,
                                        const MemberIdentity& self, std::uint64_t now, Rng& rng);
  // Joins from a Welcome (an MLSMessage) with the key package found in `store`. The tree comes from
  // `tree` or, when absent, from the GroupInfo's ratchet_tree extension. Leaf lifetimes in the tree
  // are not judged. The used key package's private halves are deleted unless it is last-resort.
  static Result<Group, MlsError> join(KeyValueStore& store, const GroupConfig& config, BytesView welcome,
                                      const std::optional<RatchetTree>& tree, BytesView signature_private_key);
  static Result<Group, MlsError> load(KeyValueStore& store, BytesView group_id);
  static void erase(KeyValueStore& store, BytesView group_id);

  const Bytes& group_id() const;
  std::uint16_t cipher_suite() const;
  std::uint64_t epoch() const;
  LeafIndex own_leaf() const;
  bool active() const;
  const GroupConfig& config() const;
  const GroupContext& context() const;
  // One entry per leaf in order: none for a blank leaf.
  std::vector<std::optional<Member>> leaves() const;
  RatchetTree export_tree() const;
  const Bytes& epoch_authenticator() const;
  Result<SecretBytes, MlsError> export_secret(std::string_view label, BytesView context, std::size_t length) const;

  // Own commits; each is held as the pending commit until merged or cleared.
  Result<CommitOutput, MlsError> commit_add(const std::vector<KeyPackage>& key_packages, std::uint64_t validation_time,
                                            Rng& rng);
  Result<CommitOutput, MlsError> commit_self_update(Rng& rng);
  // Removes members, with a path. The product's members never remove anyone, but they must follow
  // such commits, and a removed member's group must turn inactive.
  Result<CommitOutput, MlsError> commit_remove(const std::vector<LeafIndex>& leaves, Rng& rng);
  std::optional<PendingCommitView> pending_commit() const;
  Status<MlsError> clear_pending_commit();
  Status<MlsError> merge_pending_commit();

  // Opens, authenticates and interprets one MLSMessage. A commit is staged, not merged; key
  // packages it adds must be valid at `validation_time` (UNIX seconds).
  Result<ProcessedMessage, MlsError> process(BytesView message, std::uint64_t validation_time);
  // Merging drops this member's own pending commit and keeps the leaving epoch's live message
  // secrets as a past epoch.
  Status<MlsError> merge_staged_commit(const StagedCommit& staged);

  Result<Bytes, MlsError> create_message(BytesView plaintext, Rng& rng, BytesView authenticated_data = {});
  Status<MlsError> discard_past_epochs();
  std::vector<std::uint64_t> past_epochs() const;

 private:
  Group(KeyValueStore& store, std::unique_ptr<detail::GroupState> state);
  Result<CommitOutput, MlsError> commit_pending(const std::vector<Proposal>& proposals, bool with_path,
                                                std::uint64_t validation_time, Rng& rng);
  Status<MlsError> save() const;
  Status<MlsError> save_ratchets() const;

  KeyValueStore* store_;
  std::unique_ptr<detail::GroupState> st_;
};

}  // namespace tessary::mls
