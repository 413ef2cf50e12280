// Each key of the conversation and identity views against a real engine's records with one flag
// set at a time, the device states at the edges of the judged slot, and the commands that word or
// change what those views show.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <variant>

#include "base/hex.hpp"
#include "chain/identity.hpp"
#include "chain/identity_directory.hpp"
#include "engine/requests.hpp"
#include "core/base58.hpp"
#include "src/desk/conversations.hpp"
#include "src/desk/ledger_select.hpp"
#include "tests/desk/engine_state_fixture.hpp"
#include "tools/faulty_file_ops.hpp"

namespace tessary::desk {
namespace {

namespace fs = std::filesystem;
using testing::EngineDeskState;

std::string file_text(const fs::path& p) {
  const auto b = test_support::read_raw(p);
  return std::string(b.begin(), b.end());
}

store::Bytes32 filled32(std::uint8_t b) {
  store::Bytes32 a{};
  a.fill(b);
  return a;
}

// A conversation with every flag clear, so each case shows the one key it sets.
store::ConvRec plain_conversation(const store::Bytes32& peer) {
  store::ConvRec c;
  c.id = Bytes{0xC0, 0x01};
  c.peer = peer;
  c.state = store::ConvState::Request;
  c.answered = false;
  return c;
}

// A peer on the same chain whose device is in its wallet's record and whose key packages are
// published, so a start with its wallet goes as far as the ledger lets it.
void publish_peer(EngineDeskState& s, const store::Bytes32& wallet) {
  auto peer = engine::create_engine(s.dir.path() / core::base58_encode(wallet), s.state.launch_config()->key_store,
                                    wallet, s.chain.one(), s.chain.two(), *s.state.identity_source,
                                    s.state.options.engine);
  ASSERT_TRUE(peer.has_value()) << engine::to_string(peer.error());
  auto ids = chain::open_identity_directory(s.dir.path());
  ASSERT_TRUE(ids.has_value());
  ASSERT_TRUE(chain::file_add_device(*ids, wallet, peer->device_key(), 1));
  ASSERT_TRUE(engine::publish_packages(*peer).has_value());
}

TEST(ConversationViewKeys, EachFlagShowsUnderItsOwnKey) {
  EngineDeskState s;
  const store::Bytes32 peer = filled32(0x11);
  const std::string peer_text = core::base58_encode(peer);
  const Json plain = Json::parse(R"({"id":"c001","peer":")" + peer_text +
                                 R"(","state":"request","peerVerified":false,"epoch":0,"messages":0,"inviting":false,)"
                                 R"("stuck":false,"unsent":false,"retired":false,"startedHere":false,)"
                                 R"("closedByPeer":false,"renewedBy":null,"renewalDeclined":false,"answered":false,)"
                                 R"("last":null,"undelivered":false})");
  store::CandRec waiting;
  waiting.status.value = store::CandStatus::Unresolved{Bytes{1}, {10, 400, 760}};

  store::MsgRec message;
  message.id = 9;
  message.conv = Bytes{0xC0, 0x01};
  message.sender = peer;
  message.text = "hi";
  message.pos = store::Pos{40, {}, 0};
  message.verified = true;
  // Landed, and shown as finalized anywhere but in an undelivered conversation.
  store::MsgRec mine = message;
  mine.outgoing = true;
  mine.sender = s.engine().wallet();

  struct Case {
    std::string name;
    std::function<void(store::ConvRec&)> change;
    std::string unsent_list;   // file content; empty: no file
    std::string started_list;
    std::vector<store::MsgRec> messages;
    Json keys;  // what differs from the plain view
  };
  const std::vector<Case> cases = {
      {"active", [](auto& c) { c.state = store::ConvState::Active; }, "", "", {}, {{"state", "active"}}},
      {"peerVerified", [](auto& c) { c.peer_verified = true; }, "", "", {}, {{"peerVerified", true}}},
      {"epoch", [](auto& c) { c.epoch.number = 7; }, "", "", {}, {{"epoch", 7}}},
      {"inviting", [](auto& c) { c.pending_invite = store::InviteRec{}; }, "", "", {}, {{"inviting", true}}},
      {"stuck", [&](auto& c) { c.candidates = {waiting}; }, "", "", {}, {{"stuck", true}}},
      {"unsent", [](auto&) {}, "ab\nc001\n", "", {}, {{"unsent", true}}},
      {"retired", [](auto& c) { c.retired = true; }, "", "", {}, {{"retired", true}}},
      {"startedHere", [](auto&) {}, "", "c001\n", {}, {{"startedHere", true}}},
      {"closedByPeer", [](auto& c) { c.closed_by_peer = true; }, "", "", {}, {{"closedByPeer", true}}},
      {"renewedBy", [](auto& c) { c.renewed_by = std::pair{Bytes{0xBE, 0xEF}, 5}; }, "", "", {}, {{"renewedBy", "beef"}}},
      {"renewalDeclined",
       [](auto& c) {
         c.renewed_by = std::pair{Bytes{0xBE, 0xEF}, 5};
         c.renewal_declined = true;
       },
       "", "", {}, {{"renewedBy", "beef"}, {"renewalDeclined", true}}},
      {"renewalDeclined without renewedBy", [](auto& c) { c.renewal_declined = true; }, "", "", {}, Json::object()},
      {"answered", [](auto& c) { c.answered = true; }, "", "", {}, {{"answered", true}}},
      {"messages and last", [](auto&) {}, "", "", {message},
       {{"messages", 1},
        {"last",
         {{"id", 9}, {"outgoing", false}, {"sender", peer_text}, {"text", "hi"}, {"state", "received"},
          {"closure", false}, {"closed", 0}, {"closedHere", false}, {"slot", 40}, {"time", nullptr},
          {"verified", true}}}}},
      {"undelivered", [](auto& c) { c.undelivered = true; }, "", "", {mine},
       {{"undelivered", true},
        {"messages", 1},
        {"last",
         {{"id", 9}, {"outgoing", true}, {"sender", core::base58_encode(s.engine().wallet())}, {"text", "hi"},
          {"state", "unsent"}, {"closure", false}, {"closed", 0}, {"closedHere", false}, {"slot", 40},
          {"time", nullptr}, {"verified", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::ConvRec rec = plain_conversation(peer);
    c.change(rec);
    auto& records = s.engine().records();
    records.conversations = {rec};
    records.messages = c.messages;
    fs::remove(s.folder() / "unsent-notices");
    fs::remove(s.folder() / "started-here");
    if (!c.unsent_list.empty()) test_support::write_raw(s.folder() / "unsent-notices", as_bytes(c.unsent_list));
    if (!c.started_list.empty()) test_support::write_raw(s.folder() / "started-here", as_bytes(c.started_list));

    Json want = plain;
    for (const auto& [key, v] : c.keys.items()) want[key] = v;
    const auto views = desk_conversations(s.state);
    ASSERT_TRUE(views.has_value()) << views.error();
    EXPECT_EQ(json_text(to_json(*views)), json_text(Json::array({want})));
  }
}

// A landed message of this device reads by its own conversation's fate: finalized where the peer
// joined, unsent where the invitation never reached them.
TEST(MessageStates, ALandedMessageOfAnUndeliveredConversationReadsUnsent) {
  EngineDeskState s;
  store::ConvRec delivered = plain_conversation(filled32(0x11));
  delivered.state = store::ConvState::Active;
  store::ConvRec lost = delivered;
  lost.id = Bytes{0xC0, 0x02};
  lost.undelivered = true;
  auto landed = [&](std::uint64_t id, const Bytes& conv) {
    store::MsgRec m;
    m.id = id;
    m.conv = conv;
    m.outgoing = true;
    m.sender = s.engine().wallet();
    m.text = "hi";
    m.pos = store::Pos{40, {}, 0};
    m.verified = true;
    return m;
  };
  s.engine().records().conversations = {delivered, lost};
  s.engine().records().messages = {landed(1, delivered.id), landed(2, lost.id)};

  const std::vector<std::pair<std::string, std::string>> cases = {{"c001", "finalized"}, {"C002", "unsent"}};
  for (const auto& [id, state] : cases) {
    SCOPED_TRACE(id);
    const auto views = desk_messages(s.state, id);
    ASSERT_TRUE(views.has_value()) << views.error();
    const Json answer = Json::parse(json_text(to_json(*views)));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]["state"], state);
    EXPECT_EQ(answer[0]["slot"], 40);
  }
}

// Entries are judged at the finalized slot (100 here) by their active and revoked slots.
TEST(IdentityViewKeys, FileRecordWithDeviceStatesAtTheEdges) {
  EngineDeskState s;
  const store::Bytes32 wallet = s.engine().wallet();
  const chain::Address device = s.engine().device_key();
  const chain::Address other = filled32(0x22);
  chain::IdentityRecord record;
  record.wallet = wallet;
  record.kind = chain::IdentityKind::Bot;
  record.devices = {
      {device, 3, 100, 0, 0},          // active at the slot itself, never revoked
      {filled32(0x31), 4, 101, 0, 0},  // active one slot later
      {filled32(0x32), 5, 6, 100, 0},  // revoked at the slot itself
      {filled32(0x33), 7, 8, 101, 0},  // revoked one slot later
  };
  const fs::path path = chain::record_path(s.dir.path(), wallet);
  test_support::write_raw(path, as_bytes(chain::encode_identity_record(record)));

  auto device_json = [](const chain::Address& key, int added, int active, int revoked, const char* state,
                        bool mine) {
    return Json{{"key", core::base58_encode(key)}, {"addedSlot", added}, {"activeSlot", active},
                {"revokedSlot", revoked}, {"state", state}, {"thisDevice", mine}};
  };
  const Json own = {{"wallet", core::base58_encode(wallet)},
                    {"source", "file"},
                    {"record", nullptr},
                    {"exists", true},
                    {"kind", "bot"},
                    {"seq", nullptr},
                    {"updatedSlot", nullptr},
                    {"readAt", 100},
                    {"devices",
                     {device_json(device, 3, 100, 0, "authorized", true),
                      device_json(filled32(0x31), 4, 101, 0, "pending", false),
                      device_json(filled32(0x32), 5, 6, 100, "revoked", false),
                      device_json(filled32(0x33), 7, 8, 101, "authorized", false)}}};
  const Json none = {{"wallet", core::base58_encode(other)},
                     {"source", "file"},
                     {"record", nullptr},
                     {"exists", false},
                     {"kind", nullptr},
                     {"seq", nullptr},
                     {"updatedSlot", nullptr},
                     {"readAt", 100},
                     {"devices", Json::array()}};
  const std::vector<std::pair<std::string, Json>> cases = {{"", own}, {" " + core::base58_encode(other), none}};
  for (const auto& [address, want] : cases) {
    const auto view = desk_identity(s.state, address);
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_EQ(json_text(to_json(*view)), json_text(want)) << address;
  }
}

TEST(IdentityViewKeys, ReadFailuresAreReworded) {
  EngineDeskState s;
  const store::Bytes32 wallet = s.engine().wallet();
  const fs::path path = chain::record_path(s.dir.path(), wallet);
  struct Case {
    std::string name;
    int err;              // the record file fails to open with this; 0: it holds `content`
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a read that timed out", ETIMEDOUT, "", "The record could not be read because the network could not be reached."},
      {"a read refused", EACCES, "",
       "The record could not be read: identity source unavailable: reading a record: permission denied."},
      {"a damaged record", 0, "{",
       "The record could not be read: " + chain::decode_identity_record("{").error().text() + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::FaultyFileOps files;
    if (c.err != 0) files.fail(tools::FileCall::Open, c.err, path.filename().native());
    test_support::write_raw(path, as_bytes(c.content));
    s.state.identity_source.emplace(chain::IdentityDirectory{s.dir.path(), &files});
    const auto view = desk_identity(s.state, "");
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), c.want);
  }
}

TEST(IdentityViewKeys, AnIdentitiesFolderHoldsTheRecordsInItsSubfolder) {
  test_support::TempDir dir("tessary-identities");
  const store::Bytes32 wallet = filled32(0x44);
  chain::IdentityRecord there{wallet, chain::IdentityKind::Person, {{filled32(1), 1, 1, 0, 0}}};
  chain::IdentityRecord beside_the_ledger{wallet, chain::IdentityKind::Bot, {}};
  const fs::path folder = dir.path() / "ids";
  const fs::path ledger = dir.path() / "ledger";
  fs::create_directories(folder / "identities");
  fs::create_directories(ledger / "identities");
  test_support::write_raw(chain::record_path(folder, wallet), as_bytes(chain::encode_identity_record(there)));
  test_support::write_raw(chain::record_path(ledger, wallet),
                          as_bytes(chain::encode_identity_record(beside_the_ledger)));

  const auto source = open_identity_source(LedgerSpec{LedgerSpec::Kind::File, ledger.native()}, folder, MapEnv());
  ASSERT_TRUE(source.has_value()) << source.error();
  ASSERT_NE(source->directory(), nullptr);
  const auto read = chain::file_read_identity_record(*source->directory(), wallet);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, std::optional(there));
}

TEST(UnsentNotice, DismissRemovesEveryLineOfTheConversation) {
  EngineDeskState s;
  s.engine().records().conversations = {plain_conversation(filled32(0x11))};
  test_support::write_raw(s.folder() / "unsent-notices", as_bytes("c001\nab\nc001\n"));
  ASSERT_TRUE(desk_dismiss_unsent(s.state, " C001 ").has_value());
  EXPECT_EQ(file_text(s.folder() / "unsent-notices"), "ab\n");
}

// A start that fails while a stuck conversation with the same peer stands in the way says that
// setting it aside may be what failed; any other failed start passes the engine's text on.
TEST(StartWording, AStuckConversationWithThePeerChangesTheFailuresWords) {
  EngineDeskState s;
  const store::Bytes32 peer = filled32(0x11);
  const std::string address = core::base58_encode(peer);
  store::CandRec waiting;
  waiting.status.value = store::CandStatus::Unresolved{Bytes{1}, {10, 400, 760}};
  auto conversation = [&](const store::Bytes32& with, bool stuck, bool retired) {
    store::ConvRec c = plain_conversation(with);
    c.state = store::ConvState::Active;
    if (stuck) c.candidates = {waiting};
    c.retired = retired;
    return c;
  };
  // The peer has published nothing, so every start fails the same way.
  s.engine().records().conversations = {conversation(peer, false, false)};
  const auto plain = desk_start(s.state, address);
  ASSERT_FALSE(plain.has_value());
  const std::string engine_text = plain.error();
  ASSERT_FALSE(engine_text.ends_with(".")) << engine_text;

  struct Case {
    std::string name;
    store::ConvRec existing;
    bool worded;
  };
  const std::vector<Case> cases = {
      {"stuck with the peer", conversation(peer, true, false), true},
      {"stuck with the peer but retired", conversation(peer, true, true), false},
      {"stuck with another peer", conversation(filled32(0x12), true, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.engine().records().conversations = {c.existing};
    const auto started = desk_start(s.state, address);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(),
              c.worded ? "No new conversation was started. Starting again first sets the stuck one aside, and either "
                         "that or the start itself failed: " +
                             engine_text + ". Try again."
                       : engine_text);
  }
}

// Block times two hours behind this machine's clock put the landing of every invitation before the
// invited package's lifetime. The start and the sync tell it in the same words, with dates, and a
// stuck conversation with the peer changes nothing in them: a new conversation was started after all.
TEST(StartWording, AnInvitationRefusedAtItsLandingIsToldAlikeByTheStartAndTheSync) {
  EngineDeskState s;
  const store::Bytes32 bob_wallet = filled32(0xB0);
  ASSERT_NO_FATAL_FAILURE(publish_peer(s, bob_wallet));
  s.chain.set_block_time_base(1'700'000'000 - 7'200);
  const std::string address = core::base58_encode(bob_wallet);
  const std::string refused =
      "Your invitation was not delivered: the ledger's time when it landed (2023-11-14 20:15 UTC) is earlier than the "
      "moment the other person's key package became valid (2023-11-14 21:13 UTC). This computer's clock or the "
      "ledger's is wrong; starting again fails the same way until they agree.";
  auto live_with_bob = [&] {
    std::vector<ConversationView> live;
    const auto views = desk_conversations(s.state);
    EXPECT_TRUE(views.has_value());
    for (const auto& v : views.value_or(std::vector<ConversationView>{}))
      if (v.peer == address && !v.retired) live.push_back(v);
    return live;
  };

  const auto first = desk_start(s.state, address);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), refused);
  auto live = live_with_bob();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].undelivered);

  store::ConvRec stuck = plain_conversation(bob_wallet);
  stuck.id = Bytes{0x5C};
  stuck.state = store::ConvState::Active;
  stuck.candidates = {store::CandRec{{}, {store::CandStatus::Unresolved{Bytes{1}, {10, 400, 760}}}}};
  s.engine().records().conversations.push_back(stuck);
  const auto again = desk_start(s.state, address);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), refused);
  live = live_with_bob();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].undelivered);

  // The start's posting fails, so its own sync cannot see the landing; the next sync does.
  s.chain.view(1).failures[tools::LedgerOp::Post] = chain::LedgerError::unavailable("connection failed");
  const auto posted_later = desk_start(s.state, address);
  ASSERT_TRUE(posted_later.has_value()) << posted_later.error();
  s.chain.view(1).failures.clear();
  const auto synced = desk_sync(s.state);
  ASSERT_TRUE(synced.has_value()) << synced.error();
  EXPECT_EQ(synced->faults, std::vector<SyncFault>{(SyncFault{*posted_later, refused})});
}

bool commit_at_head(const engine::Engine& e) {
  const auto& outbox = e.records().outbox;
  return !outbox.empty() && std::holds_alternative<store::OutboxPurpose::Commit>(outbox.front().purpose.value);
}

// A start whose posts cannot reach the ledger answers its conversation, with the invitation's commit
// waiting in the outbox.
std::string start_unposted(EngineDeskState& s, const store::Bytes32& peer) {
  s.posts->refuse = [] { return std::optional(chain::LedgerError::unavailable("connection failed")); };
  const auto started = desk_start(s.state, core::base58_encode(peer));
  EXPECT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(commit_at_head(s.engine()));
  return started.value_or("");
}

// The ledger refuses the commit that holds the invitation as a request it will never take.
void refuse_the_commit(EngineDeskState& s) {
  s.posts->refuse = [&s]() -> std::optional<chain::LedgerError> {
    if (!commit_at_head(s.engine())) return std::nullopt;
    return chain::LedgerError::invalid_request("the transaction is too large");
  };
}

// Only the conversation this sync left undelivered is worded as such. One undelivered before it and
// another one, both failing in the same sync, keep the wording of their own faults.
TEST(UndeliveredWording, ASyncWordsOnlyTheConversationItLeftUndelivered) {
  EngineDeskState s;
  const store::Bytes32 bob = filled32(0xB0);
  ASSERT_NO_FATAL_FAILURE(publish_peer(s, bob));
  const std::string lost = start_unposted(s, bob);

  // Neither has a group behind it, so each walk of theirs fails.
  store::ConvRec before = plain_conversation(filled32(0x11));
  before.state = store::ConvState::Active;
  before.undelivered = true;
  store::ConvRec other = before;
  other.id = Bytes{0xC0, 0x02};
  other.undelivered = false;
  s.engine().records().conversations.push_back(before);
  s.engine().records().conversations.push_back(other);
  ASSERT_TRUE(engine::save_state(s.engine()).has_value());

  refuse_the_commit(s);
  const auto synced = desk_sync(s.state);
  ASSERT_TRUE(synced.has_value()) << synced.error();
  EXPECT_TRUE(conversation_undelivered(s.state, *from_hex(lost)));
  std::map<std::string, std::string> worded;
  for (const auto& f : synced->faults) {
    ASSERT_TRUE(f.conversation.has_value()) << f.error;
    EXPECT_FALSE(worded.contains(*f.conversation)) << *f.conversation;
    worded[*f.conversation] = f.error;
  }
  ASSERT_EQ(worded.size(), 3u);
  EXPECT_EQ(worded[lost], "Your invitation was not delivered. Start the conversation again.");
  for (const std::string id : {"c001", "c002"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(worded[id].ends_with(". Tried again next sync.")) << worded[id];
  }
  EXPECT_EQ(worded["c001"], worded["c002"]);
}

// The send's own posting gives up the commit that holds the invitation, after its catch-up sync
// left it queued: the message lands at a tag nobody reads, and the reply says it was not sent.
TEST(UndeliveredWording, ASendWhosePostingGivesUpTheInvitationAnswersUnsent) {
  EngineDeskState s;
  const store::Bytes32 bob = filled32(0xB0);
  ASSERT_NO_FATAL_FAILURE(publish_peer(s, bob));
  const std::string id = start_unposted(s, bob);

  // Until the send queues its message nothing reaches the ledger; then the commit is refused.
  s.posts->refuse = [&s]() -> std::optional<chain::LedgerError> {
    if (s.engine().records().messages.empty()) return chain::LedgerError::unavailable("connection failed");
    if (commit_at_head(s.engine())) return chain::LedgerError::invalid_request("the transaction is too large");
    return std::nullopt;
  };
  const auto sent = desk_send(s.state, id, "hello?");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE(conversation_undelivered(s.state, *from_hex(id)));
  EXPECT_TRUE(sent->slot.has_value()) << "the message itself landed";
  EXPECT_EQ(sent->state, "unsent");
}

}  // namespace
}  // namespace tessary::desk
