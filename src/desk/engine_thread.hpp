#pragma once
// The engine-job queue: many senders, one receiver, jobs taken in the order sent.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "src/desk/desk.hpp"

namespace tessary::desk {

struct DeskState;

inline constexpr std::string_view kEngineStopped = "the engine thread has stopped";

// One command's work for the engine thread and its reply; answered exactly once, run or not.
class Job {
 public:
  using Work = std::function<CommandAnswer(DeskState&)>;
  Job(Work work, Reply reply);
  Job(Job&& o) noexcept : work_(std::move(o.work_)), reply_(std::move(o.reply_)) { o.reply_ = nullptr; }
  Job& operator=(Job&&) noexcept = delete;
  ~Job();

  // Runs the work; an exception answers "an unexpected failure: {}" and reopens the profile.
  void run(DeskState& state);

 private:
  void answer(CommandAnswer a);
  Work work_;
  Reply reply_;
};

// Drops the engine and opens the profile again from its saved state.
void recover_after_exception(DeskState& state);

class QueueCore {
 public:
  bool push(Job job);
  // The next job, or none once stopped or once every sender is gone and nothing is left.
  std::optional<Job> pop();
  void drop_sender();
  // The receiver is gone: refuse new jobs and drop the queued ones.
  void finish();
  void mark_done();
  void stop_and_wait();

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  std::size_t senders = 1;
  bool stopping = false;
  bool receiver_gone = false;
  bool done = false;
};

// The sending side; the queue learns that every sender is gone when the last Desk copy drops it.
class JobQueue {
 public:
  JobQueue() = default;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  ~JobQueue();
  std::shared_ptr<QueueCore> core;
};

// Sends the work to the engine thread; when the thread is gone the reply says so at once.
void call_engine(const Desk& desk, Job::Work work, Reply reply);

}  // namespace tessary::desk
