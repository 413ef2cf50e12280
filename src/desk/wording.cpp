#include "src/desk/wording.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "store/profile_error_text.hpp"

namespace tessary::desk {
namespace {

bool contains(std::string_view text, std::string_view pattern) { return text.find(pattern) != std::string_view::npos; }

using Rule = std::pair<std::string_view, std::string_view>;

constexpr std::array<Rule, 12> kRules = {{
    {"stuck: the other side's key update cannot be read",
     "The other side's key update could not be read. Start a new conversation to keep talking."},
    {kUnsentPhrase,
     "A message you sent after a key change could not be sealed again, so it was not sent. It is marked Not sent in "
     "the chat; send it again."},
    {"invitation was not delivered",
     "Your invitation was not delivered: the network never served it. Start the conversation again."},
    {"whose bundles could not be read yet were given up",
     "Too many invitations could not be read yet, so some were given up. A real one among them may be missed."},
    {"its pointer waits",
     "Your last change to this chat is posted but the network does not serve it yet. Messages wait for it, up to "
     "about five minutes."},
    {"it is issued again", "Your key update was never served by the network, so it is being made again. Nothing is lost."},
    {"invitations waiting to be read were given up",
     "Too many invitations were waiting, so some were given up. A real one among them may be missed."},
    {"was set aside for a new one with the same peer",
     "This conversation ended and a new one with the same address replaced it. Send there."},
    {"previous epoch's tag holds more",
     "Still reading an earlier stretch of this chat; newer messages follow once it is read."},
    {"new transactions at the inbox since the last sync",
     "Many requests arrived at once. The newest were read; an older one may be missed."},
    {"requests waiting; the", "Too many message requests were waiting, so the oldest were dropped."},
    {"not served yet", "A recent message is not served by the network yet. Tried again next sync."},
}};

}  // namespace

bool network_error_text(std::string_view text) noexcept {
  for (const auto p : {"connection failed", "host not found", "timed out", "i/o error", "no usable answer"})
    if (contains(text, p)) return true;
  return false;
}

std::string engine_error_text(const engine::EngineError& error) {
  if (const auto* s = error.store()) return store::profile_error_text(*s);
  return engine::to_string(error);
}

std::string_view without_final_stops(std::string_view text) noexcept {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::string sync_fault_text(const engine::EngineError& error) {
  const std::string text = engine::to_string(error);
  // The network did serve this invitation; it landed where the ledger's clock no longer accepts the
  // invited package, so the lifetime it was judged by is what the person needs to see.
  constexpr std::string_view landed_outside = "the invited key package was not valid when its commit landed";
  if (const auto at = text.find(landed_outside); at != std::string::npos) {
    constexpr std::string_view lead = "; start the conversation again: ";
    const auto judged = text.find(lead, at);
    const std::string lifetime = judged == std::string::npos ? "" : fmt::format(" ({})", text.substr(judged + lead.size()));
    return fmt::format(
        "Your invitation was not delivered: the invited key package was not valid when its commit landed{}. This "
        "computer's clock may differ from the ledger's. Start the conversation again.",
        lifetime);
  }
  for (const auto& [pattern, sentence] : kRules)
    if (contains(text, pattern)) return std::string(sentence);
  // "rate limiting" holds "rate limit".
  if (contains(text, "rate limit")) return "The devnet gateway asked this app to slow down. Tried again next sync.";
  if (network_error_text(text))
    return "The devnet gateway could not be reached. Nothing queued is lost; tried again next sync.";
  return fmt::format("{}. Tried again next sync.", without_final_stops(engine_error_text(error)));
}

}  // namespace tessary::desk
