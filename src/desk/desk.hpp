#pragma once
// The desk: what the window calls. One engine thread owns the open profile; commands reach it as
// jobs on a queue and answer through a reply callback. `progress` alone answers on the caller's thread.
//
//   auto config = read_launch_config(args, app_folder, process_env());
//   auto desk = start_engine_thread(config ? ConfigOrError(*config) : ConfigOrError(config.error()));
//   dispatch(*desk, "send", R"({"id":"ab12","text":"hi"})", [](CommandAnswer a) { ... });
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "chain/chain_client.hpp"
#include "chain/rpc.hpp"
#include "engine/engine.hpp"
#include "src/desk/env.hpp"
#include "src/desk/launch_config.hpp"

namespace tessary::desk {

// The answer to one command: the JSON text of its value, or the text it is rejected with.
struct CommandAnswer {
  bool ok = false;
  std::string text;
  bool operator==(const CommandAnswer&) const = default;
};
using Reply = std::function<void(CommandAnswer)>;

// The stage word of a long command ("keys", "funds", "arrival", "record"), read while it runs.
class ProgressCell {
 public:
  void set(std::optional<std::string_view> word);
  std::optional<std::string> read() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> word_;
};

// What the desk takes from its surroundings; tests replace each.
struct DeskOptions {
  std::shared_ptr<const Env> env;  // null: the process's environment
  Clock* clock = &system_clock();
  Sleeper* sleeper = &system_sleeper();
  engine::EngineEnv engine;  // handed to every engine the desk creates or opens
  std::chrono::milliseconds fund_pause{1500};
  std::chrono::milliseconds fund_timeout{90'000};
  // Called on every JSON-RPC client the desk makes (the chain client, when there is one, and its
  // transport), so tests can put their throttle, clock and sleeper in.
  std::function<void(chain::ChainClient*, chain::RpcClient&)> tune_rpc;
  // Starts the engine thread's body; throws std::system_error when the system refuses a thread.
  std::function<void(std::function<void()>)> start_thread;
};

class JobQueue;

// Shared by every command; copies share one queue and one progress cell.
class Desk {
 public:
  std::shared_ptr<JobQueue> jobs;
  std::shared_ptr<ProgressCell> progress;
};

// Starts the thread `engine`, which opens the profile before it takes the first job. A thread the
// system refuses gives "starting the engine thread: " and the kind of failure.
Result<Desk, std::string> start_engine_thread(ConfigOrError config, DeskOptions options = {});

// Runs one of the 17 commands. `args_json` is the argument object's JSON text. `progress`, an unknown
// name and a bad argument answer before this returns; every other command answers once, on the
// engine thread.
void dispatch(const Desk& desk, std::string_view name, std::string_view args_json, Reply reply);

// One of the 17 names, exactly.
bool is_command(std::string_view name) noexcept;

std::optional<std::string> read_progress(const Desk& desk);

// Ends the engine thread after its current job and waits until its state, with the open profile
// and its lock, is gone. Jobs still queued answer "the engine thread has stopped".
void stop_engine_thread(const Desk& desk);

}  // namespace tessary::desk
