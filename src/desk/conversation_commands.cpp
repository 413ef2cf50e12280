// The conversation commands: send, start, accept, decline, publish and sync, with the shell's
// policy around the engine's operations.
#include <fmt/format.h>

#include "base/hex.hpp"
#include "engine/requests.hpp"
#include "engine/rows.hpp"
#include "engine/sending.hpp"
#include "engine/start.hpp"
#include "engine/sync.hpp"
#include "src/desk/conversations.hpp"
#include "src/desk/desk_state.hpp"
#include "src/desk/ledger_select.hpp"
#include "src/desk/plain_files.hpp"
#include "src/desk/text.hpp"
#include "src/desk/wording.hpp"

namespace tessary::desk {
namespace {

// Ids of the open profile's conversations marked undelivered.
std::vector<Bytes> undelivered_ids(const engine::Engine& engine) {
  // Copies ids in the engine's record order. desk_sync compares two such snapshots taken around a
  // sync.
  std::vector<Bytes> ids;
  for (const auto& c : engine.records().conversations)
    if (c.undelivered) ids.push_back(c.id);
  return ids;
}

}  // namespace

Result<MessageView, std::string> desk_send(DeskState& state, const std::string& id_text, const std::string& text) {
  // Blank text is refused before any lookup or engine work.
  if (is_blank(text)) return unexpected(std::string("a message needs some text"));
  const auto id = lookup_conversation(state, id_text);
  if (!id) return unexpected(id.error());
  engine::Engine& engine = *state.profile_engine;
  (void)engine::sync_profile(engine);  // a failed catch-up does not stop the send

  // Only a message queued by this send can answer for it: ids above the last one given out before.
  const std::uint64_t last_id = engine.records().next_id;
  // On a failure that carries a ledger error, the message may still have been queued. The stored
  // messages are searched for a queued one with this text, newer than last_id. An identical
  // message queued before this send cannot stand in for it.
  auto sent = engine::send_text(engine, *id, text);
  std::optional<engine::MessageRow> row;
  if (sent) {
    row = std::move(*sent);
  } else if (sent.error().ledger() != nullptr) {
    const auto rows = engine::conversation_messages(engine, *id);
    if (!rows) return unexpected(engine::to_string(rows.error()));
    const auto* queued = find_queued_message(*rows, text, last_id);
    if (queued == nullptr) return unexpected(std::string("the message was not queued"));
    row = *queued;
  } else {
    // Any other send error is reported in the engine's own wording.
    return unexpected(engine::to_string(sent.error()));
  }
  // The view needs the finalized slot. Failing to get it fails the command even though the message
  // was sent or queued.
  const auto finalized = finalized_slot(state);
  if (!finalized) return unexpected(finalized.error());
  return message_view(state, *row, *finalized, conversation_undelivered(state, *id));
}

Result<std::string, std::string> desk_start(DeskState& state, const std::string& address) {
  // The address is parsed before a profile is required, so a malformed address is reported first.
  const auto peer = parse_solana_address(trim_space(address));
  if (!peer) return unexpected(peer.error());
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));
  engine::Engine& engine = *state.profile_engine;
  if (*peer == engine.wallet()) return unexpected(std::string("that is this profile's own address"));

  bool stuck_with_peer = false;
  // Checked before the start, since the start itself may change that conversation.
  for (const auto& row : engine::conversation_rows(engine))
    if (row.peer == *peer && row.stuck && !row.retired) stuck_with_peer = true;

  const auto started = engine::start_conversation(engine, *peer);
  if (!started) {
    const std::string text = engine::to_string(started.error());
    // A new conversation was made and refused on the ledger: no other wording holds for it.
    if (text.find(kLandedOutsidePhrase) != std::string::npos) return unexpected(invitation_refused_text(text));
    // With no stuck conversation with this peer, the engine's text is shown as it is. With one,
    // the failure may come from setting it aside, so the wording covers both cases.
    if (!stuck_with_peer) return unexpected(text);
    return unexpected(fmt::format(
        "No new conversation was started. Starting again first sets the stuck one aside, and either that or the "
        "start itself failed: {}. Try again.",
        without_final_stops(engine_error_text(started.error()))));
  }
  const std::string id = to_hex(*started);
  auto lines = read_notice_list(state, kStartedHereList);
  if (!lines) return unexpected(lines.error());
  // An id already listed returns without rewriting the list.
  if (listed(*lines, id)) return id;
  lines->push_back(id);
  // A failed list write fails the command even though the conversation was started.
  if (auto w = write_notice_list(state, kStartedHereList, *lines); !w) return unexpected(w.error());
  return id;
}

Status<std::string> desk_accept(DeskState& state, const std::string& id_text) {
  const auto id = lookup_conversation(state, id_text);
  if (!id) return unexpected(id.error());
  if (auto r = engine::accept_request(*state.profile_engine, *id); !r) return unexpected(engine::to_string(r.error()));
  // The sync runs only after a successful accept. Its failure is reported, though the accept still
  // stands.
  if (auto s = engine::sync_profile(*state.profile_engine); !s) return unexpected(engine::to_string(s.error()));
  return {};
}

Status<std::string> desk_decline(DeskState& state, const std::string& id_text) {
  const auto id = lookup_conversation(state, id_text);
  if (!id) return unexpected(id.error());
  // Unlike accept, decline does not sync afterwards.
  if (auto r = engine::decline_request(*state.profile_engine, *id); !r) return unexpected(engine::to_string(r.error()));
  return {};
}

Result<std::uint64_t, std::string> desk_publish(DeskState& state) {
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));
  const auto posted = engine::publish_packages(*state.profile_engine);
  // Returns the number the engine's publish gives back.
  if (!posted) return unexpected(engine::to_string(posted.error()));
  return *posted;
}

SyncReport sync_report(const DeskState& state, const engine::SyncSummary& summary,
                       const std::vector<Bytes>& newly_undelivered) {
  SyncReport report;
  // Request ids are reported as hex.
  for (const auto& r : summary.requests) report.requests.push_back(to_hex(r));
  report.received = summary.received;
  report.epochs = summary.epochs;
  report.resent = summary.resent;
  report.posted = summary.posted;
  report.waiting = summary.waiting;
  for (const auto& f : summary.faults) {
    // Whatever went wrong, a conversation this sync left undelivered is not tried again.
    const bool lost = f.conversation && std::ranges::find(newly_undelivered, *f.conversation) != newly_undelivered.end();
    report.faults.push_back(SyncFault{f.conversation ? std::optional(to_hex(*f.conversation)) : std::nullopt,
                                      lost ? undelivered_fault_text(f.error) : sync_fault_text(f.error)});
  }

  // The sync's work is saved whatever happens to the notice list, so its report is answered and a
  // failed list is one more fault, rather than an error that hides what the sync did.
  auto lines = read_notice_list(state, kUnsentList);
  if (!lines) {
    report.faults.push_back(SyncFault{std::nullopt, lines.error()});
    return report;
  }
  bool grown = false;
  // Adds only faults that name a conversation and whose error text contains kUnsentPhrase, each id
  // once. For example, two such faults for one conversation add one line.
  for (const auto& f : summary.faults) {
    if (!f.conversation || engine::to_string(f.error).find(kUnsentPhrase) == std::string::npos) continue;
    const std::string id = to_hex(*f.conversation);
    if (listed(*lines, id)) continue;
    lines->push_back(id);
    grown = true;
  }
  // The list is rewritten only when it gained an id. A write failure becomes a fault with no
  // conversation.
  if (grown) {
    if (auto w = write_notice_list(state, kUnsentList, *lines); !w)
      report.faults.push_back(SyncFault{std::nullopt, w.error()});
  }
  return report;
}

Result<SyncReport, std::string> desk_sync(DeskState& state) {
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));
  // Snapshot taken before the sync, so newly ends up holding only conversations this sync marked
  // undelivered.
  const auto before = undelivered_ids(*state.profile_engine);
  auto summary = engine::sync_profile(*state.profile_engine);
  // A sync that fails outright returns an error and leaves the finalized cache as it was.
  if (!summary) return unexpected(sync_fault_text(summary.error()));
  // Clears the cached finalized slot after a successful sync, so it is fetched again when next
  // needed.
  state.finalized_cache.reset();
  auto newly = undelivered_ids(*state.profile_engine);
  // Drops ids that were already undelivered before. For example, before {A} and after {A, B}
  // leaves {B}.
  std::erase_if(newly, [&](const Bytes& id) { return std::ranges::find(before, id) != before.end(); });
  return sync_report(state, *summary, newly);
}

}  // namespace tessary::desk
