#pragma once
// The Node.js ledger simulator on 127.0.0.1 for one test, and the fake-clock set-up under which
// clients of it retry and poll without real waits. The simulator shares no code with the client's
// codec. Tests that use it define TESSARY_NODE and TESSARY_SOURCE_DIR.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rng.hpp"
#include "chain/chain_client.hpp"
#include "chain/http.hpp"
#include "chain/rpc.hpp"
#include "chain/solana_codec.hpp"
#include "chain/throttle.hpp"
#include "tools/fake_clock.hpp"

extern char** environ;

namespace tessary::tools {

using chain::Address;
using chain::address_text;
using chain::HttpAgent;

class LedgerSim {
 public:
  LedgerSim(const Address& post_program, const Address& identity_program) {
    const std::string script = std::string(TESSARY_SOURCE_DIR) + "/tools/ledger-sim/sim.js";
    std::vector<std::string> args = {TESSARY_NODE, script, "--post-program", address_text(post_program),
                                     "--identity-program", address_text(identity_program)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << TESSARY_NODE;
      return;
    }
    // "LISTENING <port>\n"; an early end means the simulator could not start.
    std::string line;
    char c = 0;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.rfind("LISTENING ", 0) != 0) {
      ADD_FAILURE() << "the ledger simulator did not start (run npm ci in tools/ledger-sim): " << line;
      return;
    }
    url_ = "http://127.0.0.1:" + line.substr(10) + "/";
  }

  ~LedgerSim() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  LedgerSim(const LedgerSim&) = delete;
  LedgerSim& operator=(const LedgerSim&) = delete;

  bool running() const { return !url_.empty(); }
  const std::string& url() const { return url_; }

  // Sends a control command and returns the simulator's answer.
  nlohmann::json control(const nlohmann::json& command) {
    const auto reply = agent_.post(url_ + "control", "application/json", command.dump());
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "control failed: " << command.dump();
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(reply->body);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string url_;
  HttpAgent agent_;
};

// Draws only zeros, so the simulator's clients jitter nothing.
class ZeroRng final : public Rng {
 public:
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), 0);
    return {};
  }
};

// A fake clock and sleeper behind one throttle: clients made here wait on the fake clock only.
struct SimTiming {
  FakeClock clock;
  FakeSleeper sleeper{clock};
  chain::RpcThrottle throttle{clock, sleeper};
  ZeroRng rng;

  chain::ChainClient client(const std::string& url, const Address& program, bool v1) {
    chain::ChainClient c;
    auto rpc = chain::new_rpc_client(url);
    rpc->throttle = &throttle;
    rpc->sleeper = &sleeper;
    rpc->rng = &rng;
    c.transport = std::move(rpc);
    c.program = program;
    c.v1_enabled = v1;
    c.clock = &clock;
    c.sleeper = &sleeper;
    c.confirm_timeout = std::chrono::seconds(5);
    c.poll_interval = std::chrono::milliseconds(10);
    c.resend_interval = std::chrono::milliseconds(200);
    return c;
  }
};

}  // namespace tessary::tools
