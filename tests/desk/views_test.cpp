// The view records' JSON, the message state rules, block times and the notice lists.
#include <filesystem>

#include "chain/file_ledger.hpp"
#include "src/desk/conversations.hpp"
#include "src/desk/desk_state.hpp"
#include "tests/desk/desk_fixture.hpp"

namespace tessary::desk {
namespace {

namespace fs = std::filesystem;

TEST(ViewJson, CompactKeysInOrderAndNeverThrows) {
  MessageView m{.id = 3, .outgoing = true, .sender = "S", .text = "caf\xc3\xa9 \xff", .state = "sent",
                .closure = false, .closed = 0, .closed_here = false, .slot = 9, .time = std::nullopt,
                .verified = true};
  EXPECT_EQ(json_text(to_json(m)),
            R"({"id":3,"outgoing":true,"sender":"S","text":"café )"
            "\xEF\xBF\xBD"
            R"(","state":"sent","closure":false,"closed":0,"closedHere":false,"slot":9,"time":null,"verified":true})");
  EXPECT_EQ(json_text(to_json(SyncReport{})),
            R"({"requests":[],"received":0,"epochs":0,"resent":0,"posted":0,"waiting":0,"faults":[]})");
  EXPECT_EQ(json_text(to_json(FundResult{.address = "A", .state = "enough", .lamports = 3000000})),
            R"({"address":"A","state":"enough","lamports":3000000,"code":null,"message":null,"signature":null})");
  EXPECT_EQ(json_text(to_json(StatusView{2, 18446744073709551615ULL, 3})),
            R"({"outbox":2,"finalizedSlot":18446744073709551615,"pollSeconds":3})");
  EXPECT_EQ(json_text(to_json(std::vector<ConversationView>{})), "[]");
}

struct ViewState {
  test_support::TempDir dir{"tessary-views"};
  tools::FakeClock clock{1'700'000'000'000};
  DeskState state;
  ViewState() {
    LaunchConfig c;
    c.profile_dir = dir.path();
    c.ledger_spec = LedgerSpec{LedgerSpec::Kind::File, (dir.path() / "ledger").native()};
    state.config = c;
    state.progress = std::make_shared<ProgressCell>();
    auto ledger = chain::open_file_ledger(dir.path() / "ledger", chain::Address{}, clock);
    EXPECT_TRUE(ledger.has_value());
    state.time_ledger.emplace(std::move(*ledger));
  }
};

TEST(MessageViewState, RulesInOrder) {
  ViewState v;
  auto row = [](bool outgoing, std::optional<std::uint64_t> slot, bool not_read, bool not_sent) {
    engine::MessageRow r{};
    r.outgoing = outgoing;
    if (slot) r.pos = store::Pos{*slot, {}, 0};
    r.not_read = not_read;
    r.not_sent = not_sent;
    return r;
  };
  struct Case {
    engine::MessageRow row;
    std::string state;
  };
  const std::vector<Case> cases = {
      {row(false, 5, true, true), "received"},
      {row(false, std::nullopt, false, false), "received"},
      {row(true, 5, true, false), "not_read"},
      {row(true, 100, false, false), "finalized"},
      {row(true, 101, false, false), "sent"},
      {row(true, std::nullopt, false, true), "unsent"},
      // With no open profile there is no outbox to wait in.
      {row(true, std::nullopt, false, false), "unsent"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_view(v.state, c.row, 100).state, c.state);
}

TEST(MessageViewState, BlockTimesAreLearnedOnceAndMissesAskedAgain) {
  ViewState v;
  engine::MessageRow r{};
  r.pos = store::Pos{50, {}, 0};
  // Slot 50 lies ahead of this ledger's clock: no time, and nothing kept.
  EXPECT_EQ(message_view(v.state, r, 0).time, std::nullopt);
  EXPECT_TRUE(v.state.block_times.empty());
  v.clock.advance(std::chrono::seconds(60));
  const auto time = message_view(v.state, r, 0).time;
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(v.state.block_times.at(50), *time);
  // A known time is not asked again, even of a ledger that could no longer answer it.
  v.state.time_ledger.reset();
  EXPECT_EQ(message_view(v.state, r, 0).time, time);
}

TEST(NoticeLists, FormatAndFailures) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"ab\n", {"ab"}},
      {"ab\r\ncd", {"ab", "cd"}},
      {"ab\n\ncd\n", {"ab", "", "cd"}},
      {"AB \n", {"AB "}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(parse_notice_list(text), lines) << text;

  ViewState v;
  EXPECT_EQ(read_notice_list(v.state, "unsent-notices"), std::vector<std::string>{});
  ASSERT_TRUE(write_notice_list(v.state, "unsent-notices", {}));
  EXPECT_EQ(fs::file_size(v.dir.path() / "unsent-notices"), 0u);
  ASSERT_TRUE(write_notice_list(v.state, "started-here", {"ab", "ab", "cd"}));
  EXPECT_EQ(read_notice_list(v.state, "started-here"), (std::vector<std::string>{"ab", "ab", "cd"}));
  test_support::write_raw(v.dir.path() / "unsent-notices", as_bytes("ab\n\xff\n"));
  EXPECT_EQ(read_notice_list(v.state, "unsent-notices").error(), "reading unsent-notices: invalid data");
  fs::create_directory(v.dir.path() / "blocked");
  fs::rename(v.dir.path() / "blocked", v.dir.path() / "started-here.tmp");
  EXPECT_EQ(write_notice_list(v.state, "started-here", {"x"}).error(), "saving started-here: is a directory");
  EXPECT_EQ(read_notice_list(v.state, "started-here"), (std::vector<std::string>{"ab", "ab", "cd"}));

  v.state.config = std::string("bad config");
  EXPECT_EQ(read_notice_list(v.state, "started-here").error(), "bad config");
  EXPECT_EQ(write_notice_list(v.state, "started-here", {}).error(), "bad config");
}

TEST(FindQueuedMessage, OnlyThisSendsMessageAnswers) {
  auto row = [](std::uint64_t id, bool outgoing, bool positioned, std::string text) {
    engine::MessageRow r{};
    r.id = id;
    r.outgoing = outgoing;
    if (positioned) r.pos = store::Pos{1, {}, 0};
    r.text = std::move(text);
    return r;
  };
  const std::vector<engine::MessageRow> rows = {row(1, true, true, "hi"), row(4, true, false, "hi"),
                                                row(6, false, false, "hi"), row(7, true, false, "hi")};
  EXPECT_EQ(find_queued_message(rows, "hi", 0)->id, 7u);
  EXPECT_EQ(find_queued_message(rows, "hi", 6)->id, 7u);
  // An older waiting message with the same text does not answer for a send that queued nothing.
  EXPECT_EQ(find_queued_message(rows, "hi", 7), nullptr);
  EXPECT_EQ(find_queued_message(rows, "hi ", 0), nullptr);
}

}  // namespace
}  // namespace tessary::desk
