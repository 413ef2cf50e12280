/*
 * Builds the outbox entries for commits and invitations and fills in their sealed bytes once each
 * reaches the outbox head. queue_commit_post seals a commit that fits the ledger's room as one
 * entry, else splits it into chunk entries followed by a reference entry. queue_invitation_blob
 * always splits and follows the chunks with one knock entry per invitee. Every entry of one blob
 * carries the pointer's context as its batch. build_deferred_data then seals only the head, taking
 * the previous post's signature from head.link wherever a chunk past index 0, a reference or a
 * knock needs it.
 */
#include "engine/deferred.hpp"

#include <algorithm>

#include "core/frame.hpp"
#include "core/knock.hpp"
#include "core/labels.hpp"
#include "engine/blobs.hpp"
#include "engine/lookup.hpp"
#include "engine/payload.hpp"
#include "engine/requests.hpp"
#include "engine/sealing.hpp"
#include "mls/codec.hpp"
#include "mls/messages.hpp"

namespace tessary::engine {

namespace {

constexpr std::string_view kRoomTooSmall = "the ledger's posts are too small for a chunk";
constexpr std::string_view kPackageUnparsed = "an invited key package no longer parses";
constexpr std::string_view kOutOfOrder = "a blob entry is queued before the chunk it names";

// The sealed length of a frame holding `n` body bytes.
std::uint64_t sealed_length(std::uint64_t n) { return core::kSealedFrameOverhead + core::frame_length_for(n); }

// Refuses a blob whose chunk count or total byte length is over the given caps, reporting both
// figures in the error.
Status<EngineError> within(std::size_t chunks, std::uint64_t length, std::uint16_t max_chunks,
                           std::uint32_t max_length) {
  if (chunks > max_chunks || length > max_length) {
    return unexpected(core::CoreError::blob_rejected(
        core::ChunkSetError::over_limit(static_cast<std::uint16_t>(chunks), static_cast<std::uint32_t>(length))));
  }
  return {};
}

// Any decode failure becomes the one fixed refusal and the codec's own error is dropped. A
// successful decode under the KeyPackage wire format is read as a KeyPackage body.
Result<mls::KeyPackage, EngineError> parse_invited_package(BytesView bytes) {
  auto message = mls::decode_message(bytes, mls::WireFormat::KeyPackage);
  if (!message) return unexpected(EngineError::refused(std::string(kPackageUnparsed)));
  return std::get<mls::KeyPackage>(std::move(message->body));
}

// The pointer of a reference or knock entry, naming the last chunk's post.
Result<core::Pointer, EngineError> linked_pointer(const store::OutboxRec& head, BytesView encoded) {
  // The encoded pointer was queued before the last chunk was posted, so its `last` field is
  // overwritten here with the signature that head.link holds.
  auto pointer = core::decode_blob_pointer(encoded);
  if (!pointer) return unexpected(pointer.error());
  if (!head.link) return unexpected(EngineError::refused(std::string(kOutOfOrder)));
  pointer->last = head.link->signature;
  return pointer;
}

}  // namespace

// Chunk entries keep empty data, because build_deferred_data seals them later. Each one holds the
// same encoded pointer, its own index and its piece. Its tag is the pointer's context rather than
// an epoch tag.
void queue_chunk_entries(std::vector<store::OutboxRec>& outbox, const store::OutboxPurpose& purpose,
                         const std::optional<Bytes>& conversation, const core::Pointer& pointer,
                         const std::vector<Bytes>& pieces) {
  const Bytes encoded = core::encode_blob_pointer(pointer);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    store::OutboxRec e;
    e.purpose = purpose;
    e.tag = pointer.context;
    e.conv = conversation;
    e.deferred = store::Deferred{store::Deferred::Chunk{encoded, static_cast<std::uint16_t>(i), pieces[i]}};
    e.batch = pointer.context;
    outbox.push_back(std::move(e));
  }
}

Status<EngineError> queue_commit_post(OperationContext& context, std::vector<store::OutboxRec>& outbox,
                                      store::ConvRec& conversation, BytesView payload, std::uint64_t room) {
  // The commit goes out as a single post only when the room covers the sealing overhead plus the
  // framed length of the whole payload.
  if (room >= sealed_length(payload.size())) {
    auto sealed = core::seal_frame(context.rng, conversation.epoch.wire, core::SealDomain::Wire, conversation.epoch.tag,
                                   core::FrameClass{core::FrameClass::kCommit}, payload);
    if (!sealed) return unexpected(sealed.error());
    // The digest is recorded under the current epoch number before the entry is queued, and in the
    // same call.
    conversation.own_posts.emplace_back(conversation.epoch.number, post_digest(*sealed));
    store::OutboxRec e;
    e.purpose.value = store::OutboxPurpose::Commit{};
    e.tag = conversation.epoch.tag;
    e.data = std::move(*sealed);
    e.conv = conversation.id;
    outbox.push_back(std::move(e));
    return {};
  }
  // When chunk_size is empty, the room is too small to hold any chunk.
  const auto size = chunk_size(room);
  if (!size) return unexpected(EngineError::refused(std::string(kRoomTooSmall)));
  auto split = split_blob(context.rng, payload, *size);
  if (!split) return unexpected(split.error());
  auto& [pointer, pieces] = *split;
  // The caps are checked before anything is pushed, so a refused blob leaves the outbox as it was.
  if (auto ok = within(pieces.size(), payload.size(), kCommitBlobChunks, kCommitBlobLength); !ok) return ok;

  const store::OutboxPurpose commit{store::OutboxPurpose::Commit{}};
  queue_chunk_entries(outbox, commit, conversation.id, pointer, pieces);
  store::OutboxRec reference;
  reference.purpose = commit;
  reference.tag = conversation.epoch.tag;
  reference.conv = conversation.id;
  // The reference stores the epoch's wire key and number as they are now. It is sealed later with
  // these stored values and the entry's tag, without reading the conversation again.
  reference.deferred = store::Deferred{store::Deferred::Reference{core::encode_blob_pointer(pointer),
                                                                  conversation.epoch.wire, conversation.epoch.number}};
  reference.batch = pointer.context;
  outbox.push_back(std::move(reference));
  return {};
}

Status<EngineError> queue_invitation_blob(OperationContext& context, std::vector<store::OutboxRec>& outbox,
                                          const mls::Group& group, const store::InviteRec& invitation,
                                          std::uint64_t start_slot, std::uint64_t room) {
  // The join payload carries the exported ratchet tree alongside the welcome and the start slot.
  auto tree = mls::try_encode(group.export_tree());
  if (!tree) return unexpected(EngineError::mls("encoding the tree"));
  auto payload = encode_invitation_payload(invitation.welcome, *tree, start_slot);
  if (!payload) return unexpected(EngineError::refused("join bundle too large"));
  // An invitation always travels as a blob, however small.
  const auto size = chunk_size(room);
  if (!size) return unexpected(EngineError::refused(std::string(kRoomTooSmall)));
  auto split = split_blob(context.rng, *payload, *size);
  if (!split) return unexpected(split.error());
  auto& [pointer, pieces] = *split;
  if (auto ok = within(pieces.size(), payload->size(), kInvitationBlobChunks, kInvitationBlobLength); !ok) return ok;
  // Every invitee's package is parsed before any entry is queued, so one stale package refuses the
  // whole invitation. The knock step parses each package again when it is built.
  for (const auto& [wallet, package] : invitation.invitees) {
    if (auto kp = parse_invited_package(package); !kp) return unexpected(kp.error());
  }

  const store::OutboxPurpose invite{store::OutboxPurpose::Invite{}};
  const Bytes conversation = group.group_id();
  queue_chunk_entries(outbox, invite, conversation, pointer, pieces);
  const Bytes encoded = core::encode_blob_pointer(pointer);
  for (const auto& [wallet, package] : invitation.invitees) {
    store::OutboxRec knock;
    knock.purpose = invite;
    // Each knock goes to the invitee's inbox tag but keeps the blob's batch, so it stays grouped
    // with the chunks it follows.
    knock.tag = core::inbox_tag(wallet);
    knock.conv = conversation;
    knock.deferred = store::Deferred{store::Deferred::Knock{encoded, wallet, package}};
    knock.batch = pointer.context;
    outbox.push_back(std::move(knock));
  }
  return {};
}

// Does nothing when the outbox is empty, when the head is not deferred, or when its data is
// already built. A repeated call therefore leaves a built head alone.
Status<EngineError> build_deferred_data(OperationContext& context, Engine& engine) {
  auto& records = engine.records();
  if (records.outbox.empty()) return {};
  store::OutboxRec& head = records.outbox.front();
  if (!head.deferred || !head.data.empty()) return {};

  Bytes data;
  if (const auto* chunk = std::get_if<store::Deferred::Chunk>(&head.deferred->value)) {
    // Chunk 0 links an all-zero signature. Any later chunk needs the signature of the post before
    // it, and without it the call is refused.
    if (chunk->index != 0 && !head.link) return unexpected(EngineError::refused(std::string(kOutOfOrder)));
    chain::Signature link{};
    if (chunk->index != 0) link = head.link->signature;
    auto pointer = core::decode_blob_pointer(chunk->pointer);
    if (!pointer) return unexpected(pointer.error());
    auto sealed = seal_blob_chunk(context.rng, *pointer, chunk->index, link, chunk->piece);
    if (!sealed) return unexpected(sealed.error());
    data = std::move(*sealed);
  } else if (const auto* reference = std::get_if<store::Deferred::Reference>(&head.deferred->value)) {
    auto pointer = linked_pointer(head, reference->pointer);
    if (!pointer) return unexpected(pointer.error());
    auto sealed = core::seal_frame(context.rng, reference->wire, core::SealDomain::Wire, head.tag,
                                   core::FrameClass{core::FrameClass::kPointer}, core::encode_blob_pointer(*pointer));
    if (!sealed) return unexpected(sealed.error());
    // The reference is still sealed when its conversation is gone; only the own-post record is
    // skipped.
    if (head.conv) {
      if (auto* conv = find_conversation(records, *head.conv)) {
        conv->own_posts.emplace_back(reference->epoch, post_digest(*sealed));
      }
    }
    data = std::move(*sealed);
  } else {
    // Any deferred value that is neither a chunk nor a reference is read as a knock.
    const auto& knock = std::get<store::Deferred::Knock>(head.deferred->value);
    auto pointer = linked_pointer(head, knock.pointer);
    if (!pointer) return unexpected(pointer.error());
    auto kp = parse_invited_package(knock.package);
    if (!kp) return unexpected(kp.error());
    auto sealed = core::seal_knock(context.rng, *kp, knock.wallet, *pointer);
    if (!sealed) return unexpected(sealed.error());
    data = std::move(*sealed);
  }
  // find_conversation above does not move the outbox, so `head` still names the head.
  head.data = std::move(data);
  return {};
}

}  // namespace tessary::engine
