#pragma once
// The engine thread's state and the command bodies that run on it. Only the engine thread touches
// a DeskState, so nothing here takes a lock but the progress cell's.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "chain/ledger.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"
#include "src/desk/desk.hpp"
#include "src/desk/views.hpp"

namespace tessary::desk {

struct DeskState {
  std::optional<engine::Engine> profile_engine{};
  ConfigOrError config{};
  std::optional<std::string> open_error{};
  std::optional<std::string> open_problem{};
  std::optional<chain::LedgerHandle> time_ledger{};
  std::optional<chain::IdentitySource> identity_source{};
  std::optional<std::uint64_t> last_finalized{};
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> finalized_cache{};
  std::map<std::uint64_t, std::int64_t> block_times{};
  std::shared_ptr<ProgressCell> progress{};
  DeskOptions options{};

  const Env& env() const { return options.env ? *options.env : process_env(); }
  const LaunchConfig* launch_config() const { return std::get_if<LaunchConfig>(&config); }
  const std::string* config_error() const { return std::get_if<std::string>(&config); }
};

// Builds the state and opens the profile at once.
DeskState build_desk_state(ConfigOrError config, std::shared_ptr<ProgressCell> progress, DeskOptions options);

// The lower of the two read sources' current slots, cached for 2 seconds; a failed read answers the
// last known slot (0 before any). Without a profile and a fresh cache: "no profile is open".
Result<std::uint64_t, std::string> finalized_slot(DeskState& state);

inline constexpr std::string_view kNoProfile = "no profile is open";

// Hands the RPC clients behind a handle or a source to DeskOptions::tune_rpc.
void tune_clients(const DeskState& state, const chain::LedgerHandle& handle);
void tune_clients(const DeskState& state, const chain::IdentitySource& source);

// ---- profile opening, creation, start over ----
void open_desk_profile(DeskState& state);
SessionView desk_session(DeskState& state);
Result<SessionView, std::string> desk_create_profile(DeskState& state);
Result<SessionView, std::string> desk_start_over(DeskState& state);
// Lets creation go ahead in a missing or empty folder and moves an unfinished profile aside.
Status<std::string> prepare_profile_folder(const std::filesystem::path& folder, const Clock& clock);

// ---- funds and identity ----
Result<FundResult, std::string> desk_fund(DeskState& state);
Result<IdentityView, std::string> desk_identity(DeskState& state, const std::string& address);
Result<IdentityView, std::string> desk_register(DeskState& state);

// ---- conversations and messages ----
Result<std::vector<ConversationView>, std::string> desk_conversations(DeskState& state);
Result<std::vector<MessageView>, std::string> desk_messages(DeskState& state, const std::string& id);
Result<MessageView, std::string> desk_send(DeskState& state, const std::string& id, const std::string& text);
Result<std::string, std::string> desk_start(DeskState& state, const std::string& address);
Status<std::string> desk_accept(DeskState& state, const std::string& id);
Status<std::string> desk_decline(DeskState& state, const std::string& id);
Status<std::string> desk_dismiss_unsent(DeskState& state, const std::string& id);
Result<std::uint64_t, std::string> desk_publish(DeskState& state);

// ---- sync and status ----
Result<SyncReport, std::string> desk_sync(DeskState& state);
// The page's report of a finished sync. Conversations with a message that could not be sealed again
// join `unsent-notices`; a failure of that list is one more fault. The faults of a conversation in
// `newly_undelivered` (marked undelivered by this sync) are worded as a lost invitation.
SyncReport sync_report(const DeskState& state, const engine::SyncSummary& summary,
                       const std::vector<Bytes>& newly_undelivered = {});
Result<StatusView, std::string> desk_status(DeskState& state);

// Clears the stage word when a long command's step ends, however it ends.
struct ProgressGuard {
  ProgressCell& cell;
  ~ProgressGuard() { cell.set(std::nullopt); }
};

}  // namespace tessary::desk
