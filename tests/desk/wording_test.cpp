// The sentences a sync shows for the engine's failures: the first rule whose phrase the engine's
// text holds decides.
#include <gtest/gtest.h>

#include "src/desk/wording.hpp"

namespace tessary::desk {
namespace {

using engine::EngineError;

TEST(SyncFaultText, FirstMatchingRuleWins) {
  struct Case {
    EngineError error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {EngineError::refused("stuck: the other side's key update cannot be read"),
       "The other side's key update could not be read. Start a new conversation to keep talking."},
      {EngineError::refused("message 4 could not be sealed again on the current epoch"),
       "A message you sent after a key change could not be sealed again, so it was not sent. It is marked Not sent "
       "in the chat; send it again."},
      {EngineError::not_found("the invitation was not delivered"),
       "Your invitation was not delivered: the network never served it. Start the conversation again."},
      // An invitation that was served but landed outside its package's lifetime says so, with the
      // lifetime it was judged by.
      {EngineError::refused("this device's invitation was not delivered: the invited key package was not valid "
                            "when its commit landed; start the conversation again: key package valid from 100 "
                            "until before 200, judged at 50"),
       "Your invitation was not delivered: the invited key package was not valid when its commit landed (key package "
       "valid from 100 until before 200, judged at 50). This computer's clock may differ from the ledger's. Start the "
       "conversation again."},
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
  for (const auto& c : cases) EXPECT_EQ(sync_fault_text(c.error), c.want) << engine::to_string(c.error);
}

TEST(SyncFaultText, NetworkWords) {
  for (const auto* t : {"connection failed", "host not found", "timed out", "i/o error (x)", "no usable answer"})
    EXPECT_TRUE(network_error_text(t)) << t;
  for (const auto* t : {"Timed out", "HTTP status 500", "reply too large"}) EXPECT_FALSE(network_error_text(t)) << t;
}

}  // namespace
}  // namespace tessary::desk
