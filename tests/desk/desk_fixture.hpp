#pragma once
// A desk over a temporary folder, driven through `dispatch` as the window drives it, with its own
// environment, fake clock and in-memory key store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file_ops.hpp"
#include "src/desk/desk.hpp"
#include "tools/fake_clock.hpp"
#include "tools/memory_key_store.hpp"
#include "tools/temp_dir.hpp"

namespace tessary::desk::testing {

// Waits for the one answer of a dispatched command.
inline CommandAnswer call(const Desk& desk, std::string_view name, std::string_view args = "{}") {
  auto done = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = done->get_future();
  dispatch(desk, name, args, [done](CommandAnswer a) { done->set_value(std::move(a)); });
  return answer.get();
}

// The value of a command that must succeed.
inline nlohmann::json value(const Desk& desk, std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
  const auto a = call(desk, name, args.dump());
  EXPECT_TRUE(a.ok) << name << ": " << a.text;
  return a.ok ? nlohmann::json::parse(a.text) : nlohmann::json();
}

// The rejection text of a command that must fail.
inline std::string rejection(const Desk& desk, std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
  const auto a = call(desk, name, args.dump());
  EXPECT_FALSE(a.ok) << name << " answered " << a.text;
  return a.ok ? std::string() : a.text;
}

// The surroundings one test shares between the desks it starts.
struct DeskWorld {
  test_support::TempDir dir{"tessary-desk"};
  std::shared_ptr<MapEnv> env = std::make_shared<MapEnv>();
  std::shared_ptr<tools::MemoryKeyStore> keys = std::make_shared<tools::MemoryKeyStore>();
  tools::FakeClock clock;
  tools::FakeSleeper sleeper{clock};
  platform::FileOps* files = &platform::system_file_ops();  // the profile store's and the desk's file calls

  DeskOptions options() {
    DeskOptions o;
    o.env = env;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.engine.clock = &clock;
    o.engine.store.files = files;
    return o;
  }

  LaunchConfig file_config(const std::string& profile, const std::string& ledger = "ledger") {
    LaunchConfig c;
    c.key_store = store::KeyKeeperChoice::supplied(keys);
    c.profile_dir = dir.path() / profile;
    c.ledger_spec = LedgerSpec{LedgerSpec::Kind::File, (dir.path() / ledger).native()};
    return c;
  }

  // A started desk; the thread is stopped when the test ends.
  struct Started {
    Desk desk;
    ~Started() { stop_engine_thread(desk); }
  };
  std::unique_ptr<Started> start(ConfigOrError config) {
    auto d = start_engine_thread(std::move(config), options());
    EXPECT_TRUE(d.has_value());
    auto s = std::make_unique<Started>();
    if (d) s->desk = std::move(*d);
    return s;
  }
};

}  // namespace tessary::desk::testing
