/*
 * Turns the engine's failure texts into sentences for people by searching them for fixed phrases.
 * sync_fault_text tries, in order, the landed-outside phrase, each kRules pattern in array order,
 * rate limiting, network words, and finally the engine or store text followed by a retry note. For
 * an invitation refused on landing, lifetime_in reads the three Unix-second numbers after
 * kLifetimeLead, and invitation_refused_text compares them to choose between a clock sentence and
 * an expiry sentence. utc_minute prints those times. undelivered_fault_text uses a shorter chain
 * that never promises a retry.
 */
#include "src/desk/wording.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "store/profile_error_text.hpp"

namespace tessary::desk {
namespace {

// Plain substring test; an empty pattern matches every text.
bool contains(std::string_view text, std::string_view pattern) { return text.find(pattern) != std::string_view::npos; }

using Rule = std::pair<std::string_view, std::string_view>;

// Shared by the kRules entry and undelivered_fault_text, so both paths give the same sentence for
// this cause.
constexpr std::string_view kNeverServed =
    "Your invitation was not delivered: the network never served it. Start the conversation again.";
constexpr std::string_view kNeverServedPattern = "invitation was not delivered";
constexpr std::string_view kLifetimeLead = "key package valid from ";

// The first pattern found anywhere in the text wins, so an earlier rule hides every later one that
// the same text also holds. The count 12 must equal the number of entries. With fewer
// initializers, the trailing pairs would hold empty views, and an empty pattern matches every
// text.
constexpr std::array<Rule, 12> kRules = {{
    {"stuck: the other side's key update cannot be read",
     "The other side's key update could not be read. Start a new conversation to keep talking."},
    {kUnsentPhrase,
     "A message you sent after a key change could not be sealed again, so it was not sent. It is marked Not sent in "
     "the chat; send it again."},
    {kNeverServedPattern, kNeverServed},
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

// One number of the engine's lifetime text, after `lead`; none unless only digits follow up to
// `until` (the end when empty).
std::optional<std::uint64_t> number_after(std::string_view& text, std::string_view lead, std::string_view until) {
  // The view is taken by reference and consumed, so successive calls walk along the text. For "key
  // package valid from 100 until before 200, judged at 150", the first call strips the lead, finds
  // " until before " at offset 3, returns 100 and leaves " until before 200, judged at 150".
  if (!text.starts_with(lead)) return std::nullopt;
  text.remove_prefix(lead.size());
  const auto end = until.empty() ? text.size() : text.find(until);
  // A separator that is missing, or that follows immediately with no digits, gives none.
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, n);
  // from_chars must stop exactly at the separator. A sign, a space or a letter before it, or a
  // value past 64 bits, gives none.
  if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
  text.remove_prefix(end);
  return n;
}

// Unix seconds. The checks below treat not_before as inclusive and not_after as exclusive.
struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  std::uint64_t landed = 0;
};

// The lead may sit anywhere in the text. After it, the three numbers must follow with exactly
// these separators, and the judged time must end the text, or there is no lifetime.
std::optional<Lifetime> lifetime_in(std::string_view text) {
  const auto at = text.find(kLifetimeLead);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at);
  const auto from = number_after(text, kLifetimeLead, " until before ");
  if (!from) return std::nullopt;
  const auto until = number_after(text, " until before ", ", judged at ");
  if (!until) return std::nullopt;
  const auto judged = number_after(text, ", judged at ", "");
  if (!judged) return std::nullopt;
  return Lifetime{*from, *until, *judged};
}

}  // namespace

// The days-to-civil-date method: the day count is moved to begin on 0000-03-01, so February's leap
// day ends each shifted year, and it is split into 400-year eras of 146097 days. For seconds 0: z
// is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1 and year 1970. Hour
// and minute come from truncating division, so seconds are dropped.
std::string utc_minute(std::uint64_t seconds) {
  // Days since 1970-01-01 to a proleptic Gregorian date.
  const std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t in_day = seconds % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", year, month, day, in_day / 3600, in_day % 3600 / 60);
}

// With valid-from 1000, until-before 2000: landing at 500 gives the clock sentence, and landing at
// 2000 gives the expiry sentence, since not_after is exclusive. Landing at 1500, or times that
// cannot be read, give the general sentence.
std::string invitation_refused_text(std::string_view text) {
  const auto life = lifetime_in(text);
  if (life && life->landed < life->not_before) {
    return fmt::format(
        "Your invitation was not delivered: the ledger's time when it landed ({}) is earlier than the moment the "
        "other person's key package became valid ({}). This computer's clock or the ledger's is wrong; starting "
        "again fails the same way until they agree.",
        utc_minute(life->landed), utc_minute(life->not_before));
  }
  if (life && life->landed >= life->not_after) {
    return fmt::format(
        "Your invitation was not delivered: the other person's key package had expired ({}) when it landed ({}). "
        "Start the conversation again to use a newer one; if that fails the same way, this computer's clock and the "
        "ledger's differ.",
        utc_minute(life->not_after), utc_minute(life->landed));
  }
  return "Your invitation was not delivered: the other person's key package was not valid when it landed. This "
         "computer's clock and the ledger's may differ.";
}

// Only two causes are named. Every other error gets the bare sentence, without the "tried again"
// ending that sync_fault_text adds.
std::string undelivered_fault_text(const engine::EngineError& error) {
  const std::string text = engine::to_string(error);
  if (contains(text, kLandedOutsidePhrase)) return invitation_refused_text(text);
  if (contains(text, kNeverServedPattern)) return std::string(kNeverServed);
  // A refused post, or an invitation that could not be built: no cause is named that may be false.
  return "Your invitation was not delivered. Start the conversation again.";
}

// Case-sensitive: "Timed out" does not match.
bool network_error_text(std::string_view text) noexcept {
  for (const auto p : {"connection failed", "host not found", "timed out", "i/o error", "no usable answer"})
    if (contains(text, p)) return true;
  return false;
}

std::string engine_error_text(const engine::EngineError& error) {
  // A non-null store() means a store failure, worded by the store's own sentence instead of the
  // engine's text.
  if (const auto* s = error.store()) return store::profile_error_text(*s);
  return engine::to_string(error);
}

// Removes every trailing stop, so "bad reply..." becomes "bad reply" before the caller adds its
// own ". ".
std::string_view without_final_stops(std::string_view text) noexcept {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::string sync_fault_text(const engine::EngineError& error) {
  const std::string text = engine::to_string(error);
  // Runs before kRules, so the sentence with the times wins over any rule phrase the same text may
  // also hold.
  if (contains(text, kLandedOutsidePhrase)) return invitation_refused_text(text);
  for (const auto& [pattern, sentence] : kRules)
    if (contains(text, pattern)) return std::string(sentence);
  // "rate limiting" holds "rate limit".
  if (contains(text, "rate limit")) return "The devnet gateway asked this app to slow down. Tried again next sync.";
  // Checked after rate limiting, so a text holding both "timed out" and "rate limit" gets the
  // slow-down sentence.
  if (network_error_text(text))
    return "The devnet gateway could not be reached. Nothing queued is lost; tried again next sync.";
  // The engine text "bad reply." becomes "bad reply. Tried again next sync."
  return fmt::format("{}. Tried again next sync.", without_final_stops(engine_error_text(error)));
}

}  // namespace tessary::desk
