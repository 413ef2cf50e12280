/*
 * Fixes the program's build-time shell configuration: a single main window entry plus identity,
 * security and package data. build_shell_context pairs it with the page's asset table and the
 * embedded icons.
 */
#include "webview/shell_config.hpp"

#include "webview/embedded_icons.hpp"

namespace tessary::webview {

ShellConfig shell_config() {
  const WindowEntry main_window{
      .label = "main",
      .url = "index.html",
      .create = false,
      .title = "Tessary",
      .width = 1440,
      .height = 900,
      .min_width = 760,
      .min_height = 560,
      .max_width = std::nullopt,
      .max_height = std::nullopt,
      .x = std::nullopt,
      .y = std::nullopt,
      .center = true,
      // The page's own ground colour, so nothing flashes before the first paint.
      .background = {4, 6, 15, 255},
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .decorations = true,
      .visible = true,
      .focus = true,
      .fullscreen = false,
      .maximized = false,
      .always_on_top = false,
      .skip_taskbar = false,
      .drag_drop_enabled = true,
      .zoom_hotkeys_enabled = false,
      .javascript_disabled = false,
      .incognito = false,
  };
  // identity.version and package.version describe the same release in two forms; the window layer
  // reports the package form's three numbers to an automation session. The policy is the same
  // constant that every served page's header starts from.
  return ShellConfig{
      .file_name = "shell_config.cpp",
      .identity = {.product_name = "Tessary",
                   .version = "0.1.0-preview.3",
                   .identifier = "app.tessary.desktop"},
      .windows = {main_window},
      .security = {.content_security_policy = web::content_security_policy, .freeze_prototype = false},
      .package = {.name = "Tessary",
                  .version = {0, 1, 0, "preview.3"},
                  .authors = "",
                  .description = "The desktop shell of Tessary: it carries the page's commands over to the "
                                 "engine and holds no protocol logic itself.",
                  .package_name = "corvane-desktop"},
  };
}

// Each call builds a fresh configuration. The context keeps only a pointer to the asset table,
// which the caller must keep alive for as long as the context is used.
ShellContext build_shell_context(const web::AssetTable& assets) {
  return ShellContext{.config = shell_config(), .assets = &assets, .icons = embedded_icons()};
}

}  // namespace tessary::webview
