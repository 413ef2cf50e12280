/*
 * Tests RpcThrottle, a token bucket driven by a fake clock and a sleeper that records each wait,
 * and rpc_call_cost, which sets how many tokens a method takes. The expected waits imply a
 * capacity of 100 tokens refilled at 20 per second: 20 getTransaction calls at cost 5 empty the
 * bucket, and each further call waits 250 ms for its 5 tokens.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "chain/rpc.hpp"
#include "chain/throttle.hpp"
#include "tools/fake_clock.hpp"

namespace tessary::chain {
namespace {

using std::chrono::milliseconds;

class ThrottleTest : public ::testing::Test {
 protected:
  // Takes `n` calls of `method` and returns the waits they caused.
  std::vector<milliseconds> take(int n, std::string_view method) {
    // Clearing first makes the returned list hold only this batch's waits.
    sleeper.slept.clear();
    for (int i = 0; i < n; ++i) throttle.take(method);
    return sleeper.slept;
  }

  tools::FakeClock clock;
  tools::FakeSleeper sleeper{clock};
  RpcThrottle throttle{clock, sleeper};
};

TEST(RpcCallCost, ExpensiveMethods) {
  EXPECT_EQ(rpc_call_cost("getTransaction"), 5.0);
  EXPECT_EQ(rpc_call_cost("getSignaturesForAddress"), 5.0);
  EXPECT_EQ(rpc_call_cost("getSlot"), 1.0);
  // Names are matched case-sensitively, so a differently cased name gets the default cost of 1.
  EXPECT_EQ(rpc_call_cost("gettransaction"), 1.0);
}

TEST_F(ThrottleTest, TwentyFirstTransactionWaitsAQuarterSecond) {
  EXPECT_TRUE(take(20, "getTransaction").empty());
  EXPECT_EQ(take(1, "getTransaction"), std::vector{milliseconds(250)});
  // The sleeper moved the clock by the wait, so the debt is paid and the next call owes its own cost.
  EXPECT_EQ(take(2, "getTransaction"), (std::vector{milliseconds(250), milliseconds(250)}));
}

TEST_F(ThrottleTest, DebtCarriesToTheNextCaller) {
  tools::FakeClock frozen;
  RpcThrottle still{frozen, sleeper};  // its sleeps do not move its clock
  for (int i = 0; i < 100; ++i) still.take("getSlot");
  still.take("getTransaction");  // owes 5
  still.take("getSlot");         // owes 6
  // With no refill, debt adds up: 5 tokens at 20 per second is 250 ms, then 5 + 1 = 6 tokens is
  // 300 ms.
  EXPECT_EQ(sleeper.slept, (std::vector{milliseconds(250), milliseconds(300)}));
}

TEST_F(ThrottleTest, NeverHoldsMoreThanCapacity) {
  // An hour of refill still leaves only 100 tokens, so the 101st getSlot waits 50 ms for one
  // token.
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(take(100, "getSlot").empty());
  EXPECT_EQ(take(1, "getSlot"), std::vector{milliseconds(50)});
}

TEST_F(ThrottleTest, EmptyBucketIsFullAfterFiveSeconds) {
  EXPECT_TRUE(take(100, "getSlot").empty());
  // 5000 ms at 20 tokens per second refills all 100 tokens.
  clock.advance(milliseconds(5000));
  EXPECT_TRUE(take(100, "getSlot").empty());
  EXPECT_EQ(take(1, "getSlot"), std::vector{milliseconds(50)});
}

TEST_F(ThrottleTest, RefusedCallStillTakesItsTokens) {
  auto client = new_rpc_client("http://127.0.0.1:9/");
  client->throttle = &throttle;
  // With gave_up set, every call fails with kGiveUpText, yet each still charges the throttle, so
  // the 21st getTransaction waits 250 ms.
  client->gave_up = true;
  for (int i = 0; i < 21; ++i) {
    const auto got = client->call("getTransaction", nlohmann::json::array());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kGiveUpText);
  }
  EXPECT_EQ(sleeper.slept, std::vector{milliseconds(250)});
}

}  // namespace
}  // namespace tessary::chain
