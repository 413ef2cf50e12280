#pragma once
// The parts of the bridge and the navigation rule that need no display.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessary::webview {

// The page's origin: a scheme of the app's own, served from the asset table.
inline constexpr std::string_view app_scheme = "tessary";
inline constexpr std::string_view app_origin = "tessary://localhost";
// The script message handler the bridge posts to.
inline constexpr std::string_view bridge_handler = "tessary";

// The address of an application path such as "index.html" on the app's origin.
std::string app_uri(std::string_view application_path);

// The scheme, host and port of a URI, as "scheme://host[:port]"; none for a URI without a host
// (data:, blob:, about:, a relative text). Scheme and host compare case-insensitively, so they are
// lower-cased here.
std::optional<std::string> origin_of(std::string_view uri);

// Whether a frame may navigate to the URI: only the app's origin and the given extra origins.
bool navigation_allowed(std::string_view uri, const std::vector<std::string>& extra_origins = {});

// Why the bridge refuses a command, when it does: a page that is not the app's own, or a framework
// built-in name ("plugin:...") that this shell does not offer.
std::optional<std::string> bridge_refusal(std::string_view command, std::string_view main_frame_uri);

// JSON text as JavaScriptCore writes it can carry a lone surrogate escape ("\ud800"); a JSON parser
// refuses those, so each becomes U+FFFD. Paired surrogates stay.
std::string replace_lone_surrogates(std::string_view json);

struct BridgeCall {
  std::string command;
  std::string args_json;  // compact JSON; "{}" when the page sent no arguments
};

// Reads one posted message, {"command": text, "args": value}, from its JSON text.
Result<BridgeCall, std::string> read_bridge_message(std::string_view json);

// The user script that defines window.__tessaryInvoke in the app's top frame.
std::string bridge_script();

}  // namespace tessary::webview
