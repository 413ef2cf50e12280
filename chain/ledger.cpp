/*
 * Gives ledger and identity errors their readable text and sends each LedgerHandle operation to
 * its back end. Every operation tries the file ledger first, then the LedgerBackend, and otherwise
 * calls the RPC function on rpc(). The handle's variant holds exactly one of the three
 * alternatives, so when the first two tests fail, rpc() returns the held RpcLedger pointer.
 * IdentitySource only exposes its chain client and resets that client's round.
 */
#include "chain/ledger.hpp"

#include <fmt/format.h>

#include "base/io_kind.hpp"
#include "chain/file_ledger.hpp"

namespace tessary::chain {

std::string_view ledger_error_prefix(LedgerErrorKind k) noexcept {
  switch (k) {
    case LedgerErrorKind::Unavailable: return "ledger unavailable: ";
    case LedgerErrorKind::Malformed: return "malformed ledger reply: ";
    case LedgerErrorKind::NotLanded: return "transaction did not land: ";
    case LedgerErrorKind::InvalidRequest: return "invalid ledger request: ";
  }
  // Reached only when the kind holds a value outside the enumerators; such a value gets the
  // Unavailable prefix.
  return "ledger unavailable: ";
}

std::string LedgerError::text() const {
  std::string out(ledger_error_prefix(kind));
  out += message;
  return out;
}

LedgerError LedgerError::io(std::string_view step, IoKind kind) {
  // For example, io("reading the ledger", kind) yields an Unavailable error whose text() reads
  // "ledger unavailable: reading the ledger: " followed by the kind's description.
  return unavailable(fmt::format("{}: {}", step, io_kind_description(kind)));
}

std::string_view identity_error_prefix(IdentityErrorKind k) noexcept {
  switch (k) {
    case IdentityErrorKind::Unavailable: return "identity source unavailable: ";
    case IdentityErrorKind::Malformed: return "malformed identity record: ";
    case IdentityErrorKind::ChangeRefused: return "identity change refused: ";
  }
  return "identity source unavailable: ";
}

std::string IdentityError::text() const {
  std::string out(identity_error_prefix(kind));
  out += message;
  return out;
}

IdentityError IdentityError::io(std::string_view step, IoKind kind) {
  return unavailable(fmt::format("{}: {}", step, io_kind_description(kind)));
}

IdentityError identity_error_from_ledger(const LedgerError& e) {
  // Malformed keeps only the ledger message, without the ledger prefix; any other kind is wrapped
  // whole, so NotLanded "x" becomes Unavailable with text "identity source unavailable:
  // transaction did not land: x".
  if (e.kind == LedgerErrorKind::Malformed) return IdentityError::malformed(e.message);
  return IdentityError::unavailable(e.text());
}

RpcLedger* LedgerHandle::rpc() const {
  const auto* p = std::get_if<std::shared_ptr<RpcLedger>>(&backend_);
  return p ? p->get() : nullptr;
}

LedgerBackend* LedgerHandle::other() const {
  const auto* p = std::get_if<std::shared_ptr<LedgerBackend>>(&backend_);
  return p ? p->get() : nullptr;
}

Result<std::uint64_t, LedgerError> LedgerHandle::current_slot() const {
  if (const auto* f = file()) return file_current_slot(*f);
  if (auto* b = other()) return b->current_slot();
  return rpc_current_slot(*rpc());
}

Result<std::optional<std::int64_t>, LedgerError> LedgerHandle::get_block_time(std::uint64_t slot) const {
  if (const auto* f = file()) return file_block_time(*f, slot);
  if (auto* b = other()) return b->get_block_time(slot);
  return rpc_block_time(*rpc(), slot);
}

Result<std::uint64_t, LedgerError> LedgerHandle::post_room() const {
  // A file ledger's room is the fixed kFilePostRoom of 3800 and needs no I/O, so this branch never
  // fails.
  if (file()) return kFilePostRoom;
  if (auto* b = other()) return b->post_room();
  return rpc_post_room(*rpc());
}

Result<PostReceipt, LedgerError> LedgerHandle::post(const std::vector<PostInstruction>& instructions) const {
  if (const auto* f = file()) return file_post(*f, instructions);
  if (auto* b = other()) return b->post(instructions);
  return rpc_post(*rpc(), instructions);
}

Result<TagPage, LedgerError> LedgerHandle::list_posts_at_tag(const Address& tag,
                                                             const std::optional<Pos>& cursor,
                                                             std::uint64_t limit) const {
  if (const auto* f = file()) return file_list_posts_at_tag(*f, tag, cursor, limit);
  if (auto* b = other()) return b->list_posts_at_tag(tag, cursor, limit);
  return rpc_list_posts_at_tag(*rpc(), tag, cursor, limit);
}

Result<FetchResult, LedgerError> LedgerHandle::fetch_transaction(const Address& tag,
                                                                 const Signature& signature) const {
  if (const auto* f = file()) return file_fetch_transaction(*f, tag, signature);
  if (auto* b = other()) return b->fetch_transaction(tag, signature);
  return rpc_fetch_transaction(*rpc(), tag, signature);
}

Result<std::vector<TagSignature>, LedgerError> LedgerHandle::list_signatures_at_tag(
    const Address& tag, std::uint64_t limit) const {
  if (const auto* f = file()) return file_list_signatures_at_tag(*f, tag, limit);
  if (auto* b = other()) return b->list_signatures_at_tag(tag, limit);
  return rpc_list_signatures_at_tag(*rpc(), tag, limit);
}

void LedgerHandle::reset_rpc_round() const {
  // Both tests run without an else, but the variant holds one alternative, so at most one reset
  // happens; a file ledger does nothing.
  if (auto* r = rpc()) chain::reset_rpc_round(*r);
  if (auto* b = other()) b->reset_rpc_round();
}

ChainClient* IdentitySource::chain() const {
  const auto* p = std::get_if<std::shared_ptr<ChainClient>>(&backend_);
  return p ? p->get() : nullptr;
}

// A directory source keeps no round state, so only a chain client is reset.
void IdentitySource::reset_identity_rpc_round() const {
  if (auto* c = chain()) chain::reset_rpc_round(*c);
}

}  // namespace tessary::chain
