/*
 * Reads the messages of a conversation's previous epoch window. decode_epoch_messages lists posts
 * at the window's tag from its cursor, opens each sealed frame with the window's wire key and
 * hands application frames to read_epoch_message. read_epoch_message runs the MLS group over the
 * message, filters its sender, verifies the sending device and appends a MsgRec. One WindowIndex
 * lives across all listings of a call: it keeps a position from being stored twice and matches
 * this profile's own posts to their queued messages. The cursor advances only up to a bound. Once
 * the window's close lies behind that bound, past epoch secrets are discarded and the window is
 * dropped.
 */
#include "engine/messages.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "core/frame.hpp"
#include "engine/content.hpp"
#include "engine/lookup.hpp"
#include "engine/reads.hpp"
#include "engine/sealing.hpp"

namespace tessary::engine {

namespace {

// Caps the listings read in one call.
constexpr int kWindowListings = 64;

struct ReadContent {
  std::string text;
  std::optional<std::vector<std::pair<Bytes, std::uint64_t>>> closes;
};

// Text is kept as is. A closure gives empty text and its (id, epoch) pairs. Unsupported content
// gets a descriptive text, and anything else gets the malformed text.
ReadContent read_content(BytesView bytes) {
  const auto content = decode_content(bytes);
  return std::visit(
      [](const auto& c) -> ReadContent {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MessageContent::Text>) {
          return {c.text, std::nullopt};
        } else if constexpr (std::is_same_v<T, MessageContent::Closure>) {
          std::vector<std::pair<Bytes, std::uint64_t>> closes;
          for (const auto& e : c.entries) closes.emplace_back(e.id, e.epoch);
          return {std::string(), std::move(closes)};
        } else if constexpr (std::is_same_v<T, MessageContent::Unsupported>) {
          return {unsupported_content_text(c.content_type, c.version), std::nullopt};
        } else {
          return {std::string(kMalformedContentText), std::nullopt};
        }
      },
      content.value);
}

}  // namespace

// sent_ holds indexes into messages, so that vector may only grow at its end while the index is in
// use.
WindowIndex::WindowIndex(const std::vector<store::MsgRec>& messages, const store::ConvRec& conversation) {
  for (const auto& [epoch, digest] : conversation.own_posts) own_.insert(digest);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.conv != conversation.id) continue;
    if (m.pos) stored_.insert(*m.pos);
    if (m.digest) sent_.emplace(*m.digest, i);
  }
}

void WindowIndex::place_own(const ByteArray<32>& digest, const store::Pos& pos, std::vector<store::MsgRec>& messages) {
  const auto it = sent_.find(digest);
  if (it == sent_.end() || it->second >= messages.size()) return;
  auto& m = messages[it->second];
  // An earlier position wins: a message placed at slot 50 keeps it when slot 60 arrives.
  if (m.pos && *m.pos <= pos) return;
  // Still queued, or given up after a failure that did not rule landing out: it went out all the same.
  m.pos = pos;
  m.not_sent = false;
  stored_.insert(pos);
}

void heard_from_peer(store::ConvRec& conversation, std::uint64_t slot, std::uint64_t epoch, bool verified) {
  conversation.answered = true;
  // heard_epoch only ever grows.
  if (!conversation.heard_epoch || *conversation.heard_epoch < epoch) conversation.heard_epoch = epoch;
  // A renewal mark is cleared only by a verified message at a slot strictly after the renewal's
  // slot.
  if (verified && conversation.renewed_by && slot > conversation.renewed_by->second) {
    conversation.renewed_by.reset();
    conversation.renewal_declined = false;
  }
}

std::optional<store::Pos> advance_cursor(const std::optional<store::Pos>& cursor,
                                         const std::optional<store::Pos>& candidate, std::uint64_t bound) {
  // The candidate is taken only when it lies within the bound and not behind the cursor. With a
  // cursor at slot 100, a candidate at 120 and a bound of 110, the cursor stays at 100.
  if (candidate && candidate->slot <= bound && (!cursor || *candidate >= *cursor)) return candidate;
  return cursor;
}

Status<EngineError> read_epoch_message(OperationContext& ctx, mls::Group& group, store::ConvRec& conversation,
                                       const WalletPair& wallets, std::vector<store::MsgRec>& messages,
                                       WindowIndex& index, const chain::LedgerPost& post, BytesView body,
                                       const std::optional<RemovalRule>& removal, SyncSummary& summary) {
  // Own posts are recognized by digest before anything else, and they only place their queued
  // message.
  if (const auto digest = post_digest(post.data); index.own_post(digest)) {
    index.place_own(digest, post.pos, messages);
    return {};
  }
  if (index.stored(post.pos)) return {};
  // Skipped posts return success, so a bad post never stops the window. Only the identity read
  // below returns an error.
  if (!one_protocol_message(body)) return {};

  // A missing block time, or one below 1, becomes 0.
  const std::uint64_t time = post.block_time && *post.block_time >= 1 ? static_cast<std::uint64_t>(*post.block_time) : 0;
  auto processed = process_group_message(group, body, time);
  if (!processed) return {};
  const auto leaf = processed->sender;
  // A leaf removed at the winning commit is ignored for posts after that slot.
  if (removal && post.pos.slot > removal->slot &&
      std::find(removal->removed.begin(), removal->removed.end(), leaf) != removal->removed.end()) {
    return {};
  }
  const auto id = credential_identity(processed->credential);
  if (!id) return {};
  const auto wallet = identity_wallet(*id);
  if (wallet != wallets.own && wallet != wallets.peer) return {};
  const auto* bytes = std::get_if<Bytes>(&processed->content);
  if (bytes == nullptr) return {};
  auto content = read_content(*bytes);

  const auto device = identity_device(*id);
  const auto member = member_at(group, leaf);
  const bool key_ok = member && member_key_matches(device, *member);
  bool verified = false;
  // A message is verified only when the leaf's key matches the device and the wallet's record
  // shows that device active at the post's slot.
  if (key_ok) {
    auto record = read_identity_cached(ctx, wallet);
    if (!record) return unexpected(record.error());
    verified = *record && device_active_at(**record, device, post.pos.slot);
  }
  const bool outgoing = leaf == group.own_leaf();
  if (!outgoing && wallet == conversation.peer) heard_from_peer(conversation, post.pos.slot, processed->epoch, verified);

  store::MsgRec m;
  m.id = 0;
  m.conv = conversation.id;
  m.outgoing = outgoing;
  m.sender = wallet;
  m.text = std::move(content.text);
  m.pos = post.pos;
  m.epoch = processed->epoch;
  m.verified = verified;
  // The closer is named only when the leaf's key matched.
  if (key_ok && content.closes) m.closer = device;
  m.closes = std::move(content.closes);
  messages.push_back(std::move(m));
  index.add(post.pos);
  ++summary.received;
  return {};
}

Result<bool, EngineError> decode_epoch_messages(OperationContext& ctx, mls::Group& group,
                                                store::ConvRec& conversation, const WalletPair& wallets,
                                                std::vector<store::MsgRec>& messages, std::uint64_t current,
                                                std::uint64_t floor, SyncSummary& summary) {
  WindowIndex index(messages, conversation);
  // Returns true when the window is gone or has been read through its close, and false while more
  // remains.
  for (int listing_no = 0; listing_no < kWindowListings; ++listing_no) {
    if (!conversation.previous) return true;
    auto listing = list_tag_posts(ctx, conversation.previous->tag, conversation.previous->cursor);
    if (!listing) return unexpected(listing.error());
    // Nothing beyond the smallest of now, the floor and what the listing covers completely is
    // read.
    const auto bound = std::min({current, floor, listing->complete_through});

    // Copied: reading a message may touch the conversation, never its previous window.
    const store::PastRec window = *conversation.previous;
    const RemovalRule removal{window.removed, window.winner_slot};
    auto last = window.cursor;
    for (const auto& post : listing->posts) {
      if (post.pos.slot > bound) continue;
      // Posts past the bound leave last alone. Posts past the window's close move it but are not
      // read.
      last = post.pos;
      if (post.pos.slot > window.close) continue;
      auto frame = core::open_sealed_frame(window.wire, core::SealDomain::Wire, window.tag, post.data);
      if (!frame || frame->frame_class.byte != core::FrameClass::kApplication) continue;
      auto read = read_epoch_message(ctx, group, conversation, wallets, messages, index, post, frame->body, removal,
                                     summary);
      if (!read) return unexpected(read.error());
    }

    // The whole window lies within the bound, so its epoch secrets are no longer needed.
    if (window.close < bound) {
      if (!group.discard_past_epochs()) return unexpected(EngineError::mls("deleting past epoch secrets"));
      conversation.previous.reset();
      return true;
    }
    conversation.previous->cursor = advance_cursor(last, listing->cursor, bound);
    // Another listing follows only when this one stopped at its complete_through and the bound
    // reached it.
    if (listing->complete_through != kNoLimit && bound >= listing->complete_through) continue;
    return bound >= window.close;
  }
  // After the listing cap, the result is true only when the window has already been dropped.
  return !conversation.previous.has_value();
}

}  // namespace tessary::engine
