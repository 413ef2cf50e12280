// Two profiles on one file ledger talk through their desks: create, publish, start, accept and
// send both ways, with the views checked at each step.
#include <filesystem>

#include "tests/desk/desk_fixture.hpp"

namespace tessary::desk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DeskWorld;
using testing::rejection;
using testing::value;

struct Pair : DeskWorld {
  std::unique_ptr<Started> a;
  std::unique_ptr<Started> b;
  std::string a_address;
  std::string b_address;

  Pair() {
    a = start(file_config("alice"));
    b = start(file_config("bob"));
    a_address = value(a->desk, "create_profile")["me"]["address"];
    b_address = value(b->desk, "create_profile")["me"]["address"];
  }
  // Lets the ledger's clock move on between steps, as the page's polling would.
  json sync(const Desk& d) {
    clock.advance(std::chrono::seconds(3));
    return value(d, "sync");
  }
  json conversation(const Desk& d, const std::string& id) {
    for (const auto& c : value(d, "conversations"))
      if (c["id"] == id) return c;
    ADD_FAILURE() << "no conversation " << id;
    return json();
  }
};

TEST(TwoProfiles, StartAcceptAndSendBothWays) {
  Pair p;
  const Desk& a = p.a->desk;
  const Desk& b = p.b->desk;
  EXPECT_TRUE(value(a, "publish").is_number_unsigned());
  EXPECT_TRUE(value(b, "publish").is_number_unsigned());
  EXPECT_EQ(value(a, "conversations"), json::array());

  EXPECT_EQ(rejection(a, "start", {{"address", p.a_address}}), "that is this profile's own address");
  EXPECT_EQ(rejection(a, "start", {{"address", "0OIl"}}), "that is not a Solana address");
  const json started = value(a, "start", {{"address", " " + p.b_address + "\n"}});
  ASSERT_TRUE(started.is_string());
  const std::string id = started;
  const json a_view = p.conversation(a, id);
  EXPECT_EQ(a_view["peer"], p.b_address);
  EXPECT_EQ(a_view["startedHere"], true);
  EXPECT_EQ(a_view["messages"], 0);
  EXPECT_TRUE(a_view["last"].is_null());

  // The invitation reaches bob as a request.
  json requests = json::array();
  for (int i = 0; i < 5 && requests.empty(); ++i) {
    p.sync(a);
    requests = p.sync(b)["requests"];
  }
  ASSERT_EQ(requests, json::array({id}));
  const json b_view = p.conversation(b, id);
  EXPECT_EQ(b_view["state"], "request");
  EXPECT_EQ(b_view["peer"], p.a_address);
  EXPECT_EQ(b_view["startedHere"], false);
  EXPECT_EQ(rejection(b, "send", {{"id", id}, {"text", "too early"}}), "refused: accept the request first");
  EXPECT_TRUE(value(b, "accept", {{"id", id}}).is_null());
  EXPECT_EQ(p.conversation(b, id)["state"], "active");

  // Alice writes; the reply is her message's view.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json sent = value(a, "send", {{"id", " " + upper + " "}, {"text", "  hi bob  "}});
  EXPECT_EQ(sent["text"], "  hi bob  ");
  EXPECT_EQ(sent["outgoing"], true);
  EXPECT_EQ(sent["sender"], p.a_address);
  EXPECT_TRUE(sent["state"] == "sent" || sent["state"] == "finalized") << sent;

  json received = json::array();
  for (int i = 0; i < 5 && received.empty(); ++i) {
    p.sync(b);
    received = value(b, "messages", {{"id", id}});
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["text"], "  hi bob  ");
  EXPECT_EQ(received[0]["state"], "received");
  EXPECT_EQ(received[0]["sender"], p.a_address);
  EXPECT_TRUE(received[0]["time"].is_number_integer());

  // Bob answers; alice reads it as the conversation's last message.
  value(b, "send", {{"id", id}, {"text", "hello alice"}});
  json a_messages = json::array();
  for (int i = 0; i < 5 && a_messages.size() < 2; ++i) {
    p.sync(a);
    a_messages = value(a, "messages", {{"id", id}});
  }
  ASSERT_EQ(a_messages.size(), 2u);
  EXPECT_EQ(a_messages[0]["text"], "  hi bob  ");
  EXPECT_EQ(a_messages[1]["text"], "hello alice");
  EXPECT_EQ(a_messages[1]["state"], "received");
  const json last = p.conversation(a, id)["last"];
  EXPECT_EQ(last["text"], "hello alice");
  // Once the slots have passed, alice's own message reads as finalized.
  p.sync(a);
  p.clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(value(a, "messages", {{"id", id}})[0]["state"], "finalized");

  const json status = value(a, "status");
  EXPECT_EQ(status["pollSeconds"], 3);
  EXPECT_EQ(status["outbox"], 0);
  EXPECT_GT(status["finalizedSlot"].get<std::uint64_t>(), 0u);

  // Both devices are in their records.
  const json b_record = value(a, "identity", {{"address", p.b_address}});
  ASSERT_EQ(b_record["devices"].size(), 1u);
  EXPECT_EQ(b_record["devices"][0]["thisDevice"], false);
  EXPECT_EQ(b_record["devices"][0]["state"], "authorized");

  // A post that fails on the ledger after the message was queued answers the queued message; the
  // next sync posts it.
  const fs::path journal = p.dir.path() / "ledger" / "ledger.log";
  fs::rename(journal, p.dir.path() / "journal.aside");
  fs::create_directory(journal);
  const json queued = value(a, "send", {{"id", id}, {"text", "while offline"}});
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_TRUE(queued["slot"].is_null());
  EXPECT_EQ(value(a, "status")["outbox"], 1);
  fs::remove(journal);
  fs::rename(p.dir.path() / "journal.aside", journal);
  EXPECT_GE(p.sync(a)["posted"].get<std::uint64_t>(), 1u);
  EXPECT_TRUE(value(a, "messages", {{"id", id}}).back()["slot"].is_number());

  // A reopened desk keeps its chats.
  p.a.reset();
  auto again = p.start(p.file_config("alice"));
  const json kept = value(again->desk, "messages", {{"id", id}});
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(p.conversation(again->desk, id)["startedHere"], true);
}

TEST(TwoProfiles, SendRefusals) {
  Pair p;
  const Desk& a = p.a->desk;
  value(a, "publish");
  value(p.b->desk, "publish");
  const std::string id = value(a, "start", {{"address", p.b_address}});
  for (const std::string blank : {"", " ", "\t\r\n", "\u00a0\u3000"})
    EXPECT_EQ(rejection(a, "send", {{"id", id}, {"text", blank}}), "a message needs some text");
  EXPECT_EQ(rejection(a, "send", {{"id", "00" + id}, {"text", "x"}}), "that conversation is not in this profile");
  EXPECT_EQ(rejection(a, "send", {{"id", id}, {"text", std::string(2049, 'x')}}),
            "refused: a message is at most 2048 bytes in this build");
  EXPECT_EQ(value(a, "messages", {{"id", id}}), json::array());
  EXPECT_TRUE(value(a, "send", {{"id", id}, {"text", std::string(2048, 'x')}}).is_object());
  EXPECT_EQ(rejection(a, "accept", {{"id", "ff"}}), "that conversation is not in this profile");
  EXPECT_TRUE(value(a, "dismiss_unsent", {{"id", id}}).is_null());
  EXPECT_EQ(rejection(a, "decline", {{"id", id}}), "refused: only a request can be declined");
}

// This machine's clock runs two hours ahead of the ledger's block times, past the hour of slack a
// key package allows: the start's own sync finds the invitation refused where it landed, and the
// start says so in dates. The dead conversation stays listed, marked, and takes no message.
TEST(TwoProfiles, AStartWhoseInvitationLandsOutsideItsPackageSaysWhy) {
  DeskWorld w;
  tools::FakeClock ahead(w.clock.wall_millis() + 2 * 3'600'000);
  auto opened = [&](const std::string& name) {
    auto o = w.options();
    o.engine.clock = &ahead;
    auto d = start_engine_thread(w.file_config(name), o);
    EXPECT_TRUE(d.has_value());
    auto s = std::make_unique<DeskWorld::Started>();
    if (d) s->desk = std::move(*d);
    return s;
  };
  auto a = opened("alice");
  auto b = opened("bob");
  value(a->desk, "create_profile");
  const std::string b_address = value(b->desk, "create_profile")["me"]["address"];
  value(b->desk, "publish");

  const std::string refused = rejection(a->desk, "start", {{"address", b_address}});
  EXPECT_TRUE(refused.starts_with("Your invitation was not delivered: the ledger's time when it landed (")) << refused;
  EXPECT_TRUE(refused.ends_with(" UTC). This computer's clock or the ledger's is wrong; starting again fails the same "
                                "way until they agree."))
      << refused;
  const json listed = value(a->desk, "conversations");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["epoch"], 0);
  EXPECT_EQ(listed[0]["inviting"], false);
  EXPECT_EQ(listed[0]["startedHere"], false);
  EXPECT_EQ(listed[0]["undelivered"], true);
  EXPECT_EQ(rejection(a->desk, "send", {{"id", listed[0]["id"]}, {"text", "hello?"}}),
            "refused: this conversation's invitation never reached the other person, so nothing can be sent in it");
}

}  // namespace
}  // namespace tessary::desk
