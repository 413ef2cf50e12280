#include "webview/bridge.hpp"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace tessary::webview {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Reads exactly four hex digits at `at`; "d83d" gives 0xD83D. It gives none when fewer than four
// characters remain or any of them is not a hex digit.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

bool is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string app_uri(std::string_view application_path) {
  while (!application_path.empty() && application_path.front() == '/') application_path.remove_prefix(1);
  return fmt::format("{}/{}", app_origin, application_path);
}

std::optional<std::string> origin_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (uri.substr(colon, 3) != "://") return std::nullopt;
  const std::string_view rest = uri.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is not part of the origin; a host hidden behind it must not pass as ours.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string origin;
  for (char c : uri.substr(0, colon)) origin += lower(c);
  origin += "://";
  for (char c : authority) origin += lower(c);
  return origin;
}

bool navigation_allowed(std::string_view uri, const std::vector<std::string>& extra_origins) {
  const auto origin = origin_of(uri);
  if (!origin) return false;
  if (*origin == app_origin) return true;
  for (const auto& extra : extra_origins)
    if (*origin == extra) return true;
  return false;
}

// The origin is taken from the main frame's current address, not from the message, and any
// "plugin:" name is refused even on the app's own page.
std::optional<std::string> bridge_refusal(std::string_view command, std::string_view main_frame_uri) {
  const auto origin = origin_of(main_frame_uri);
  if (!origin || *origin != app_origin || command.starts_with("plugin:"))
    return fmt::format("Command {} not allowed by ACL", command);
  return std::nullopt;
}

std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c != '\\' || i + 1 >= json.size()) {
      out += c;
      ++i;
      continue;
    }
    if (json[i + 1] != 'u') {
      out.append(json.substr(i, 2));  // any other escape, "\\" included, passes whole
      i += 2;
      continue;
    }
    const auto unit = hex4(json, i + 2);
    if (!unit || (!is_high(*unit) && !is_low(*unit))) {
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high(*unit) && i + 12 <= json.size() && json[i + 6] == '\\' && json[i + 7] == 'u') {
      if (const auto next = hex4(json, i + 8); next && is_low(*next)) {
        out.append(json.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

Result<BridgeCall, std::string> read_bridge_message(std::string_view json) {
  // With exceptions disabled, text that is not JSON is marked discarded instead of throwing.
  const auto message = nlohmann::json::parse(replace_lone_surrogates(json), nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return unexpected(std::string("the bridge takes a command name and an argument object"));
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string())
    return unexpected(std::string("the bridge takes a command name and an argument object"));
  BridgeCall call{command->get<std::string>(), "{}"};
  if (const auto args = message.find("args"); args != message.end())
    call.args_json = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return call;
}

// In the format text, {{ and }} are literal braces, {0} is the scheme and {1} the handler name.
// The guard defines the function only in a top-level document of the app's scheme on host
// localhost. An omitted argument is posted as {}.
std::string bridge_script() {
  // The handler is captured before any page script runs, so the page cannot swap it; the answer
  // travels as JSON text, and a rejection reaches the page as its plain text.
  return fmt::format(R"js((() => {{
  if (window !== window.top || location.protocol !== '{0}:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers['{1}'];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const invoke = (command, args) => post({{ command, args: args === undefined ? {{}} : args }}).then(
    (text) => parse(text),
    (error) => {{ throw (error && typeof error.message === 'string') ? error.message : String(error); }});
  Object.defineProperty(window, '__tessaryInvoke', {{ value: invoke, writable: false, configurable: false }});
}})();
)js",
                     app_scheme, bridge_handler);
}

}  // namespace tessary::webview
