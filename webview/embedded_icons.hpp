#pragma once
#include <span>

#include "webview/shell_config.hpp"

namespace tessary::webview {

// The window icons built into the program (generated from webview/icons/*.png).
std::span<const IconFile> embedded_icons();

}  // namespace tessary::webview
