// The desk on a JSON-RPC ledger served by the simulator at devnet.localhost: first run, starter
// funds, registration and key files.
#include <filesystem>
#include <fstream>

#include "chain/chain_client.hpp"
#include "core/base58.hpp"
#include "crypto/payer.hpp"
#include "chain/solana_codec.hpp"
#include "store/devnet_keys.hpp"
#include "tools/chain_sim.hpp"
#include "tools/http_server.hpp"
#include "tests/desk/desk_fixture.hpp"

namespace tessary::desk {
namespace {

namespace fs = std::filesystem;
using testing::DeskWorld;
using testing::rejection;
using testing::value;

// Decodes a base58 program id into the 32-byte address form the simulator is built with; the
// decode result is dereferenced directly, so the text must decode to exactly 32 bytes.
chain::Address program(std::string_view text) {
  return to_array<32>(*core::base58_decode(text));
}

// Asks `progress` each time the funds wait pauses, while `fund` holds the engine thread: the
// answer must come before dispatch returns.
class WatchingSleeper final : public Sleeper {
 public:
  // Only a reference to the clock is kept, so the clock must outlive this sleeper; both clocks
  // used in RpcWorld are members declared before their watchers.
  explicit WatchingSleeper(tools::FakeClock& clock) : clock_(clock) {}
  // Each pause first asks `progress` through the desk, then advances the fake clock by the pause,
  // so a wait loop of many pauses finishes at once in real time while its stages are still
  // recorded.
  void sleep(std::chrono::milliseconds d) override {
    if (desk) {
      std::optional<CommandAnswer> got;
      dispatch(*desk, "progress", "{}", [&](CommandAnswer a) { got = std::move(a); });
      // A callback not yet run when dispatch returns shows up here as the fallback sentence, so a
      // test comparing every word to the stage name fails instead of missing it.
      words.push_back(got ? got->text : "no answer before dispatch returned");
    }
    clock_.advance(d);
  }
  // Unset, a pause only advances time and records nothing; tests attach the desk just around the
  // command they watch and reset it afterwards.
  std::optional<Desk> desk;
  // One entry per pause, in order: a full funds wait of 90 s at 1.5 s per pause leaves 60 entries.
  std::vector<std::string> words;

 private:
  tools::FakeClock& clock_;
};

struct RpcWorld : DeskWorld {
  tools::LedgerSim sim{program(chain::kDefaultPostProgram), program(chain::kDefaultIdentityProgram)};
  // Taken from the text after the last colon of the simulator's URL; `sim` is declared first, so
  // it is built before this reads it. For example, a URL ending in ":8899" gives "8899".
  std::string port = sim.url().substr(sim.url().rfind(':') + 1);
  WatchingSleeper watcher{clock};
  // Declared before `chain_watcher`, which takes a reference to its clock while members are built
  // in declaration order.
  tools::SimTiming timing;
  // The chain clients' pauses, e.g. while `register` waits for its change to be final.
  WatchingSleeper chain_watcher{timing.clock};

  // Points the starter funds service at the simulator, so `fund_requests` sees every request the
  // desk makes.
  RpcWorld() { env->vars["CORVANE_FUND_URL"] = "http://127.0.0.1:" + port + "fund"; }

  // Every client the desk makes waits on fake time only.
  DeskOptions rpc_options() {
    auto o = options();
    // Called for each RPC client the desk makes; clients without a chain client get only the
    // throttle, sleeper and random source, hence the early return.
    o.tune_rpc = [this](chain::ChainClient* chain, chain::RpcClient& rpc) {
      rpc.throttle = &timing.throttle;
      rpc.sleeper = &timing.sleeper;
      rpc.rng = &timing.rng;
      if (chain == nullptr) return;
      chain->clock = &timing.clock;
      chain->sleeper = &chain_watcher;
      // Short poll and resend intervals keep the number of fake pauses small while `register`
      // waits for finality.
      chain->poll_interval = std::chrono::milliseconds(10);
      chain->resend_interval = std::chrono::milliseconds(200);
    };
    return o;
  }
  // Hides DeskWorld's start so every desk gets the fake timing; if the engine thread fails to
  // start, the expectation fails and a default desk is returned.
  std::unique_ptr<Started> start(const LaunchConfig& config) {
    auto d = start_engine_thread(config, rpc_options());
    EXPECT_TRUE(d.has_value());
    auto s = std::make_unique<Started>();
    if (d) s->desk = std::move(*d);
    return s;
  }

  LaunchConfig rpc_config(const std::string& profile, const std::string& host = "devnet.localhost") {
    LaunchConfig c = file_config(profile);
    c.ledger_spec = LedgerSpec{LedgerSpec::Kind::Rpc, "http://" + host + ":" + port};
    return c;
  }
  std::unique_ptr<Started> start_watched(const LaunchConfig& config) {
    auto o = rpc_options();
    o.sleeper = &watcher;
    auto d = start_engine_thread(config, o);
    EXPECT_TRUE(d.has_value());
    // The watcher gets its copy of the handle before `*d` is moved into the result; in the other
    // order it would hold a moved-from desk.
    watcher.desk = *d;
    auto s = std::make_unique<Started>();
    s->desk = std::move(*d);
    return s;
  }
  // A key pair file in the usual form.
  std::string keypair_file(const std::string& name, std::uint8_t seed_byte) {
    SecretArray<32> seed;
    // Only the first seed byte is set, so different seed bytes give different keys and equal seed
    // bytes give equal keys.
    seed[0] = seed_byte;
    const auto pair = crypto::payer_from_seed(seed);
    nlohmann::json bytes = nlohmann::json::array();
    for (std::size_t i = 0; i < 32; ++i) bytes.push_back(seed[i]);
    for (const auto b : pair.public_key()) bytes.push_back(b);
    const fs::path p = dir.path() / name;
    std::ofstream(p) << bytes.dump();
    return p.native();
  }
  void set_balance(const std::string& address, std::uint64_t lamports) {
    sim.control({{"balances", {{address, lamports}}}});
  }
  // The empty control object returns the simulator's state; tests take the count before and after
  // a command and compare the difference.
  std::size_t fund_requests() { return sim.control(nlohmann::json::object())["fundRequests"].size(); }

  // The wallet's identity record as the simulator holds it, read without the client's decoder: the
  // record address, the sequence number and update slot (little-endian at bytes 68 and 76), and
  // each 57-byte device entry after the 166-byte header.
  nlohmann::json raw_identity(const std::string& wallet) {
    // The simulator derives the record address from the wallet; the record is then read over plain
    // JSON-RPC at finalized commitment.
    const std::string record = sim.control({{"identityAddress", wallet}})["address"];
    const nlohmann::json request = {{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "getAccountInfo"},
                                    {"params", {record, {{"encoding", "base64"}, {"commitment", "finalized"}}}}};
    chain::HttpAgent agent;
    const auto reply = agent.post(sim.url(), "application/json", request.dump());
    EXPECT_TRUE(reply.has_value());
    const auto data = chain::base64_decode(nlohmann::json::parse(reply->body)["result"]["value"]["data"][0].get<std::string>());
    EXPECT_TRUE(data && data->size() >= 166);
    // Reads 8 bytes at `at` as little-endian: bytes 01 02 followed by six zeros give 0x0201, which
    // is 513.
    auto le = [&](std::size_t at) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t((*data)[at + i]) << (8 * i);
      return v;
    };
    nlohmann::json devices = nlohmann::json::array();
    // Stops once fewer than 57 bytes remain: 223 bytes hold one device at 166, and 279 bytes hold
    // two, at 166 and 223.
    for (std::size_t at = 166; at + 57 <= data->size(); at += 57)
      devices.push_back({{"key", core::base58_encode(BytesView(*data).subspan(at, 32))},
                         {"addedSlot", le(at + 32)},
                         {"activeSlot", le(at + 40)},
                         {"revokedSlot", le(at + 48)}});
    return {{"record", record}, {"seq", le(68)}, {"updatedSlot", le(76)}, {"devices", devices}};
  }
};

TEST(RpcDesk, FirstRunRegistersAndAddsADevice) {
  RpcWorld world;
  ASSERT_TRUE(world.sim.running());
  const auto config = world.rpc_config("alice");
  auto d = world.start(config);
  const auto before = value(d->desk, "session");
  EXPECT_EQ(before["ledger"], "rpc");
  EXPECT_EQ(before["network"], "devnet");
  // On the RPC ledger the keys are reported as "app", where the file ledger reports "file".
  EXPECT_EQ(before["keys"], "app");

  const auto made = value(d->desk, "create_profile");
  ASSERT_TRUE(made["me"].is_object());
  // Unlike the file ledger, creation here seals a wallet key and a fee payer key into the folder.
  EXPECT_TRUE(fs::exists(config.profile_dir / "devnet-wallet-key.sealed"));
  EXPECT_TRUE(fs::exists(config.profile_dir / "devnet-payer-key.sealed"));
  const std::string wallet = made["me"]["address"];

  // Before `register` the record address is already known, but the record does not exist and has
  // no sequence number or devices.
  const auto none = value(d->desk, "identity", {{"address", ""}});
  EXPECT_EQ(none["source"], "chain");
  EXPECT_FALSE(none["exists"].get<bool>());
  EXPECT_TRUE(none["record"].is_string());
  EXPECT_TRUE(none["seq"].is_null());
  EXPECT_TRUE(none["devices"].empty());

  // A wallet key file of another address cannot write this profile's record.
  world.env->vars["CORVANE_WALLET_KEYPAIR"] = world.keypair_file("stranger.json", 43);
  EXPECT_EQ(rejection(d->desk, "register"), "the wallet key is not this profile's address");
  world.env->vars.erase("CORVANE_WALLET_KEYPAIR");

  // While the change waits to be final, `progress` reads "record".
  world.chain_watcher.desk = d->desk;
  const auto registered = value(d->desk, "register");
  world.chain_watcher.desk.reset();
  ASSERT_FALSE(world.chain_watcher.words.empty());
  for (const auto& w : world.chain_watcher.words) EXPECT_EQ(w, R"("record")");
  // Once the command has answered, no stage is left showing.
  EXPECT_EQ(read_progress(d->desk), std::nullopt);

  // Every key of the chain's view, against the record as the simulator holds it.
  const auto raw = world.raw_identity(wallet);
  // Checks that the sequence number and the update slot come from two different fields of the
  // record.
  EXPECT_NE(raw["seq"], raw["updatedSlot"]);
  const std::uint64_t read_at = value(d->desk, "status")["finalizedSlot"];
  ASSERT_EQ(raw["devices"].size(), 1u);
  nlohmann::json device = raw["devices"][0];
  EXPECT_EQ(device["key"], made["me"]["device"]);
  // The device counts as authorized when its active slot is at or before the slot the status
  // reports as final: an active slot of 40 read at 42 is authorized, one of 43 is pending.
  device["state"] = device["activeSlot"].get<std::uint64_t>() <= read_at ? "authorized" : "pending";
  device["thisDevice"] = true;
  const nlohmann::json want = {{"wallet", wallet},
                               {"source", "chain"},
                               {"record", raw["record"]},
                               {"exists", true},
                               {"kind", "person"},
                               {"seq", raw["seq"]},
                               {"updatedSlot", raw["updatedSlot"]},
                               {"readAt", read_at},
                               {"devices", {device}}};
  EXPECT_EQ(registered, want);
  // A second register finds the device and sends nothing.
  const auto sent = world.sim.control(nlohmann::json::object())["transactions"];
  EXPECT_EQ(value(d->desk, "register")["devices"].size(), 1u);
  EXPECT_EQ(world.sim.control(nlohmann::json::object())["transactions"], sent);

  // A second profile of the same wallet, by its key file, adds its own device to the record.
  const auto wallet_file = world.keypair_file("wallet.json", 41);
  world.env->vars["CORVANE_WALLET_KEYPAIR"] = wallet_file;
  auto other = world.start(world.rpc_config("alice-laptop"));
  const auto session = value(other->desk, "session");
  // With CORVANE_WALLET_KEYPAIR set, the session reports the keys as "override" and shows the
  // wallet read from that file.
  EXPECT_EQ(session["keys"], "override");
  EXPECT_TRUE(session["wallet"].is_string());
  const auto laptop = value(other->desk, "create_profile");
  EXPECT_EQ(laptop["me"]["address"], session["wallet"]);
  // With the profile open, the override's key file is not read for the session.
  const auto open_session = value(other->desk, "session");
  EXPECT_EQ(open_session["keys"], "override");
  EXPECT_TRUE(open_session["wallet"].is_null());
  EXPECT_TRUE(open_session["walletError"].is_null());
  // A fee payer that is the wallet itself is refused before anything is sent.
  world.env->vars["CORVANE_PAYER_KEYPAIR"] = wallet_file;
  EXPECT_EQ(rejection(other->desk, "register"), "the wallet and the fee payer must be two different keys");
  world.env->vars.erase("CORVANE_PAYER_KEYPAIR");
  // With the fee payer override removed, `register` succeeds and the record lists just one device,
  // the laptop's own.
  EXPECT_EQ(value(other->desk, "register")["devices"].size(), 1u);
  EXPECT_EQ(value(other->desk, "register")["devices"][0]["thisDevice"], true);
  world.env->vars.erase("CORVANE_WALLET_KEYPAIR");
  // Cut short before `address` was written and opened without the key file: the rebuilt `address`
  // is the wallet the profile was made with, not its unused devnet wallet key.
  other.reset();
  const auto laptop_dir = world.rpc_config("alice-laptop").profile_dir;
  // Removing `address` while no key file override is set makes the reopening rebuild the address
  // from the saved state.
  fs::remove(laptop_dir / "address");
  auto reopened = world.start(world.rpc_config("alice-laptop"));
  EXPECT_EQ(value(reopened->desk, "session")["me"]["address"], laptop["me"]["address"]);
  std::ifstream written(laptop_dir / "address");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), laptop["me"]["address"].get<std::string>());
}

// Two people run the app for the first time on the simulator, then write to each other.
TEST(RpcDesk, FirstRunThenAChatBothWays) {
  RpcWorld world;
  ASSERT_TRUE(world.sim.running());
  struct Person {
    std::unique_ptr<DeskWorld::Started> started;
    std::string address;
    const Desk& desk() const { return started->desk; }
  };
  // Each first run empties the fee payer so `fund` has to ask, and scripts a grant whose signature
  // carries the person's name, keeping the two grants apart.
  auto first_run = [&](const std::string& name) {
    const auto config = world.rpc_config(name);
    Person p{world.start(config), {}};
    const auto made = value(p.desk(), "create_profile");
    p.address = made["me"]["address"];
    const std::string payer = core::base58_encode(
        (*store::read_devnet_key(config.profile_dir, store::DevnetKeyKind::FeePayer, config.key_store))->public_key());
    world.set_balance(payer, 0);
    world.sim.control({{"fundScript", {{{"kind", "grant"}, {"lamports", 5'000'000}, {"signature", "S-" + name}}}}});
    EXPECT_EQ(value(p.desk(), "fund")["state"], "sent");
    const auto record = value(p.desk(), "register");
    EXPECT_EQ(record["devices"].size(), 1u);
    EXPECT_EQ(value(p.desk(), "publish"), 2);
    EXPECT_EQ(value(p.desk(), "status")["pollSeconds"], 10);
    return p;
  };
  const Person alice = first_run("alice");
  const Person bob = first_run("bob");

  const std::string id = value(alice.desk(), "start", {{"address", bob.address}});
  nlohmann::json requests = nlohmann::json::array();
  // Alice's sync sends the chat request and Bob's sync picks it up; at most five rounds, so a lost
  // request fails the test instead of looping.
  for (int i = 0; i < 5 && requests.empty(); ++i) {
    value(alice.desk(), "sync");
    requests = value(bob.desk(), "sync")["requests"];
  }
  ASSERT_EQ(requests, nlohmann::json::array({id}));
  EXPECT_TRUE(value(bob.desk(), "accept", {{"id", id}}).is_null());

  // Each side's text reaches the other, stamped with the ledger's block time.
  const std::vector<std::pair<const Person*, const Person*>> turns = {{&alice, &bob}, {&bob, &alice}};
  // `messages` returns the whole chat, so the expected count grows by one per turn: 1 after Alice
  // writes, 2 after Bob answers.
  std::size_t shown = 0;
  for (const auto& [from, to] : turns) {
    const std::string text = "from " + from->address;
    const auto sent = value(from->desk(), "send", {{"id", id}, {"text", text}});
    EXPECT_EQ(sent["outgoing"], true);
    EXPECT_TRUE(sent["slot"].is_number()) << sent;
    ++shown;
    nlohmann::json got = nlohmann::json::array();
    for (int i = 0; i < 5 && got.size() < shown; ++i) {
      value(to->desk(), "sync");
      got = value(to->desk(), "messages", {{"id", id}});
    }
    ASSERT_EQ(got.size(), shown);
    EXPECT_EQ(got.back()["text"], text);
    EXPECT_EQ(got.back()["state"], "received");
    EXPECT_EQ(got.back()["sender"], from->address);
    EXPECT_TRUE(got.back()["time"].is_number_integer()) << got.back();
  }
  // Both messages were delivered, so nothing is left waiting in Alice's outbox.
  EXPECT_EQ(value(alice.desk(), "status")["outbox"], 0);
}

TEST(RpcDesk, EqualKeyFilesAreRefusedBeforeAnythingIsWritten) {
  RpcWorld world;
  const auto file = world.keypair_file("same.json", 7);
  world.env->vars["CORVANE_WALLET_KEYPAIR"] = file;
  world.env->vars["CORVANE_PAYER_KEYPAIR"] = file;
  const auto config = world.rpc_config("p");
  auto d = world.start(config);
  EXPECT_EQ(rejection(d->desk, "create_profile"), "the wallet and the fee payer must be two different keys");
  // The refusal comes before the profile folder is created and leaves no stage showing.
  EXPECT_FALSE(fs::exists(config.profile_dir));
  EXPECT_EQ(read_progress(d->desk), std::nullopt);
}

TEST(RpcDesk, StarterFunds) {
  RpcWorld world;
  const auto config = world.rpc_config("p");
  auto d = world.start_watched(config);
  ASSERT_TRUE(value(d->desk, "create_profile")["me"].is_object());
  const std::string payer = core::base58_encode(
      (*store::read_devnet_key(config.profile_dir, store::DevnetKeyKind::FeePayer, config.key_store))->public_key());
  // The note keeps the signature of a grant; while it exists, `fund` does not ask the service
  // again.
  const fs::path note = config.profile_dir / "starter-funds";

  struct Case {
    std::string name;
    std::uint64_t balance;
    nlohmann::json script;       // the service's answers
    std::optional<std::string> note_before;
    std::string state;
    std::uint64_t lamports;
    nlohmann::json code;
    nlohmann::json signature;
    std::size_t asked;            // requests the service saw
    std::optional<std::string> note_after;
  };
  const std::string arriving = "Starter funds were sent to this fee payer but have not arrived yet. Retry checks again without asking for more.";
  // 3,000,000 lamports is enough and 2,999,999 is not: the second case asks once, gets 5,000,000
  // and ends with 7,999,999, writing "SIG1" to the note.
  const std::vector<Case> cases = {
      {"enough", 3'000'000, nlohmann::json::array(), {}, "enough", 3'000'000, nullptr, nullptr, 0, {}},
      {"granted and arrived", 2'999'999, {{{"kind", "grant"}, {"lamports", 5'000'000}, {"signature", "SIG1"}}}, {},
       "sent", 7'999'999, nullptr, "SIG1", 1, "SIG1"},
      {"granted late", 0, {{{"kind", "grant"}, {"lamports", 4'000'000}, {"arriveAfter", 6}, {"signature", "SIG2"}}},
       {}, "sent", 4'000'000, nullptr, "SIG2", 1, "SIG2"},
      {"granted, never arrives", 0, {{{"kind", "grant"}, {"lamports", 4'000'000}, {"arriveAfter", 100000}, {"signature", "SIG3"}}},
       {}, "refused", 0, "arriving", "SIG3", 1, "SIG3"},
      {"a note means no second ask", 10, nlohmann::json::array(), "SIG4\n", "refused", 10, "arriving", "SIG4", 0, "SIG4\n"},
      {"an empty note", 10, nlohmann::json::array(), "", "refused", 10, "arriving", nullptr, 0, ""},
      {"pot low", 0, {{{"kind", "refuse"}, {"error", "pot_low"}}}, {}, "refused", 0, "pot_low", nullptr, 1, {}},
      {"refused with a signature counts as granted", 0,
       {{{"kind", "refuse"}, {"error", "send_failed"}, {"signature", "SIG5"}}}, {}, "refused", 0, "arriving", "SIG5", 1,
       "SIG5"},
      {"already funded", 0, {{{"kind", "refuse"}, {"error", "already_funded"}}}, {}, "refused", 0, "arriving", nullptr, 1,
       ""},
      {"service broken", 0, {{{"kind", "status"}, {"status", 502}, {"body", "<html>"}}}, {}, "refused", 0, nullptr,
       nullptr, 1, {}},
  };
  // The note is cleared and then seeded for each case, and the request count is taken before the
  // call so only this case's requests are counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(note);
    if (c.note_before) test_support::write_raw(note, as_bytes(*c.note_before));
    world.set_balance(payer, c.balance);
    world.sim.control({{"fundScript", c.script}});
    const std::size_t asked = world.fund_requests();
    world.watcher.words.clear();
    const auto r = value(d->desk, "fund");
    EXPECT_EQ(r["address"], payer);
    EXPECT_EQ(r["state"], c.state);
    EXPECT_EQ(r["lamports"], c.lamports);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["signature"], c.signature);
    EXPECT_EQ(world.fund_requests() - asked, c.asked);
    // Only a grant that is waited for pauses; every pause must read "arrival", and a wait that
    // never ends stops after 60 pauses with the arriving message.
    if (c.state == "sent" || c.code == "arriving") {
      EXPECT_TRUE(r["message"].is_null() == (c.state == "sent"));
      if (c.code == "arriving") {
        EXPECT_EQ(r["message"], arriving);
        EXPECT_EQ(world.watcher.words.size(), 60u);  // 90 s of pauses of 1.5 s
      }
      for (const auto& w : world.watcher.words) EXPECT_EQ(w, R"("arrival")");
    } else {
      EXPECT_TRUE(world.watcher.words.empty());
    }
    if (c.code == "pot_low") {
      EXPECT_EQ(r["message"], "The starter funds pot is nearly empty.");
    }
    if (c.name == "service broken") {
      EXPECT_TRUE(r["message"].is_string());
    }
    // The note exists exactly when the case expects it; a trailing line end in it is kept as
    // written, while the signature reported for "SIG4\n" is "SIG4".
    EXPECT_EQ(fs::exists(note), c.note_after.has_value());
    if (c.note_after) {
      EXPECT_EQ(test_support::read_raw(note), Bytes(c.note_after->begin(), c.note_after->end()));
    }
    EXPECT_EQ(read_progress(d->desk), std::nullopt);
  }

  // The service holds its answer until `progress` has been asked, so the stage is read while the
  // engine thread waits on the service.
  tools::HttpServer service;
  auto asked = std::make_shared<std::promise<void>>();
  auto answer = std::make_shared<std::promise<void>>();
  // The handler signals that the request has arrived, then blocks until the test releases it,
  // which keeps the engine thread inside the service call.
  service.push([asked, held = answer->get_future().share()](const tools::RecordedRequest&) {
    asked->set_value();
    held.wait();
    return tools::ScriptedReply::with_body(R"({"ok":true,"lamports":5000000,"signature":"SIG6"})");
  });
  world.env->vars["CORVANE_FUND_URL"] = service.url("/fund");
  fs::remove(note);
  world.set_balance(payer, 0);
  auto funded = std::make_shared<std::promise<CommandAnswer>>();
  // Dispatched without waiting; the answer arrives later through the promise, once the held reply
  // has been released.
  dispatch(d->desk, "fund", "{}", [funded](CommandAnswer a) { funded->set_value(std::move(a)); });
  // A generous bound only so that a desk which never asks fails instead of hanging.
  ASSERT_EQ(asked->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // While the engine thread waits on the service, `progress` answers at once with the stage
  // "funds".
  EXPECT_EQ(testing::call(d->desk, "progress"), (CommandAnswer{true, R"("funds")"}));
  // The balance is raised before the reply is released, so the arrival check finds the funds at
  // once.
  world.set_balance(payer, 3'000'000);
  answer->set_value();
  const auto got = funded->get_future().get();
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(nlohmann::json::parse(got.text)["state"], "sent");
  EXPECT_EQ(nlohmann::json::parse(got.text)["signature"], "SIG6");
  EXPECT_EQ(read_progress(d->desk), std::nullopt);
}

TEST(RpcDesk, StarterFundsAreForDevnetOnly) {
  RpcWorld world;
  // On a host other than the devnet one, `fund` refuses with "not_devnet" and never sends a
  // request to the service.
  auto made = world.start(world.rpc_config("p", "127.0.0.1"));
  ASSERT_TRUE(value(made->desk, "create_profile")["me"].is_object());
  // A fee payer the simulator has never seen holds nothing.
  const auto r = value(made->desk, "fund");
  EXPECT_EQ(r["state"], "refused");
  EXPECT_EQ(r["code"], "not_devnet");
  EXPECT_EQ(r["message"], "Starter funds are for devnet only.");
  EXPECT_EQ(world.fund_requests(), 0u);
}

}  // namespace
}  // namespace tessary::desk
