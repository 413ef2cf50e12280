#pragma once
// The desktop window over GTK 3 and WebKitGTK: the app's scheme, the bridge, the navigation rule.
// Everything here runs on the main thread, except a command's reply, which may come from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webview/shell_config.hpp"

namespace tessary::webview {

struct Answer {
  bool ok;
  std::string text;  // the answer's JSON when ok, else the rejection text
};

// Called once per command, from any thread.
using Reply = std::function<void(Answer)>;
// Hands one command from the page on, on the main thread; it may reply before it returns.
using Dispatch = std::function<void(std::string command, std::string args_json, Reply reply)>;

struct WindowOptions {
  std::filesystem::path data_folder;  // the web view's data and cache
  bool automation = false;            // let WebKitWebDriver drive this window
  // Origins besides the app's that frames may navigate to; a test shows a foreign page this way.
  std::vector<std::string> extra_origins;
};

// Starts GTK on the process's display; the error text says why it cannot.
Status<std::string> start_toolkit();

class Window {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs an async function body in the page; `done` gets the JSON of its value, or the error text.
  void run_script(std::string_view body, std::function<void(Result<std::string, std::string>)> done);

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds and shows the window of one entry; the page starts loading before it is shown.
Result<std::unique_ptr<Window>, std::string> build_window(const ShellContext& context, const WindowEntry& entry,
                                                          WindowOptions options, Dispatch dispatch);

// Runs until the last window has closed.
void run_main_loop();

}  // namespace tessary::webview
