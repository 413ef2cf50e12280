// The program as `tessary` starts it, with a tap on the bridge for the window benchmarks. It writes
// to the descriptor in $TESSARY_BENCH_FD and ends:
//   first      one byte when the page's first command arrives;
//   roundtrip  the JSON of the page's timings of 1000 `progress` and 1000 `status` calls.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/shell/setup.hpp"
#include "web/asset_table.hpp"
#include "webview/window.hpp"

using namespace tessary;

namespace {

// Set from $TESSARY_BENCH_FD before any command can arrive.
int out_fd = -1;
bool roundtrip = false;
webview::Window* window = nullptr;

// Ends the process at once with _exit, skipping destructors and atexit handlers; exit status 2
// when the write fails.
[[noreturn]] void finish(const std::string& text) {
  if (write(out_fd, text.data(), text.size()) < 0) _exit(2);
  _exit(0);
}

// Runs 1000 awaited calls of each command, ignoring rejections, and answers milliseconds per call:
// performance.now's total divided by 1000.
constexpr const char* timing_script = R"js(
  const each = async (command) => {
    const start = performance.now();
    for (let i = 0; i < 1000; i++) {
      try { await window.__tessaryInvoke(command, {}); } catch (e) {}
    }
    return (performance.now() - start) / 1000;
  };
  return { progress: await each('progress'), status: await each('status') };
)js";

// In first mode it writes one byte and ends. In roundtrip mode the script is queued on the main
// loop, so it starts outside the bridge call now being dispatched.
void on_first_command() {
  if (!roundtrip) finish("1");
  g_idle_add(
      [](gpointer) -> gboolean {
        window->run_script(timing_script, [](Result<std::string, std::string> result) {
          // On failure the JSON carries only an error key, and the benchmark, finding no progress
          // key, reports it as missing timings.
          finish(result ? *result : "{\"error\":\"" + result.error() + "\"}");
        });
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* fd = std::getenv("TESSARY_BENCH_FD");
  if (!fd) return 2;
  out_fd = std::atoi(fd);
  roundtrip = argc > 1 && std::string(argv[1]) == "roundtrip";
  static const auto context = webview::build_shell_context(web::page_assets());
  if (auto started = webview::start_toolkit(); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  static std::unique_ptr<webview::Window> owned;
  std::vector<std::string> args{"tessary"};
  auto shell = shell::setup_shell(
      args, context, desk::DeskOptions{},
      [](const webview::WindowEntry& entry, const std::filesystem::path& data, webview::Dispatch dispatch) {
        // seen is per-lambda state, made writable by mutable, so only the first command triggers
        // the tap.
        auto tapped = [dispatch = std::move(dispatch), seen = false](std::string command, std::string args_json,
                                                                     webview::Reply reply) mutable {
          if (!seen) {
            seen = true;
            on_first_command();
          }
          // Every command, the first included, still reaches the shell's own dispatch.
          dispatch(std::move(command), std::move(args_json), std::move(reply));
        };
        webview::WindowOptions options;
        options.data_folder = data;
        auto built = webview::build_window(context, entry, std::move(options), std::move(tapped));
        // A raw pointer for the timing script; the window itself stays owned by the returned
        // value.
        if (built) window = built->get();
        return built;
      });
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  // Normally never returns: finish ends the process from inside the loop.
  webview::run_main_loop();
  _exit(0);
}
