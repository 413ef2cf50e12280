#pragma once
// The engine's whole persisted state: one Records value, saved whole inside the sealed state file.
// Plain values; fields are in the order they are written.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "store/pos.hpp"

namespace tessary::store {

using Bytes32 = ByteArray<32>;

struct PackageRec {
  Bytes hash_ref;
  bool reserve = false;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;

  bool operator==(const PackageRec&) const = default;
};

struct PendingKnock {
  Pos pos;
  std::uint32_t attempts = 0;
  std::uint64_t tried_at = 0;

  bool operator==(const PendingKnock&) const = default;
};

enum class ConvState : std::uint8_t { Request, Active };

struct EpochRec {
  std::uint64_t number = 0;
  Bytes32 tag{};
  Bytes32 wire{};  // epoch key
  std::uint64_t start_slot = 0;
  std::optional<Bytes32> previous_committer;
  std::optional<Pos> cursor;
  std::uint64_t read_through = 0;

  bool operator==(const EpochRec&) const = default;
};

struct PastRec {
  Bytes32 tag{};
  Bytes32 wire{};  // epoch key
  std::optional<Pos> cursor;
  std::uint64_t close = 0;
  std::uint64_t winner_slot = 0;
  std::vector<std::uint32_t> removed;

  bool operator==(const PastRec&) const = default;
};

// The variants of the enumerations live in their own namespaces so that the nested names below
// (CandStatus::Valid, ...) name complete types with their member defaults.
namespace cand_status {
struct Own {
  bool operator==(const Own&) const = default;
};
struct Valid {
  Bytes32 sender{};
  std::string staged;
  std::vector<std::uint32_t> removed;

  bool operator==(const Valid&) const = default;
};
struct Unresolved {
  Bytes data;
  std::vector<std::uint64_t> unknown;

  bool operator==(const Unresolved&) const = default;
};
struct Invalid {
  bool operator==(const Invalid&) const = default;
};
}  // namespace cand_status

struct CandStatus {
  using Own = cand_status::Own;
  using Valid = cand_status::Valid;
  using Unresolved = cand_status::Unresolved;
  using Invalid = cand_status::Invalid;

  std::variant<Own, Valid, Unresolved, Invalid> value;

  bool operator==(const CandStatus&) const = default;
};

struct CandRec {
  Pos pos;
  CandStatus status;

  bool operator==(const CandRec&) const = default;
};

struct InviteRec {
  Bytes welcome;
  std::vector<std::pair<Bytes32, Bytes>> invitees;

  bool operator==(const InviteRec&) const = default;
};

struct ConvRec {
  Bytes id;
  Bytes32 peer{};
  ConvState state = ConvState::Request;
  bool peer_verified = false;
  EpochRec epoch;
  std::optional<PastRec> previous;
  std::vector<CandRec> candidates;
  std::vector<std::pair<std::uint64_t, Bytes32>> own_posts;
  std::uint32_t sent_since_update = 0;
  std::uint64_t last_update = 0;
  bool needs_update = false;
  std::optional<InviteRec> pending_invite;
  bool undelivered = false;
  bool retired = false;
  std::vector<std::pair<Bytes, std::uint64_t>> replaces;
  bool closed_by_peer = false;
  std::optional<std::pair<Bytes, std::uint64_t>> renewed_by;
  bool answered = true;
  bool renewal_declined = false;
  std::optional<Bytes32> peer_device;
  std::optional<std::uint64_t> heard_epoch;
  std::uint32_t closure_requeues = 0;

  bool operator==(const ConvRec&) const = default;
};

struct MsgRec {
  std::uint64_t id = 0;
  Bytes conv;
  bool outgoing = false;
  Bytes32 sender{};
  std::string text;
  std::optional<Pos> pos;
  std::uint64_t epoch = 0;
  bool verified = false;
  bool not_sent = false;
  std::optional<std::vector<std::pair<Bytes, std::uint64_t>>> closes;
  std::optional<Bytes32> closer;
  std::uint32_t closed = 0;
  bool closed_here = false;
  bool not_read = false;
  // SHA-256 of this device's latest sealed post of the message, while its epoch's own posts are kept:
  // a copy of it the reader meets earlier on the ledger is where the message stands.
  std::optional<Bytes32> digest;

  bool operator==(const MsgRec&) const = default;
};

namespace outbox_purpose {
struct Message {
  std::uint64_t id = 0;  // the message the post carries

  bool operator==(const Message&) const = default;
};
struct Commit {
  bool operator==(const Commit&) const = default;
};
struct Invite {
  bool operator==(const Invite&) const = default;
};
struct KeyPackage {
  bool operator==(const KeyPackage&) const = default;
};
}  // namespace outbox_purpose

struct OutboxPurpose {
  using Message = outbox_purpose::Message;
  using Commit = outbox_purpose::Commit;
  using Invite = outbox_purpose::Invite;
  using KeyPackage = outbox_purpose::KeyPackage;

  std::variant<Message, Commit, Invite, KeyPackage> value;

  bool operator==(const OutboxPurpose&) const = default;
};

// What a deferred outbox post is built from when it reaches the head. `pointer` is the blob's
// encoded pointer whose last-chunk signature is still zero.
namespace deferred {
struct Chunk {
  Bytes pointer;
  std::uint16_t index = 0;
  Bytes piece;

  bool operator==(const Chunk&) const = default;
};
struct Reference {
  Bytes pointer;
  Bytes32 wire{};  // epoch key
  std::uint64_t epoch = 0;

  bool operator==(const Reference&) const = default;
};
struct Knock {
  Bytes pointer;
  Bytes32 wallet{};
  Bytes package;

  bool operator==(const Knock&) const = default;
};
}  // namespace deferred

struct Deferred {
  using Chunk = deferred::Chunk;
  using Reference = deferred::Reference;
  using Knock = deferred::Knock;

  std::variant<Chunk, Reference, Knock> value;

  bool operator==(const Deferred&) const = default;
};

struct OutboxRec {
  OutboxPurpose purpose;
  Bytes32 tag{};
  Bytes data;
  std::optional<Bytes32> batch;
  std::optional<Bytes> conv;
  std::optional<Deferred> deferred;
  std::optional<Pos> link;

  bool operator==(const OutboxRec&) const = default;
};

struct Records {
  Bytes32 wallet{};
  std::vector<PackageRec> packages;
  std::optional<Pos> inbox_cursor;
  std::vector<std::pair<Pos, std::uint32_t>> inbox_retry;
  std::vector<PendingKnock> inbox_pending;
  std::vector<Bytes32> seen_bundles;
  std::vector<ConvRec> conversations;
  std::vector<MsgRec> messages;
  std::vector<OutboxRec> outbox;
  std::uint64_t next_id = 0;

  bool operator==(const Records&) const = default;
};

// Overwrites every byte, text and number the records hold (epoch keys and message texts among
// them), then empties them. For values about to be dropped.
void wipe_records(Records& records) noexcept;
// Makes `to` equal to `from`, reusing the buffers `to` holds; what of its old content is not
// overwritten is wiped.
void assign_records(Records& to, const Records& from);

}  // namespace tessary::store
