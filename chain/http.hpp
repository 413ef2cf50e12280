#pragma once
// The HTTP layer of ledger access: one libcurl easy handle per agent, verified TLS against the
// system's trusted roots, bounded redirects and a hard cap on the reply body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_kind.hpp"
#include "base/result.hpp"

namespace tessary::chain {

// The makers' devnet service. The built-in devnet endpoints all live under this one host, a build
// setting (TESSARY_DEVNET_HOST); with no service to name, its default never resolves.
#ifndef TESSARY_DEVNET_HOST
#define TESSARY_DEVNET_HOST "devnet.tessary.invalid"
#endif
inline constexpr std::string_view kDevnetServiceHost = TESSARY_DEVNET_HOST;
// "https://" + the devnet host + path.
std::string devnet_endpoint(std::string_view path);

inline constexpr std::size_t kReplyBodyLimit = 10 * 1024 * 1024;

enum class HttpFailureClass {
  UrlNotUsable,  // the URL or request cannot be formed
  Io,            // an operating-system I/O error; `io` names it
  TimedOut,
  HostNotFound,
  Redirect,      // a redirect failed, or there were too many
  Connect,       // no connection could be made
  TooLarge,      // the reply body is over the agent's limit
  Other,         // protocol, TLS, proxy
};

struct HttpFailure {
  HttpFailureClass kind = HttpFailureClass::Other;
  IoKind io = IoKind::Other;
  // The status of the reply whose reading failed; 0 when it failed before any status arrived.
  long status = 0;
};

// "timed out", "i/o error (ConnectionReset)", ... as the transport reports them.
std::string http_failure_text(const HttpFailure& failure);

struct HttpReply {
  long status = 0;
  // The final reply's headers as received, names in their original case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case), its value trimmed of blanks.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpAgentOptions {
  std::chrono::milliseconds timeout{30'000};  // the whole exchange: connect, send, read
  std::size_t body_limit = kReplyBodyLimit;
  // When false, a reply whose status is outside 200..299 is returned with its status and headers
  // but without its body, which is never read.
  bool read_error_bodies = true;
};

// One HTTP client instance. Calls on one agent are serialised: a libcurl handle serves one
// transfer at a time.
class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentOptions options = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Read at the start of each exchange; a test may shorten the time-out before calling.
  HttpAgentOptions options;

  // POSTs `body` with the given content-type. Any status is a reply, not a failure.
  Result<HttpReply, HttpFailure> post(const std::string& url, std::string_view content_type, std::string_view body);

 private:
  std::mutex mutex_;
  void* handle_ = nullptr;  // CURL*
};

}  // namespace tessary::chain
