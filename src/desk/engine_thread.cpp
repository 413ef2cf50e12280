// The engine thread: one queue of jobs, taken in order and run one at a time with the desk state.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/io_kind.hpp"
#include "chain/chain_client.hpp"
#include "chain/job_generation.hpp"
#include "chain/services.hpp"
#include "src/desk/desk_state.hpp"
#include "src/desk/engine_thread.hpp"

namespace tessary::desk {

// Passing nullopt clears the word.
void ProgressCell::set(std::optional<std::string_view> word) {
  std::lock_guard lock(mutex_);
  if (word) word_ = std::string(*word);
  else word_.reset();
}

// Returns a copy taken under the lock, so the caller never sees a half-written word.
std::optional<std::string> ProgressCell::read() const {
  std::lock_guard lock(mutex_);
  return word_;
}

Job::Job(Work work, Reply reply) : work_(std::move(work)), reply_(std::move(reply)) {}

Job::~Job() {
  // A job dropped unrun still answers, so no command waits for ever.
  if (reply_) answer({false, std::string(kEngineStopped)});
}

// The reply is moved out and cleared before it is called, so a later call, such as the
// destructor's after run, does nothing.
void Job::answer(CommandAnswer a) {
  Reply reply = std::move(reply_);
  reply_ = nullptr;
  if (!reply) return;
  try {
    reply(std::move(a));
  } catch (...) {
    // Nobody waits any more; the answer is dropped and the thread goes on.
  }
}

// Any exception becomes a failed answer and the state is rebuilt. The progress word is cleared on
// every path before answering, so a reader never sees a stale stage after the answer.
void Job::run(DeskState& state) {
  CommandAnswer a;
  try {
    a = work_(state);
  } catch (const std::exception& e) {
    a = {false, fmt::format("an unexpected failure: {}", e.what())};
    recover_after_exception(state);
  } catch (...) {
    a = {false, "an unexpected failure: unknown exception"};
    recover_after_exception(state);
  }
  state.progress->set(std::nullopt);
  answer(std::move(a));
}

void recover_after_exception(DeskState& state) {
  // The engine may be half-changed in memory: drop it and reopen from what the profile saved.
  state.profile_engine.reset();
  // The ledger, the identity source and the slot cache go too; block_times and last_finalized are
  // kept.
  state.time_ledger.reset();
  state.identity_source.reset();
  state.finalized_cache.reset();
  open_desk_profile(state);
}

// Refused once a stop is asked or the receiver has finished. The waiter is woken after the lock is
// released.
bool QueueCore::push(Job job) {
  {
    std::lock_guard lock(mutex);
    if (stopping || receiver_gone) return false;
    jobs.push_back(std::move(job));
  }
  changed.notify_all();
  return true;
}

// Wakes for a stop, a job, or when the sender count reaches zero. A stop returns nothing even with
// jobs still queued; those are answered by finish. An empty queue with no senders also ends the
// loop.
std::optional<Job> QueueCore::pop() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return stopping || !jobs.empty() || senders == 0; });
  if (stopping || jobs.empty()) return std::nullopt;
  Job job = std::move(jobs.front());
  jobs.pop_front();
  return job;
}

// Runs when the shared JobQueue is destroyed, waking pop so an idle thread can end.
void QueueCore::drop_sender() {
  {
    std::lock_guard lock(mutex);
    --senders;
  }
  changed.notify_all();
}

// receiver_gone makes every later push fail. Jobs are taken out under the lock and destroyed after
// it is released, so their "stopped" replies run without the mutex held.
void QueueCore::finish() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    left.swap(jobs);
  }
  left.clear();  // each answers "the engine thread has stopped", outside the lock
}

// The only thing that wakes stop_and_wait.
void QueueCore::mark_done() {
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
}

// Blocks until mark_done, which comes only after the engine thread's state is destroyed, so a
// return means the profile and its lock are released.
void QueueCore::stop_and_wait() {
  std::unique_lock lock(mutex);
  stopping = true;
  changed.notify_all();
  changed.wait(lock, [&] { return done; });
}

// Every Desk copy shares this one queue object, so this runs once, when the last copy is gone.
JobQueue::~JobQueue() { core->drop_sender(); }

DeskState build_desk_state(ConfigOrError config, std::shared_ptr<ProgressCell> progress, DeskOptions options) {
  DeskState state{.config = std::move(config), .progress = std::move(progress), .options = std::move(options)};
  open_desk_profile(state);
  return state;
}

// If building the state throws, the queue is finished and marked done at once, so waiting commands
// answer "stopped" and stop_engine_thread does not hang.
void run_engine_thread(const std::shared_ptr<QueueCore>& core, ConfigOrError config,
                       std::shared_ptr<ProgressCell> progress, DeskOptions options) {
  {
    std::optional<DeskState> state;
    try {
      state.emplace(build_desk_state(std::move(config), std::move(progress), std::move(options)));
    } catch (...) {
      core->finish();
      core->mark_done();
      return;
    }
    while (auto job = core->pop()) {
      // Called before each job runs.
      chain::advance_job_generation();
      job->run(*state);
    }
    core->finish();
  }  // the state, and with it the open profile and its lock, is gone before anyone is told
  core->mark_done();
}

// Without a custom starter the thread is detached. The queue is handed out only after the start
// succeeds; a refusal maps the system_error's errno value to an I/O kind description.
Result<Desk, std::string> start_engine_thread(ConfigOrError config, DeskOptions options) {
  auto core = std::make_shared<QueueCore>();
  auto progress = std::make_shared<ProgressCell>();
  auto start = options.start_thread;
  if (!start) {
    start = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
  auto body = [core, config = std::move(config), progress, options = std::move(options)]() mutable {
    pthread_setname_np(pthread_self(), "engine");
    run_engine_thread(core, std::move(config), std::move(progress), std::move(options));
  };
  try {
    start(std::move(body));
  } catch (const std::system_error& e) {
    return unexpected(
        fmt::format("starting the engine thread: {}", io_kind_description(io_kind_from_errno(e.code().value()))));
  }
  auto queue = std::make_shared<JobQueue>();
  queue->core = core;
  return Desk{std::move(queue), std::move(progress)};
}

// A desk without a queue has nothing to stop.
void stop_engine_thread(const Desk& desk) {
  if (desk.jobs) desk.jobs->core->stop_and_wait();
}

// Only an RPC ledger whose transport is an RpcClient is handed on; anything else is skipped
// without a word.
void tune_clients(const DeskState& state, const chain::LedgerHandle& handle) {
  if (!state.options.tune_rpc) return;
  if (chain::RpcLedger* rpc = handle.rpc())
    if (auto* client = dynamic_cast<chain::RpcClient*>(rpc->client.transport.get()))
      state.options.tune_rpc(&rpc->client, *client);
}

void tune_clients(const DeskState& state, const chain::IdentitySource& source) {
  if (!state.options.tune_rpc) return;
  if (chain::ChainClient* chain = source.chain())
    if (auto* client = dynamic_cast<chain::RpcClient*>(chain->transport.get())) state.options.tune_rpc(chain, *client);
}

std::optional<std::string> read_progress(const Desk& desk) {
  if (!desk.progress) return std::nullopt;
  return desk.progress->read();
}

// The cache counts whole elapsed seconds, truncated: 1.9 s reads as 1 and is served from the
// cache, while 2.0 s reads as 2 and triggers a fresh read. The cache is checked before the
// profile, so a fresh value is answered even without one.
Result<std::uint64_t, std::string> finalized_slot(DeskState& state) {
  const auto now = state.options.clock->monotonic();
  if (state.finalized_cache &&
      std::chrono::duration_cast<std::chrono::seconds>(now - state.finalized_cache->first).count() <= 1)
    return state.finalized_cache->second;
  if (!state.profile_engine) return unexpected(std::string(kNoProfile));
  const auto one = chain::current_slot(state.profile_engine->ledger());
  if (one) {
    const auto two = chain::current_slot(state.profile_engine->second_source());
    if (two) {
      // The lower of the ledger's and the second source's slots: 500 and 498 give 498.
      const std::uint64_t slot = std::min(*one, *two);
      state.finalized_cache = std::pair{now, slot};
      state.last_finalized = slot;
      return slot;
    }
  }
  // A failure of either read leaves the cache untouched, so the next call reads again.
  return state.last_finalized.value_or(0);
}

}  // namespace tessary::desk
