#pragma once
// Child processes of the crash soak: each is forked with a pipe on which it reports, in five-byte
// notes, what it is about to do and what it has done, so that the parent can tell where a kill landed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace tessary::soak {

inline constexpr std::uint8_t kBegin = 'B';  // a post, save or send is about to start
inline constexpr std::uint8_t kDone = 'A';   // it returned success: acknowledged
inline constexpr std::uint8_t kReady = 'R';  // the child is set up and about to work
inline constexpr std::uint8_t kSync = 'S';   // a sync is about to start
inline constexpr std::uint8_t kSynced = 's'; // it returned
inline constexpr std::uint8_t kRefused = 'F';  // a begun step answered a failure

// One message from a child: a kind byte and a 32-bit number, small enough to reach the pipe whole.
struct Note {
  std::uint8_t kind = 0;
  std::uint32_t n = 0;
};

inline void send(int fd, std::uint8_t kind, std::uint32_t n) {
  std::array<std::uint8_t, 5> b{kind, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) ::_exit(4);
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "crash soak: %s\n", what.c_str());
  std::exit(1);
}

struct Child {
  pid_t pid = -1;
  int fd = -1;
  Bytes pending;
  std::vector<Note> notes;

  void take(BytesView bytes) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    for (; at + 5 <= pending.size(); at += 5) {
      notes.push_back({pending[at], static_cast<std::uint32_t>(get_be(pending, at + 1, 4))});
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
  bool ready() const {
    return std::any_of(notes.begin(), notes.end(), [](const Note& n) { return n.kind == kReady; });
  }
  // The last number begun and the last acknowledged, if any.
  std::optional<std::uint32_t> last(std::uint8_t kind) const {
    for (auto it = notes.rbegin(); it != notes.rend(); ++it)
      if (it->kind == kind) return it->n;
    return std::nullopt;
  }
  bool killed_inside_work() const {
    return !notes.empty() && (notes.back().kind == kBegin || notes.back().kind == kSync);
  }
};

inline Child spawn(const std::function<void(int)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("no pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("no fork");
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  return Child{pid, fds[0], {}, {}};
}

// Reads what the child says until `until`, or until it has finished.
inline bool listen(Child& c, std::chrono::steady_clock::time_point until) {
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{c.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r <= 0) return true;
    const ssize_t n = ::read(c.fd, buf.data(), buf.size());
    if (n <= 0) return false;
    c.take(BytesView(buf.data(), static_cast<std::size_t>(n)));
  }
}

// Kills the child (it may have ended already), reads the rest of what it said, and reaps it.
inline int finish(Child& c, bool kill) {
  if (kill) ::kill(c.pid, SIGKILL);
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    const ssize_t n = ::read(c.fd, buf.data(), buf.size());
    if (n <= 0) break;
    c.take(BytesView(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(c.fd);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return status;
}

inline void wait_ready(Child& c) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!c.ready() && std::chrono::steady_clock::now() < until) {
    if (!listen(c, std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) break;
  }
  if (!c.ready()) fail("a child never got ready");
}

}  // namespace tessary::soak
