// Start-up without a display: the setup step's failures, and the program's exit when GTK cannot start.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "src/shell/setup.hpp"
#include "tools/temp_dir.hpp"
#include "web/asset_table.hpp"

// Read by run_without_display to copy the test's own variables into the spawned program.
extern char** environ;

namespace tessary::shell {
namespace {

using test_support::TempDir;

// Each flag takes away one thing setup needs; expected is the exact error text setup_shell must
// return for it.
struct SetupCase {
  const char* name;
  bool without_window;
  bool refuse_thread;
  bool without_home;
  std::string expected;
};

TEST(Setup, StopsWithItsReasonBeforeAnyWindowIsBuilt) {
  const SetupCase cases[] = {
      {"no window entry", true, false, false, "shell_config.cpp names no window"},
      {"no engine thread", false, true, false, "starting the engine thread: operation would block"},
  };
  // The window factory counts its calls and always fails, so windows_built staying 0 shows that
  // setup stopped before it tried to build a window.
  for (const auto& c : cases) {
    TempDir dir;
    auto context = webview::build_shell_context(web::page_assets());
    if (c.without_window) context.config.windows.clear();
    desk::DeskOptions options;
    // The desk reads its environment from this map rather than the process, with the data home and
    // a file ledger both inside the temporary folder.
    options.env = std::make_shared<desk::MapEnv>(desk::MapEnv::Vars{
        {"XDG_DATA_HOME", dir.path().string()},
        {"CORVANE_LEDGER", "file:" + (dir.path() / "ledger").string()}});
    if (c.refuse_thread)
      options.start_thread = [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); };
    int windows_built = 0;
    auto built = setup_shell({"tessary"}, context, std::move(options),
                             [&](const webview::WindowEntry&, const std::filesystem::path&, webview::Dispatch)
                                 -> Result<std::unique_ptr<webview::Window>, std::string> {
                               ++windows_built;
                               return unexpected(std::string("no display here"));
                             });
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), c.expected) << c.name;
    EXPECT_EQ(windows_built, 0) << c.name;
  }
}

TEST(Setup, TheWindowGetsTheProfilesWebDataFolderAndTheDesk) {
  TempDir dir;
  const auto context = webview::build_shell_context(web::page_assets());
  struct Case {
    std::vector<std::string> args;
    std::string folder;
  };
  // The second case gives a --ledger value that setup does not understand, yet setup still
  // succeeds and uses the folder named default.
  const Case cases[] = {
      {{"tessary", "--profile", "/data/alice"}, "alice-e845a04dbaaa74a5"},
      {{"tessary", "--ledger", "nonsense"}, "default"},
  };
  for (const auto& c : cases) {
    desk::DeskOptions options;
    options.env = std::make_shared<desk::MapEnv>(desk::MapEnv::Vars{
        {"XDG_DATA_HOME", dir.path().string()},
        {"CORVANE_LEDGER", "file:" + (dir.path() / "ledger").string()}});
    std::filesystem::path folder;
    webview::Dispatch dispatch;
    auto built = setup_shell(c.args, context, std::move(options),
                             [&](const webview::WindowEntry& entry, const std::filesystem::path& data,
                                 webview::Dispatch d) -> Result<std::unique_ptr<webview::Window>, std::string> {
                               EXPECT_EQ(entry.label, "main");
                               folder = data;
                               dispatch = std::move(d);
                               // An empty window pointer counts as success, so setup completes
                               // without a display and the captured dispatch can then be called.
                               return std::unique_ptr<webview::Window>();
                             });
    ASSERT_TRUE(built) << built.error();
    // The web data folder is the data home, then the application identifier folder, then webview,
    // then the profile's folder name.
    EXPECT_EQ(folder, dir.path() / "app.tessary.desktop" / "webview" / c.folder);
    // `progress` answers before dispatch returns; an unknown name is the desk's to word.
    std::vector<webview::Answer> answers;
    dispatch("progress", "{}", [&](webview::Answer a) { answers.push_back(std::move(a)); });
    dispatch("plugin-less", "{}", [&](webview::Answer a) { answers.push_back(std::move(a)); });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[0].text, "null");
    EXPECT_FALSE(answers[1].ok);
    // The desk's error text for an unknown command contains the command's name.
    EXPECT_NE(answers[1].text.find("plugin-less"), std::string::npos);
    // Stops the engine thread that setup started before the next case builds another desk over the
    // same folder.
    desk::stop_engine_thread(built->desk);
  }
}

// status stays -1 when the spawn fails or the program does not exit normally.
struct Run {
  int status = -1;
  std::string err;
};

// Runs a program with no display and a chosen XDG_DATA_HOME, and sends its stderr to a file in
// that folder.
Run run_without_display(std::string program, const std::filesystem::path& data_home) {
  std::vector<std::string> env_text{"XDG_DATA_HOME=" + data_home.string()};
  for (char** e = environ; *e; ++e) {
    const std::string_view var = *e;
    // The display variables and any CORVANE_ variable are dropped, so the child inherits neither a
    // display nor a ledger choice; XDG_DATA_HOME is dropped because the first entry already sets
    // it.
    if (!var.starts_with("DISPLAY=") && !var.starts_with("WAYLAND_DISPLAY=") && !var.starts_with("XDG_DATA_HOME=") &&
        !var.starts_with("CORVANE_"))
      env_text.emplace_back(var);
  }
  std::vector<char*> env;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  const auto err = (data_home / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 2 is opened, truncated, onto the stderr file before the program starts.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  Run run;
  // On a spawn failure run keeps status -1, so the caller's expectation of exit status 1 fails.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Only a normal exit sets the status; a death by signal leaves -1.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  std::ifstream in(err);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

TEST(Entry, WithoutADisplayTheProgramExitsOneWithError) {
  TempDir dir;
  const auto run = run_without_display(TESSARY_PROGRAM, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
}

// The launcher that ./scripts/run and the desktop entry use: with no ledger named it makes the file
// ledger in the same application folder the program uses.
TEST(Entry, TheLauncherNamesAFileLedgerInTheApplicationFolder) {
  TempDir dir;
  const auto run = run_without_display(TESSARY_LAUNCHER, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  const auto context = webview::build_shell_context(web::page_assets());
  // Though the launcher stops with an error for lack of a display, the ledger folder already
  // exists under the application identifier folder in the data home.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / context.config.identity.identifier / "ledger"));
}

}  // namespace
}  // namespace tessary::shell
