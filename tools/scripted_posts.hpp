#pragma once
// A read source that forwards to another, except for the posts a test scripts to fail: the next
// ones in `failures`, one each, then any that `refuse` answers an error for.
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tools/forwarding_ledger.hpp"

namespace tessary::tools {

class ScriptedPosts final : public ForwardingLedger {
 public:
  using ForwardingLedger::ForwardingLedger;

  std::deque<chain::LedgerError> failures;
  bool failures_land = false;  // a scripted failure is answered after the post has landed all the same
  std::uint64_t posts = 0;     // posts that reached the inner source
  // Asked once no scripted failure is left; an error refuses the post without passing it on.
  std::function<std::optional<chain::LedgerError>()> refuse;

  Result<chain::PostReceipt, chain::LedgerError> post(const std::vector<chain::PostInstruction>& i) override {
    if (!failures.empty()) {
      auto e = std::move(failures.front());
      failures.pop_front();
      if (failures_land && inner_.post(i)) ++posts;
      return unexpected(std::move(e));
    }
    if (refuse) {
      if (auto e = refuse()) return unexpected(std::move(*e));
    }
    ++posts;
    return inner_.post(i);
  }
};

}  // namespace tessary::tools
