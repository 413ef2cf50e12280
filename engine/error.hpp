#pragma once
// The engine's one error type, the faults a sync gathers, and the summary a sync returns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "chain/ledger.hpp"
#include "core/error.hpp"
#include "store/error.hpp"

namespace tessary::engine {

struct EngineError {
  // Variant order is fixed: the sync driver matches on it.
  enum class Kind : std::uint8_t { Core, Ledger, Store, Identity, Mls, NotFound, Refused, Disagree };

  // The step the MLS layer refused; its own error is not kept.
  struct Mls {
    std::string_view phrase;
    bool operator==(const Mls&) const = default;
  };
  struct NotFound {
    std::string text;
    bool operator==(const NotFound&) const = default;
  };
  struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
  };
  struct Disagree {
    std::string text;
    bool operator==(const Disagree&) const = default;
  };

  std::variant<core::CoreError, chain::LedgerError, store::StoreError, chain::IdentityError, Mls, NotFound,
               Refused, Disagree>
      value;

  // A lower layer's error becomes the variant of the same name unchanged.
  EngineError(core::CoreError e) : value(std::move(e)) {}
  EngineError(chain::LedgerError e) : value(std::move(e)) {}
  EngineError(store::StoreError e) : value(std::move(e)) {}
  EngineError(chain::IdentityError e) : value(std::move(e)) {}
  EngineError(Mls e) : value(e) {}
  EngineError(NotFound e) : value(std::move(e)) {}
  EngineError(Refused e) : value(std::move(e)) {}
  EngineError(Disagree e) : value(std::move(e)) {}

  static EngineError mls(std::string_view phrase) { return Mls{phrase}; }
  static EngineError not_found(std::string text) { return NotFound{std::move(text)}; }
  static EngineError refused(std::string text) { return Refused{std::move(text)}; }
  static EngineError disagree(std::string text) { return Disagree{std::move(text)}; }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  const core::CoreError* core() const { return std::get_if<core::CoreError>(&value); }
  const chain::LedgerError* ledger() const { return std::get_if<chain::LedgerError>(&value); }
  const store::StoreError* store() const { return std::get_if<store::StoreError>(&value); }
  const chain::IdentityError* identity() const { return std::get_if<chain::IdentityError>(&value); }
  // The phrase or text of Mls, NotFound, Refused and Disagree; empty for the wrapped kinds.
  std::string_view phrase() const;

  bool operator==(const EngineError&) const = default;
};

// Appends the text the user sees.
void format_engine_error(const EngineError& error, std::string& out);
std::string to_string(const EngineError& error);

// One conversation's failure in a sync; `conversation` is none for a fault of no conversation.
struct ConversationFault {
  EngineError error;
  std::optional<Bytes> conversation;
  bool operator==(const ConversationFault&) const = default;
};

// Owned by the caller of a step; steps only append.
using FaultList = std::vector<ConversationFault>;

struct SyncSummary {
  std::vector<Bytes> requests;  // conversations that became requests
  FaultList faults;
  std::uint64_t received = 0;   // application messages received
  std::uint64_t epochs = 0;     // epochs entered
  std::uint64_t resent = 0;     // own messages sealed again for a newer epoch
  std::uint64_t posted = 0;     // posts made
  std::uint64_t waiting = 0;    // conversations stopped at an undecided commit
  bool operator==(const SyncSummary&) const = default;
};

}  // namespace tessary::engine
