/*
 * Tests the bridge's checks that need no window. They cover which navigation targets are allowed
 * and which commands a page is refused. They also cover how lone UTF-16 surrogate escapes in JSON
 * text are replaced, and how a message splits into a command name and argument JSON.
 */
#include "webview/bridge.hpp"

#include <gtest/gtest.h>

namespace tessary::webview {
namespace {

TEST(Navigation, OnlyTheAppsOriginAndNamedOnesAreAllowed) {
  const std::vector<std::string> extra{"http://127.0.0.1:8080"};
  struct Case {
    std::string_view uri;
    bool allowed;
  };
  // The app origin matches in any letter case, with no port; query, fragment and user information
  // are ignored. A longer host, a port, a single slash or another scheme is refused, and an extra
  // origin must match scheme, host and port exactly.
  const Case cases[] = {
      {"tessary://localhost/index.html", true},
      {"tessary://localhost", true},
      {"TESSARY://LOCALHOST/assets/x.css", true},
      {"tessary://localhost?x#y", true},
      {"tessary://localhost:1/index.html", false},
      {"tessary://localhost.evil/", false},
      {"tessary://evil@localhost/", true},  // user information is not part of the origin
      {"tessary://localhost@evil/", false},
      {"tessary:/localhost/index.html", false},
      {"http://127.0.0.1:8080/page", true},
      {"http://127.0.0.1:8081/page", false},
      {"https://127.0.0.1:8080/page", false},
      {"data:text/html,<p>x</p>", false},
      {"blob:tessary://localhost/6a1f", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.uri, extra), c.allowed) << c.uri;
}

TEST(Bridge, RefusesForeignPagesAndBuiltInNames) {
  struct Case {
    std::string_view command, page;
    std::optional<std::string> refusal;
  };
  // One refusal text covers both causes: a page outside the app origin, or a name such as
  // plugin:window|close. A core: name passes through.
  const Case cases[] = {
      {"session", "tessary://localhost/index.html", std::nullopt},
      {"core:window|close", "tessary://localhost/", std::nullopt},  // the desk answers unknown names
      {"plugin:window|close", "tessary://localhost/", "Command plugin:window|close not allowed by ACL"},
      {"create_profile", "http://127.0.0.1:8080/", "Command create_profile not allowed by ACL"},
      {"session", "tessary://localhost.evil/", "Command session not allowed by ACL"},
      {"session", "", "Command session not allowed by ACL"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_refusal(c.command, c.page), c.refusal) << c.command << " " << c.page;
}

TEST(Bridge, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {R"("a\ud800b")", R"("a\ufffdb")"},
      {R"("\uDC00")", R"("\ufffd")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},  // a pair stays
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
      {R"("\ud800)", R"("\ufffd)"},                // cut short: still replaced
      {R"("\\ud800")", R"("\\ud800")"},             // an escaped backslash, not an escape
      {R"("\u00e9\n\"")", R"("\u00e9\n\"")"},
      {R"("\ud8")", R"("\ud8")"},                   // not four digits: left for the parser to refuse
      {R"("é")", R"("é")"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_lone_surrogates(c.in), c.out) << c.in;
}

TEST(Bridge, ReadsTheCommandAndItsArgumentsAsJson) {
  auto call = read_bridge_message(R"({"command":"send","args":{"id":"a\ud800","text":"é"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "send");
  // The arguments come back re-serialized: the lone surrogate becomes U+FFFD in UTF-8 and é stays
  // raw UTF-8.
  EXPECT_EQ(call->args_json, "{\"id\":\"a\xEF\xBF\xBD\",\"text\":\"\xC3\xA9\"}");

  call = read_bridge_message(R"({"command":"session\udc00"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "session\xEF\xBF\xBD");  // never read as "session"
  // A message with no args reads as an empty object.
  EXPECT_EQ(call->args_json, "{}");

  // Empty text, a non-object, a missing or non-string command, unclosed JSON and a bare string all
  // give the same error.
  for (std::string_view bad : {"", "[]", "{\"args\":{}}", "{\"command\":1}", "{\"command\":\"x\"", "\"session\""})
    EXPECT_EQ(read_bridge_message(bad).error(), "the bridge takes a command name and an argument object") << bad;
}

}  // namespace
}  // namespace tessary::webview
