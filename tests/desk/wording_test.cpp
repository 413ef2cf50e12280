// The sentences a sync shows for the engine's failures: the first rule whose phrase the engine's
// text holds decides.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "engine/epochs.hpp"
#include "src/desk/wording.hpp"

namespace tessary::desk {
namespace {

using engine::EngineError;

// sync_fault_text tries its rules in order on the engine's text and gives the first match's
// sentence. Text no rule matches becomes the error's own wording with trailing full stops dropped
// plus Tried again next sync, so odd... gives refused: odd. A store error keeps its sentence
// without its full stop.
TEST(SyncFaultText, FirstMatchingRuleWins) {
  struct Case {
    EngineError error;
    std::string want;
  };
  // In the landing case, key_package_lifetime(50, 100, 200) lands at 50 seconds, before the start
  // at 100. Times print to the minute without seconds, so 50 gives 00:00 and 100, which is
  // 00:01:40, gives 00:01.
  const std::vector<Case> cases = {
      {EngineError::refused("stuck: the other side's key update cannot be read"),
       "The other side's key update could not be read. Start a new conversation to keep talking."},
      {EngineError::refused("message 4 could not be sealed again on the current epoch"),
       "A message you sent after a key change could not be sealed again, so it was not sent. It is marked Not sent "
       "in the chat; send it again."},
      {EngineError::not_found("the invitation was not delivered"),
       "Your invitation was not delivered: the network never served it. Start the conversation again."},
      // The landing's own cause and its times come before every rule.
      {engine::invitation_refused_at_landing(core::CoreError::key_package_lifetime(50, 100, 200)),
       "Your invitation was not delivered: the ledger's time when it landed (1970-01-01 00:00 UTC) is earlier than "
       "the moment the other person's key package became valid (1970-01-01 00:01 UTC). This computer's clock or the "
       "ledger's is wrong; starting again fails the same way until they agree."},
      {EngineError::refused("3 knocks whose bundles could not be read yet were given up"),
       "Too many invitations could not be read yet, so some were given up. A real one among them may be missed."},
      // Rule 5 comes before rule 13.
      {EngineError::refused("a commit of this device is posted and its pointer waits; rate limit"),
       "Your last change to this chat is posted but the network does not serve it yet. Messages wait for it, up to "
       "about five minutes."},
      {EngineError::refused("the key update never landed, so it is issued again"),
       "Your key update was never served by the network, so it is being made again. Nothing is lost."},
      {EngineError::refused("12 invitations waiting to be read were given up"),
       "Too many invitations were waiting, so some were given up. A real one among them may be missed."},
      {EngineError::refused("this conversation was set aside for a new one with the same peer; send there"),
       "This conversation ended and a new one with the same address replaced it. Send there."},
      {EngineError::refused("the previous epoch's tag holds more"),
       "Still reading an earlier stretch of this chat; newer messages follow once it is read."},
      {EngineError::refused("1200 new transactions at the inbox since the last sync"),
       "Many requests arrived at once. The newest were read; an older one may be missed."},
      {EngineError::refused("60 requests waiting; the oldest were dropped"),
       "Too many message requests were waiting, so the oldest were dropped."},
      {EngineError::disagree("a transaction is not served yet"),
       "A recent message is not served by the network yet. Tried again next sync."},
      {chain::LedgerError::unavailable("the RPC server's rate limit refused the call"),
       "The devnet gateway asked this app to slow down. Tried again next sync."},
      {chain::LedgerError::unavailable("rate limiting"),
       "The devnet gateway asked this app to slow down. Tried again next sync."},
      {chain::LedgerError::unavailable("connection failed"),
       "The devnet gateway could not be reached. Nothing queued is lost; tried again next sync."},
      {chain::LedgerError::unavailable("not called: an earlier call to this RPC server in this sync got no usable "
                                       "answer after its tries"),
       "The devnet gateway could not be reached. Nothing queued is lost; tried again next sync."},
      {chain::LedgerError::unavailable("i/o error (ConnectionReset)"),
       "The devnet gateway could not be reached. Nothing queued is lost; tried again next sync."},
      // Case matters: the engine's phrases are matched as written.
      {EngineError::refused("Connection Failed"), "refused: Connection Failed. Tried again next sync."},
      // A store failure no rule matches: its sentence without its full stop.
      {store::StoreError::make(store::StoreError::Kind::InUse),
       "This profile is open in another window. Close that window, then try again. Tried again next sync."},
      {EngineError::refused("odd..."), "refused: odd. Tried again next sync."},
  };
  // The streamed error text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(sync_fault_text(c.error), c.want) << engine::to_string(c.error);
}

// An invitation refused where it landed: which side of the package's lifetime the landing fell on
// decides the advice, and the times are dates, never Unix seconds.
TEST(SyncFaultText, AnInvitationRefusedAtItsLandingSaysWhenInDates) {
  constexpr std::uint64_t kValidFrom = 1'700'000'000;  // 2023-11-14 22:13:20
  // 259'200 seconds is three days, so the package is valid until 2023-11-17 22:13:20.
  constexpr std::uint64_t kValidUntil = kValidFrom + 259'200;
  struct Case {
    std::string name;
    std::optional<core::CoreError> lifetime;
    std::string want;
  };
  // Landing 7'199 seconds before the start gives 20:13:21, printed as 20:13: minutes are cut, not
  // rounded. Landing exactly at the until time already counts as expired, while landing exactly at
  // the start lies inside the lifetime and gets the vaguer sentence. 1'709'251'199 is the last
  // second of 29 February 2024.
  const std::vector<Case> cases = {
      {"landed before the package was valid", core::CoreError::key_package_lifetime(kValidFrom - 7'199, kValidFrom, kValidUntil),
       "Your invitation was not delivered: the ledger's time when it landed (2023-11-14 20:13 UTC) is earlier than "
       "the moment the other person's key package became valid (2023-11-14 22:13 UTC). This computer's clock or the "
       "ledger's is wrong; starting again fails the same way until they agree."},
      {"landed as it expired", core::CoreError::key_package_lifetime(kValidUntil, kValidFrom, kValidUntil),
       "Your invitation was not delivered: the other person's key package had expired (2023-11-17 22:13 UTC) when it "
       "landed (2023-11-17 22:13 UTC). Start the conversation again to use a newer one; if that fails the same way, "
       "this computer's clock and the ledger's differ."},
      {"landed on the last day of February in a leap year",
       core::CoreError::key_package_lifetime(1'709'251'199, 1'000, 1'709'251'199),
       "Your invitation was not delivered: the other person's key package had expired (2024-02-29 23:59 UTC) when it "
       "landed (2024-02-29 23:59 UTC). Start the conversation again to use a newer one; if that fails the same way, "
       "this computer's clock and the ledger's differ."},
      {"landed inside the lifetime", core::CoreError::key_package_lifetime(kValidFrom, kValidFrom, kValidUntil),
       "Your invitation was not delivered: the other person's key package was not valid when it landed. This "
       "computer's clock and the ledger's may differ."},
      {"no times", std::nullopt,
       "Your invitation was not delivered: the other person's key package was not valid when it landed. This "
       "computer's clock and the ledger's may differ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // invitation_refused_at_landing builds the engine error from the lifetime, or from none.
    const EngineError refused = engine::invitation_refused_at_landing(c.lifetime);
    EXPECT_EQ(sync_fault_text(refused), c.want);
    // undelivered_fault_text must give the very same sentence for this refusal.
    EXPECT_EQ(undelivered_fault_text(refused), c.want);
    // No run of ten digits may appear, so raw Unix seconds such as kValidFrom never reach the
    // user.
    EXPECT_FALSE(std::regex_search(c.want, std::regex("[0-9]{10}")));
  }
}

// A fault that left its conversation undelivered names its cause only where the engine's text tells
// it, and is never one that is tried again.
TEST(UndeliveredFaultText, NamesOnlyTheCauseTheEngineTold) {
  // The fallback for any cause the engine's text does not name.
  const std::string start_again = "Your invitation was not delivered. Start the conversation again.";
  struct Case {
    std::string name;
    EngineError error;
    std::string want;
  };
  // Only the landing refusal and the engine's own not-delivered phrase get a named cause; every
  // other error gets start_again, even when its text would match a sync rule such as connection
  // failed.
  const std::vector<Case> cases = {
      {"refused where it landed", engine::invitation_refused_at_landing(std::nullopt),
       "Your invitation was not delivered: the other person's key package was not valid when it landed. This "
       "computer's clock and the ledger's may differ."},
      {"its commit never served",
       EngineError::refused("this device's invitation was not delivered: its commit was never served by both read "
                            "sources; start the conversation again"),
       "Your invitation was not delivered: the network never served it. Start the conversation again."},
      {"the commit's post refused", chain::LedgerError::invalid_request("the transaction is too large"), start_again},
      {"not queued after its commit won", EngineError::mls("the invited key package could not be read"), start_again},
      {"a knock that could not be built", core::CoreError::too_short("key package", 4, 2), start_again},
      // Words of other rules say nothing of this conversation's fate.
      {"a refusal naming the network", chain::LedgerError::invalid_request("connection failed"), start_again},
      {"a refusal naming a later read", EngineError::disagree("a transaction is not served yet"), start_again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(undelivered_fault_text(c.error), c.want) << engine::to_string(c.error);
  }
}

// network_error_text decides which texts mean the network could not be reached. Matching is
// case-sensitive, so Timed out fails, and HTTP errors and oversized replies do not count.
TEST(SyncFaultText, NetworkWords) {
  for (const auto* t : {"connection failed", "host not found", "timed out", "i/o error (x)", "no usable answer"})
    EXPECT_TRUE(network_error_text(t)) << t;
  for (const auto* t : {"Timed out", "HTTP status 500", "reply too large"}) EXPECT_FALSE(network_error_text(t)) << t;
}

}  // namespace
}  // namespace tessary::desk
