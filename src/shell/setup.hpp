#pragma once
// The one-time setup before any window exists: launch configuration, web data folder, engine
// thread, then the window `main`.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/desk/desk.hpp"
#include "webview/shell_config.hpp"
#include "webview/window.hpp"

namespace tessary::shell {

struct Shell {
  desk::Desk desk;
  std::unique_ptr<webview::Window> window;
};

// Builds the window of an entry over its web data folder, handing its commands to `dispatch`.
using BuildWindow = std::function<Result<std::unique_ptr<webview::Window>, std::string>(
    const webview::WindowEntry& entry, const std::filesystem::path& data_folder, webview::Dispatch dispatch)>;

// `args` are every process argument, the program path first. The error text is the cause alone.
Result<Shell, std::string> setup_shell(const std::vector<std::string>& args, const webview::ShellContext& context,
                                       desk::DeskOptions options, const BuildWindow& build_window);

// The window layer's commands go to the desk.
webview::Dispatch desk_dispatch(desk::Desk desk);

}  // namespace tessary::shell
