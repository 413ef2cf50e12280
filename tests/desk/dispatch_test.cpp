// The dispatcher and the engine thread: names, arguments, the kind of each answer, order, and a
// stopped thread.
#include <atomic>
#include <chrono>
#include <thread>

#include "chain/job_generation.hpp"
#include "src/desk/desk_state.hpp"
#include "src/desk/engine_thread.hpp"
#include "tests/desk/desk_fixture.hpp"

namespace tessary::desk {
namespace {

using testing::call;
using testing::DeskWorld;

// Each name here differs from a command only by case, surrounding spaces, a prefix or a missing
// letter, or is empty, so a name must match exactly. The desk starts from an unusable
// configuration, which shows that the unknown-name answer comes before any body runs.
TEST(Dispatch, NamesOutsideTheSeventeenAreUnknown) {
  DeskWorld world;
  auto started = world.start(std::string("bad config"));
  for (const std::string name : {"Send", " send", "send ", "plugin:event|listen", "core:app|version", "", "progres"}) {
    bool answered = false;
    // The callback sets a local flag that is read as soon as dispatch returns, so an unknown name
    // must be answered on the calling thread before dispatch returns, not queued for the engine
    // thread.
    dispatch(started->desk, name, "{}", [&](CommandAnswer a) {
      answered = true;
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, "unknown command: " + name);
    });
    EXPECT_TRUE(answered) << "answered before dispatch returned: " << name;
    EXPECT_FALSE(is_command(name));
  }
  // These are all the names is_command accepts; there are seventeen, as the test's name says.
  for (const std::string name : {"session", "create_profile", "start_over", "publish", "conversations", "messages",
                                 "start", "accept", "decline", "dismiss_unsent", "send", "sync", "status", "identity",
                                 "fund", "register", "progress"})
    EXPECT_TRUE(is_command(name)) << name;
}

TEST(Dispatch, ArgumentsMustBePresentStrings) {
  DeskWorld world;
  auto started = world.start(std::string("bad config"));
  // The cases show the order of the checks. id is checked before text, and the first key that is
  // missing, null or not a string is the one named. Text that is not a JSON object, such as "not
  // json" or an array, fails on the first key, id.
  struct Case {
    std::string name;
    std::string args;
    std::string key;  // the key named in the rejection; empty: the call reaches the body
  };
  const std::vector<Case> cases = {
      {"send", R"({"id":"ab"})", "text"},
      {"send", R"({})", "id"},
      {"send", R"({"text":"hi"})", "id"},
      {"send", R"({"id":"ab","text":null})", "text"},
      {"send", R"({"id":"ab","text":5})", "text"},
      {"send", R"({"id":7,"text":"hi"})", "id"},
      {"send", R"(not json)", "id"},
      {"send", R"(["ab","hi"])", "id"},
      {"messages", R"({"id":null})", "id"},
      {"start", R"({"address":1})", "address"},
      {"identity", R"({})", "address"},
      // Extra keys, `desk` among them, change nothing; the body then answers for the bad config.
      {"send", R"({"id":"ab","text":"hi","desk":{},"other":1})", ""},
      {"identity", R"({"address":"","desk":null})", ""},
      // A command without arguments never looks at the object.
      {"status", R"(garbage)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // With a bad configuration, every call that gets past the argument check still fails. So only
    // the answer's text tells an argument rejection apart from the body's own error.
    const auto a = call(started->desk, c.name, c.args);
    EXPECT_FALSE(a.ok);
    if (!c.key.empty()) EXPECT_EQ(a.text, "the command " + c.name + " needs the text argument " + c.key);
    else EXPECT_EQ(a.text.find("needs the text argument"), std::string::npos) << a.text;
  }
}

TEST(Dispatch, AnswersCarryTheirJsonKind) {
  DeskWorld world;
  auto started = world.start(std::string("the ledger file: needs a directory"));
  // session succeeds even though the configuration could not be read. It reports the error under
  // configError and leaves the other fields null or empty. The whole text is compared, so the key
  // order is fixed.
  const auto session = call(started->desk, "session");
  ASSERT_TRUE(session.ok);
  EXPECT_EQ(session.text,
            R"({"profileName":"","ledger":"file","network":"file","me":null,"keys":"file","wallet":null,)"
            R"("walletError":null,"openError":null,"openProblem":null,)"
            R"("configError":"the ledger file: needs a directory"})");
  // With no progress word set, progress answers with the JSON text null.
  const auto progress = call(started->desk, "progress");
  EXPECT_EQ(progress, (CommandAnswer{true, "null"}));
  // Every body that needs the configuration answers with its error text.
  for (const std::string name : {"create_profile", "fund"})
    EXPECT_EQ(call(started->desk, name), (CommandAnswer{false, "the ledger file: needs a directory"})) << name;
  // Without an open profile, conversations answers the no-profile text instead of the
  // configuration error that create_profile and fund return.
  EXPECT_EQ(call(started->desk, "conversations"), (CommandAnswer{false, "no profile is open"}));
}

TEST(EngineThread, JobsRunInOrderOneAtATimeWhileProgressAnswers) {
  DeskWorld world;
  auto started = world.start(std::string("bad config"));
  const Desk& desk = started->desk;

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::vector<int> order;
  std::vector<std::uint64_t> generations;
  std::promise<void> all_done;
  std::atomic<int> answered = 0;
  constexpr int kJobs = 20;

  // Each job records an overlap if another job is already running. Job 0 sets the progress word
  // and then blocks on the condition variable, so every job queued behind it waits for the
  // release. order and generations are written only by the running job and are read only after
  // all_done.
  auto job = [&](int n) {
    return [&, n](DeskState& state) {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (n == 0) {
        state.progress->set("funds");
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
      }
      order.push_back(n);
      generations.push_back(chain::job_generation());
      running.fetch_sub(1);
      return CommandAnswer{true, std::to_string(n)};
    };
  };
  // All twenty jobs are queued before any is released. The answer callback counts the answers and
  // fulfils all_done on the twentieth.
  for (int n = 0; n < kJobs; ++n)
    call_engine(desk, job(n), [&](CommandAnswer) {
      if (++answered == kJobs) all_done.set_value();
    });
  // The first job holds the thread; progress answers at once all the same.
  for (int tries = 0; tries < 1000 && read_progress(desk) != "funds"; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // This runs while job 0 still holds the engine thread, so the progress answer cannot be waiting
  // in the engine queue.
  EXPECT_EQ(testing::call(desk, "progress"), (CommandAnswer{true, R"("funds")"}));
  {
    // release is set under the mutex before notify_all, so the waiting job cannot check the flag
    // and miss the wake-up in between.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  all_done.get_future().wait();

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
  for (int n = 0; n < kJobs; ++n) EXPECT_EQ(order[static_cast<std::size_t>(n)], n);
  // Strictly rising values mean chain::job_generation gives each job a larger value than the job
  // before it.
  for (std::size_t i = 1; i < generations.size(); ++i) EXPECT_GT(generations[i], generations[i - 1]);
  // The word is cleared once the job that set it has answered.
  EXPECT_EQ(read_progress(desk), std::nullopt);
}

// After stop_engine_thread, every command that needs the engine answers the stopped text, whatever
// its arguments. progress still answers null because it does not go through the thread.
TEST(EngineThread, AStoppedThreadAnswersEveryCommandButProgress) {
  DeskWorld world;
  auto d = start_engine_thread(std::string("bad config"), world.options());
  ASSERT_TRUE(d.has_value());
  stop_engine_thread(*d);
  for (const std::string name : {"session", "send", "status"}) {
    const auto a = call(*d, name, R"({"id":"a","text":"b"})");
    EXPECT_EQ(a, (CommandAnswer{false, "the engine thread has stopped"})) << name;
  }
  EXPECT_EQ(call(*d, "progress"), (CommandAnswer{true, "null"}));
}

TEST(EngineThread, AnEscapingExceptionAnswersAndTheThreadGoesOn) {
  DeskWorld world;
  auto started = world.start(std::string("bad config"));
  std::promise<CommandAnswer> got;
  call_engine(
      started->desk,
      [](DeskState& state) -> CommandAnswer {
        // The word is set before the throw, so the later check shows the word is also cleared when
        // a job fails.
        state.progress->set("keys");
        throw std::runtime_error("boom");
      },
      [&](CommandAnswer a) { got.set_value(std::move(a)); });
  // The exception's message is placed after the unexpected-failure prefix and returned as a failed
  // answer.
  EXPECT_EQ(got.get_future().get(), (CommandAnswer{false, "an unexpected failure: boom"}));
  EXPECT_EQ(read_progress(started->desk), std::nullopt);
  // A later command still succeeds, so the thread keeps taking jobs after the exception.
  EXPECT_TRUE(call(started->desk, "session").ok);
}

// start_thread is replaced by one that throws std::system_error. start_engine_thread returns no
// desk and gives an error text: the starting-thread prefix followed by the system error's message.
TEST(EngineThread, AThreadTheSystemRefusesIsAStartError) {
  DeskWorld world;
  auto options = world.options();
  options.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto d = start_engine_thread(std::string("x"), options);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "starting the engine thread: operation would block");
}

}  // namespace
}  // namespace tessary::desk
