/*
 * Runs a loopback HTTP/1.1 server: the constructor binds a kernel-chosen port and starts an
 * acceptor thread, which starts one thread per connection. Each connection thread parses requests
 * in turn. Under the mutex it records each one and takes the next scripted responder, or the
 * fallback, then replies or ends the connection as the reply says. A self-pipe carries the stop
 * signal and every wait polls it, so the destructor can wake and join all threads before closing
 * the descriptors.
 */
#include "tools/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace tessary::tools {
namespace {

// The unsigned char cast keeps bytes above 0x7f from reaching tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, the padding allowed around a header name or value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Loops because send may take only part of the data; MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Unlisted codes still get a line with the reason "Status", e.g. 418 gives "HTTP/1.1 418 Status".
std::string status_line(int status) {
  const char* reason = "Status";
  switch (status) {
    case 200: reason = "OK"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// Sends the head, then the body either whole or in chunks of at most 64 KiB. Each chunk is framed
// as hex size, CRLF, data, CRLF, and a zero-size chunk ends the body, so a 100000-byte body goes
// out as chunks 10000 and 86a0. Returns false on the first failed send.
bool send_reply(int fd, const ScriptedReply& r) {
  std::string head = status_line(r.status);
  bool has_length = false;
  for (const auto& [k, v] : r.headers) {
    head += k + ": " + v + "\r\n";
    has_length = has_length || iequals(k, "content-length");
  }
  // A scripted length wins, so a reply can promise more body than it sends.
  if (r.chunked) {
    head += "transfer-encoding: chunked\r\n";
  } else if (!has_length) {
    head += "content-length: " + std::to_string(r.body.size()) + "\r\n";
  }
  head += "\r\n";
  if (!send_all(fd, head)) return false;
  if (!r.chunked) return send_all(fd, r.body);
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t at = 0; at < r.body.size(); at += kChunk) {
    const std::string_view piece = std::string_view(r.body).substr(at, kChunk);
    char size[32];
    const int len = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!send_all(fd, std::string_view(size, static_cast<std::size_t>(len))) || !send_all(fd, piece) ||
        !send_all(fd, "\r\n")) {
      return false;
    }
  }
  return send_all(fd, "0\r\n\r\n");
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::with_body(std::string body, int status) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::redirect(std::string location, int status) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("location", std::move(location));
  return r;
}

ScriptedReply ScriptedReply::ending_with(Ending ending) {
  ScriptedReply r;
  r.ending = ending;
  return r;
}

// Any failure throws, so a built server always has a listener and a running acceptor. Binding port
// 0 lets the kernel choose, and getsockname reads the choice back.
HttpServer::HttpServer() {
  fallback_ = [](const RecordedRequest&) { return ScriptedReply::with_body("", 500); };
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("bind/listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The stop byte is never read, so the pipe stays readable and every poll returns. The acceptor is
// joined first so no thread is added after the swap. The connection threads are joined outside the
// lock because they take it too.
HttpServer::~HttpServer() {
  const char stop = 1;
  (void)!::write(stop_pipe_[1], &stop, 1);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    const std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpServer::push(ScriptedReply reply) {
  push(Responder([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void HttpServer::push(Responder responder) {
  const std::lock_guard lock(mutex_);
  script_.push_back(std::move(responder));
}

void HttpServer::set_fallback(Responder responder) {
  const std::lock_guard lock(mutex_);
  fallback_ = std::move(responder);
}

// Returns a copy made under the lock, since connection threads keep appending.
std::vector<RecordedRequest> HttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// Polls the stop pipe together with fd, or alone when fd is negative, retrying on EINTR. A finite
// timeout that expires still returns true, which turns a call with fd -1 into a sleep that stop
// cuts short.
bool HttpServer::wait_readable(int fd, int timeout_ms) const {
  pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN) != 0) return false;
    return n > 0 || timeout_ms >= 0;
  }
}

void HttpServer::accept_loop() {
  for (;;) {
    if (!wait_readable(listen_fd_, -1)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Head and body go out in separate writes; without this Nagle holds the body back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// buf keeps any bytes past the current request, so the next request on the same connection is
// parsed from them; only Content-Length sets a body's size.
void HttpServer::serve(int fd) {
  std::string buf;
  const auto fill = [&]() {
    if (!wait_readable(fd, -1)) return false;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };

  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return (void)::close(fd);
    }
    RecordedRequest req;
    std::string_view head = std::string_view(buf).substr(0, head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t body_len = 0;
    head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      if (iequals(req.headers.back().first, "content-length")) {
        // strtoull stops at the first non-digit, so a non-numeric value gives 0; a later header of
        // that name overrides an earlier one.
        body_len = std::strtoull(req.headers.back().second.c_str(), nullptr, 10);
      }
    }
    // The 4 is the blank line's CRLFCRLF: with head_end 40 and length 10 the request takes 54
    // bytes.
    while (buf.size() < head_end + 4 + body_len) {
      if (!fill()) return (void)::close(fd);
    }
    req.body = buf.substr(head_end + 4, body_len);
    buf.erase(0, head_end + 4 + body_len);

    // Recording the request and taking a responder happen in one locked step, so requests and
    // script entries pair up in arrival order across connections. The responder itself runs
    // outside the lock.
    Responder responder;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(req);
      if (!script_.empty()) {
        responder = std::move(script_.front());
        script_.pop_front();
      } else {
        responder = fallback_;
      }
    }
    const ScriptedReply reply = responder(req);

    if (reply.delay.count() > 0 && !wait_readable(-1, static_cast<int>(reply.delay.count()))) {
      return (void)::close(fd);
    }
    switch (reply.ending) {
      case ScriptedReply::Ending::Reply:
        if (!send_reply(fd, reply)) return (void)::close(fd);
        break;
      case ScriptedReply::Ending::CloseWithoutReply:
        ::shutdown(fd, SHUT_RDWR);
        return (void)::close(fd);
      case ScriptedReply::Ending::Reset: {
        // Linger on with a zero timeout makes close send a reset instead of a normal close.
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return (void)::close(fd);
      }
      case ScriptedReply::Ending::Silent:
        // Hold the connection until the client gives up or the server stops.
        while (fill()) {
        }
        return (void)::close(fd);
    }
  }
}

// Takes a kernel-chosen loopback port without listening on it and closes the socket at once, so
// nothing listens on the port returned.
std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

}  // namespace tessary::tools
