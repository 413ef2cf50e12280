// The window layer with the real page and a small command table in place of the desk, for the
// WebDriver tests. Every command that reaches the table is noted in $TESSARY_DISPATCH_LOG.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "web/asset_table.hpp"
#include "webview/shell_config.hpp"
#include "webview/window.hpp"

using namespace tessary;

namespace {

// Appends one line per command, reopening the file each time; with the variable unset nothing is
// written.
void note(const std::string& command) {
  if (const char* log = std::getenv("TESSARY_DISPATCH_LOG")) std::ofstream(log, std::ios::app) << command << '\n';
}

// echo, progress and fail answer on the calling thread, later and list answer from a detached
// thread, and drop never answers. Any other name gets a failure naming the command.
void dispatch(std::string command, std::string args, webview::Reply reply) {
  note(command);
  if (command == "echo" || command == "progress") return reply({true, args});
  if (command == "later") {
    std::thread([args, reply] { reply({true, args}); }).detach();
    return;
  }
  // A conversation list of `count` entries, about 500 bytes each, answered from another thread as the
  // desk answers.
  if (command == "list") {
    const auto parsed = nlohmann::json::parse(args, nullptr, false);
    // Parsing with exceptions off yields a discarded value on bad JSON, so text that is not an
    // object, or that lacks an integer count, gives an empty list.
    const int count = parsed.is_object() && parsed.contains("count") && parsed["count"].is_number_integer()
                          ? parsed["count"].get<int>()
                          : 0;
    std::thread([count, reply] {
      auto list = nlohmann::json::array();
      // Entry i draws its letters from i % 26, so entries 26 apart share the same id and peer.
      for (int i = 0; i < count; ++i)
        list.push_back({{"id", std::string(64, static_cast<char>('a' + i % 26))},
                        {"peer", std::string(44, static_cast<char>('A' + i % 26))},
                        {"state", "active"},
                        {"epoch", i},
                        {"messages", i * 7},
                        {"last", {{"text", "message " + std::to_string(i) + " " + std::string(200, 'x')},
                                  {"sender", std::string(44, 'S')},
                                  {"slot", 1000 + i},
                                  {"verified", true}}}});
      reply({true, list.dump()});
    }).detach();
    return;
  }
  if (command == "fail") {
    const auto parsed = nlohmann::json::parse(args, nullptr, false);
    // A missing or non-string text fails with "no text".
    const auto text = parsed.is_object() && parsed.contains("text") && parsed["text"].is_string()
                          ? parsed["text"].get<std::string>()
                          : std::string("no text");
    return reply({false, text});
  }
  if (command == "drop") return;
  reply({false, "unknown command " + command});
}

}  // namespace

int main(int argc, char** argv) {
  webview::WindowOptions options;
  options.data_folder = "/tmp/tessary-webview-test";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Unknown arguments, and --data or --allow-origin without a following value, are skipped.
    if (arg == "--automation") options.automation = true;
    else if (arg == "--data" && i + 1 < argc) options.data_folder = argv[++i];
    else if (arg == "--allow-origin" && i + 1 < argc) options.extra_origins.emplace_back(argv[++i]);
  }
  if (auto started = webview::start_toolkit(); !started) {
    std::fprintf(stderr, "error: %s\n", started.error().c_str());
    return 1;
  }
  // Static, so the context lives until the process ends, past the window built from it.
  static const auto context = webview::build_shell_context(web::page_assets());
  auto window = webview::build_window(context, context.config.windows.front(), options, dispatch);
  if (!window) {
    std::fprintf(stderr, "error: %s\n", window.error().c_str());
    return 1;
  }
  webview::run_main_loop();
  std::fflush(nullptr);
  // _Exit skips static destructors and atexit handlers, so the fflush above is what writes out any
  // buffered output.
  std::_Exit(0);
}
