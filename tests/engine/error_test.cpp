/*
 * Checks the engine error type. Each variant formats to a fixed user-facing text, whether it is
 * built directly or converted from a core, ledger, identity or store error. A converted error
 * reports the kind of the layer it came from. Formatting appends to an existing string instead of
 * replacing it.
 */
#include <gtest/gtest.h>

#include "engine/error.hpp"

namespace tessary::engine {
namespace {

TEST(EngineErrorTest, FormatsEachVariantAsTheUserSeesIt) {
  struct Case {
    EngineError error;
    std::string text;
  };
  const Case cases[] = {
      {core::CoreError::library("openssl: bad decrypt"), "the MLS library refused an operation"},
      {core::CoreError::not_opened(), "sealed bytes did not open"},
      {EngineError::mls("loading a group"), "the MLS library refused: loading a group"},
      {EngineError::not_found("conversation"), "not found: conversation"},
      {EngineError::refused("accept the request first"), "refused: accept the request first"},
      {EngineError::disagree("two block times for one slot"), "read sources disagree: two block times for one slot"},
      {chain::LedgerError::unavailable("reading the ledger: entity not found"),
       "ledger unavailable: reading the ledger: entity not found"},
      {chain::IdentityError::malformed("bad json"), "malformed identity record: bad json"},
      {store::StoreError::make(store::StoreError::Kind::InUse), "store: the profile is open in another process"},
  };
  // Each case compares the whole formatted string, so any change to one variant's wording fails
  // exactly that case.
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(EngineErrorTest, LowerErrorsKeepTheirVariantNumber) {
  EXPECT_EQ(EngineError(core::CoreError::padding()).kind(), EngineError::Kind::Core);
  EXPECT_EQ(EngineError(chain::LedgerError::malformed("x")).kind(), EngineError::Kind::Ledger);
  EXPECT_EQ(EngineError(store::StoreError::make(store::StoreError::Kind::Exists)).kind(), EngineError::Kind::Store);
  EXPECT_EQ(EngineError(chain::IdentityError::malformed("x")).kind(), EngineError::Kind::Identity);
  // Pins the numeric value of the kind made by disagree, so reordering the enum fails here even
  // when the names still match.
  EXPECT_EQ(static_cast<int>(EngineError::disagree("x").kind()), 7);
}

TEST(EngineErrorTest, FormattingAppendsToTheWriter) {
  std::string out = "sync: ";
  // The writer already holds a prefix; the expected text shows the message is appended after it.
  format_engine_error(EngineError::not_found("message"), out);
  EXPECT_EQ(out, "sync: not found: message");
}

}  // namespace
}  // namespace tessary::engine
