#pragma once
// Everything the window layer must know before it can open a window, fixed at build time. What varies
// per launch (profile folder, ledger) is the launch configuration, not this.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "web/asset_table.hpp"

namespace tessary::webview {

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

// Sizes are logical pixels.
struct WindowEntry {
  std::string_view label;
  std::string_view url;  // an application path on the app's own origin
  bool create;           // false: the shell builds it with the profile's web data folder
  std::string_view title;
  int width, height;
  int min_width, min_height;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;
  bool center;
  Rgba background;
  bool resizable, maximizable, minimizable, closable;
  bool decorations;
  bool visible, focus;
  bool fullscreen, maximized;
  bool always_on_top, skip_taskbar;
  bool drag_drop_enabled;
  bool zoom_hotkeys_enabled;
  bool javascript_disabled;
  bool incognito;
};

struct Identity {
  std::string_view product_name;
  std::string_view version;
  // Names the application's folder in the user's data folder.
  std::string_view identifier;
};

struct SemanticVersion {
  std::uint32_t major, minor, patch;
  std::string_view pre_release;
};

struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct Security {
  std::string_view content_security_policy;
  bool freeze_prototype;
};

struct IconFile {
  std::string_view name;
  std::span<const unsigned char> png;
};

struct ShellConfig {
  // What a failed setup names when the configuration lists no window.
  std::string_view file_name;
  Identity identity;
  std::vector<WindowEntry> windows;
  Security security;
  PackageInfo package;
};

struct ShellContext {
  ShellConfig config;
  const web::AssetTable* assets;
  // Square PNGs compiled into the program; empty when none were embedded.
  std::span<const IconFile> icons;
};

// The application's one configuration.
ShellConfig shell_config();

ShellContext build_shell_context(const web::AssetTable& assets);

}  // namespace tessary::webview
