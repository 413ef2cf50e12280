// The window under Xvfb: cold start to the page's first command, and bridge round trips. Each run
// starts the program afresh on a new profile folder and file ledger. The machine's load average is
// reported with each figure, since WebKit's start-up time follows it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <expected>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/runs.hpp"

extern char** environ;

namespace {

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Answers the child's id, or -1 when it could not be started. Its standard error goes to `errors`.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> extra_env, const std::string& errors = "/dev/null") {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env, argv;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// One Xvfb display for the whole run.
class Display {
 public:
  Display() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                 {});
    close(fds[1]);
    // Xvfb writes the number and its newline in two writes, so one read may end before the newline.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (c == '\n' && !number.empty()) name_ = ":" + number;
  }
  ~Display() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

Display& display() {
  static Display d;
  return d;
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The last line the program wrote to standard error, to say why it stopped short.
std::string last_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last.empty() ? "it wrote nothing to standard error" : last;
}

// Starts the program on a fresh profile and file ledger; answers what it wrote and the seconds from
// exec until its first byte, or why it wrote nothing.
std::expected<std::pair<std::string, double>, std::string> run_app(const char* mode) {
  ScratchFolder dir;
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected("no pipe");
  const auto errors = dir.path() / "stderr";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn({TESSARY_BENCH_APP, mode},
                          {"DISPLAY=" + display().name(), "TESSARY_BENCH_FD=" + std::to_string(fds[1]),
                           "XDG_DATA_HOME=" + dir.path().string(),
                           "CORVANE_LEDGER=file:" + (dir.path() / "ledger").string()},
                          errors.string());
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::unexpected("the program could not be started");
  }
  std::string out;
  char buffer[4096];
  std::optional<double> first;
  for (;;) {
    const auto got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    if (!first) first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!first) {
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    return std::unexpected("it ended (" + how + "): " + last_line(errors));
  }
  return std::pair{out, *first};
}

void BM_ColdStartToFirstCommand(benchmark::State& state) {
  if (display().name().empty()) return state.SkipWithError("no Xvfb");
  for (auto _ : state) {
    const auto run = run_app("first");
    if (!run) return state.SkipWithError(("the program did not reach its first command: " + run.error()).c_str());
    state.SetIterationTime(run->second);
  }
  state.counters["load"] = load_average();
}
BENCHMARK(BM_ColdStartToFirstCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(tessary::bench::repetitions(10));

// The page's own timing of 1000 calls of each command, in milliseconds per call.
void BM_RoundTrip(benchmark::State& state) {
  if (display().name().empty()) return state.SkipWithError("no Xvfb");
  double progress = 0, status = 0;
  for (auto _ : state) {
    const auto run = run_app("roundtrip");
    if (!run) return state.SkipWithError(("the program did not answer: " + run.error()).c_str());
    const auto timings = nlohmann::json::parse(run->first, nullptr, false);
    if (!timings.is_object() || !timings.contains("progress"))
      return state.SkipWithError(("no timings: " + run->first).c_str());
    progress = timings["progress"].get<double>();
    status = timings["status"].get<double>();
    state.SetIterationTime((progress + status) / 1000.0);
  }
  state.counters["progress_ms"] = progress;
  state.counters["status_ms"] = status;
  state.counters["load"] = load_average();
}
BENCHMARK(BM_RoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(tessary::bench::repetitions(3));

}  // namespace
