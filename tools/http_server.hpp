#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for transport tests. Each request takes the next
// scripted reply (or the fallback once the script runs out), and every request is recorded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::tools {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Ending {
    Reply,              // send the reply below
    CloseWithoutReply,  // read the request, then close cleanly without a byte
    Reset,              // read the request, then reset the connection
    Silent,             // read the request and never answer
  };
  int status = 200;
  HeaderList headers;  // a "content-length" here replaces the true one
  std::string body;
  std::chrono::milliseconds delay{0};  // before the reply is sent
  Ending ending = Ending::Reply;
  bool chunked = false;  // send the body with chunked transfer coding instead of a length

  static ScriptedReply with_body(std::string body, int status = 200);
  static ScriptedReply redirect(std::string location, int status = 307);
  static ScriptedReply ending_with(Ending ending);
};

// Builds the reply from the request, e.g. to echo a JSON-RPC id.
using Responder = std::function<ScriptedReply(const RecordedRequest&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

  void push(ScriptedReply reply);
  void push(Responder responder);
  // Answers once the script has run out; by default a 500 with an empty body.
  void set_fallback(Responder responder);

  std::vector<RecordedRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  // Waits for `fd` to become readable or for the stop signal; false once stopping.
  bool wait_readable(int fd, int timeout_ms) const;

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::deque<Responder> script_;
  Responder fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A URL on 127.0.0.1 whose port nothing listens on.
std::string closed_port_url();

}  // namespace tessary::tools
