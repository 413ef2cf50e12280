/*
 * Brings up the running shell in a fixed order: application folder, launch configuration, web data
 * folder, engine thread, and finally the first window, whose commands are routed to the desk. A
 * launch-configuration failure does not stop setup. It travels to the engine thread as the error
 * side of ConfigOrError, and the web data folder falls back to "default".
 */
#include "src/shell/setup.hpp"

#include <fmt/format.h>

#include "platform/secret_service.hpp"

namespace tessary::shell {

webview::Dispatch desk_dispatch(desk::Desk desk) {
  // The desk lives inside the callable. Each reply is moved into the answer callback, so it can
  // run whenever the desk answers, carrying the ok flag and text over into a webview::Answer.
  return [desk = std::move(desk)](std::string command, std::string args_json, webview::Reply reply) {
    desk::dispatch(desk, command, args_json, [reply = std::move(reply)](desk::CommandAnswer answer) {
      reply(webview::Answer{answer.ok, std::move(answer.text)});
    });
  };
}

Result<Shell, std::string> setup_shell(const std::vector<std::string>& args, const webview::ShellContext& context,
                                       desk::DeskOptions options, const BuildWindow& build_window) {
  // options.env, when set, replaces the process environment for the folder and configuration
  // lookups.
  const desk::Env& env = options.env ? *options.env : desk::process_env();
  auto app_folder = desk::application_folder(context.config.identity.identifier, env);
  if (!app_folder) return unexpected(app_folder.error());
  auto config = desk::read_launch_config(args, *app_folder, env);
  const auto data_folder = *app_folder / "webview" / (config ? desk::webview_folder_name(*config) : "default");
  // The engine thread reaches the keyring while this thread builds the window.
  platform::prepare_keyring_types();
  auto started = desk::start_engine_thread(
      config ? desk::ConfigOrError(std::move(*config)) : desk::ConfigOrError(config.error()), std::move(options));
  if (!started) return unexpected(started.error());
  Shell shell{*started, nullptr};
  if (context.config.windows.empty()) return unexpected(fmt::format("{} names no window", context.config.file_name));
  // shell.desk is passed by value, so the dispatcher keeps its own Desk beside the one returned in
  // Shell.
  auto window = build_window(context.config.windows.front(), data_folder, desk_dispatch(shell.desk));
  if (!window) return unexpected(window.error());
  shell.window = std::move(*window);
  return shell;
}

}  // namespace tessary::shell
