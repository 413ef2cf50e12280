// Tessary: one window over the embedded page, its commands answered by the desk.
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/desk/launch_config.hpp"
#include "src/shell/setup.hpp"
#include "web/asset_table.hpp"
#include "webview/shell_config.hpp"
#include "webview/window.hpp"

using namespace tessary;

namespace {

constexpr std::size_t context_stack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<webview::ShellContext> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = webview::build_shell_context(web::page_assets());
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// The engine thread is detached and may be mid-job: static destructors must not race it, so the
// process ends without them. Every profile file is replaced atomically, so nothing is half written.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  _exit(status);
}

struct Startup {
  std::vector<std::string> args;
  const webview::ShellContext* context = nullptr;
  bool automation = false;
  std::optional<shell::Shell> shell;
};

gboolean run_setup(gpointer data) {
  auto* startup = static_cast<Startup*>(data);
  auto build = [startup](const webview::WindowEntry& entry, const std::filesystem::path& data_folder,
                         webview::Dispatch dispatch) {
    webview::WindowOptions options;
    options.data_folder = data_folder;
    options.automation = startup->automation;
    return webview::build_window(*startup->context, entry, std::move(options), std::move(dispatch));
  };
  auto shell = shell::setup_shell(startup->args, *startup->context, desk::DeskOptions{}, build);
  if (!shell) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", shell.error().c_str());
    leave(1);
  }
  startup->shell = std::move(*shell);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // The context is built on a thread with a large stack, as its generated tables may need one.
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_stack);
  pthread_t thread;
  if (const int failed = pthread_create(&thread, &attributes, build_context, &job); failed != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(failed));
    leave(101);
  }
  pthread_attr_destroy(&attributes);
  pthread_setname_np(thread, "shell-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated shell context panicked during creation\n");
    leave(101);
  }

  if (auto started = webview::start_toolkit(); !started) {
    std::fprintf(stderr, "error: %s\n", started.error().c_str());
    leave(1);
  }

  Startup startup;
  startup.context = &*job.context;
  for (int i = 0; i < argc; ++i) startup.args.emplace_back(argv[i]);
  startup.automation = desk::asks_for_automation(startup.args);
  // Setup runs once the loop is turning, before any window exists.
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, &startup, nullptr);
  webview::run_main_loop();
  leave(0);
}
