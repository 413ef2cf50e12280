// The view records' JSON, the message state rules, block times and the notice lists.
#include <filesystem>

#include "base/hex.hpp"
#include "chain/file_ledger.hpp"
#include "src/desk/conversations.hpp"
#include "src/desk/desk_state.hpp"
#include "tests/desk/desk_fixture.hpp"

namespace tessary::desk {
namespace {

namespace fs = std::filesystem;

// to_json writes each view's fields in declaration order, with camelCase keys, no spaces and an
// absent optional as null. In the text field the valid two-byte é passes through, while the lone
// byte that opens no valid UTF-8 sequence is replaced by the three-byte replacement sequence
// instead of throwing.
TEST(ViewJson, CompactKeysInOrderAndNeverThrows) {
  MessageView m{.id = 3, .outgoing = true, .sender = "S", .text = "caf\xc3\xa9 \xff", .state = "sent",
                .closure = false, .closed = 0, .closed_here = false, .slot = 9, .time = std::nullopt,
                .verified = true};
  EXPECT_EQ(json_text(to_json(m)),
            R"({"id":3,"outgoing":true,"sender":"S","text":"café )"
            "\xEF\xBF\xBD"
            R"(","state":"sent","closure":false,"closed":0,"closedHere":false,"slot":9,"time":null,"verified":true})");
  // An empty SyncReport still lists every key, with [] for requests and faults.
  EXPECT_EQ(json_text(to_json(SyncReport{})),
            R"({"requests":[],"received":0,"epochs":0,"resent":0,"posted":0,"waiting":0,"faults":[]})");
  // FundResult's unset code, message and signature print as null.
  EXPECT_EQ(json_text(to_json(FundResult{.address = "A", .state = "enough", .lamports = 3000000})),
            R"({"address":"A","state":"enough","lamports":3000000,"code":null,"message":null,"signature":null})");
  // The largest 64-bit value must come out digit for digit as finalizedSlot.
  EXPECT_EQ(json_text(to_json(StatusView{2, 18446744073709551615ULL, 3})),
            R"({"outbox":2,"finalizedSlot":18446744073709551615,"pollSeconds":3})");
  EXPECT_EQ(json_text(to_json(std::vector<ConversationView>{})), "[]");
}

// Fixture for the view functions: a temporary profile folder, a fake clock, and a DeskState whose
// config points at that folder and whose time_ledger is a file ledger in its ledger subfolder. No
// profile is opened.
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
    // The ledger reads the same fake clock, so advancing clock later changes which slots it can
    // date.
    auto ledger = chain::open_file_ledger(dir.path() / "ledger", chain::Address{}, clock);
    EXPECT_TRUE(ledger.has_value());
    state.time_ledger.emplace(std::move(*ledger));
  }
};

TEST(MessageViewState, RulesInOrder) {
  ViewState v;
  // Builds a message row; a nullopt slot leaves pos unset, as for a message with no place on the
  // ledger.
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
    bool undelivered;  // the conversation's invitation never reached the peer
    std::string state;
  };
  // Incoming rows are received whatever their flags or delivery. For outgoing rows an undelivered
  // conversation makes every post unsent; otherwise not_read wins over the slot, a slot of 100
  // with 100 passed as the third argument is finalized while 101 is only sent, and a row with no
  // position is unsent even without not_sent.
  const std::vector<Case> cases = {
      {row(false, 5, true, true), false, "received"},
      {row(false, std::nullopt, false, false), false, "received"},
      {row(true, 5, true, false), false, "not_read"},
      {row(true, 100, false, false), false, "finalized"},
      {row(true, 101, false, false), false, "sent"},
      {row(true, std::nullopt, false, true), false, "unsent"},
      // With no open profile there is no outbox to wait in.
      {row(true, std::nullopt, false, false), false, "unsent"},
      // Nobody read an undelivered conversation's posts, landed or not.
      {row(true, 5, true, false), true, "unsent"},
      {row(true, 100, false, false), true, "unsent"},
      {row(true, std::nullopt, false, false), true, "unsent"},
      {row(false, 100, false, false), true, "received"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_view(v.state, c.row, 100, c.undelivered).state, c.state);
}

TEST(MessageViewState, BlockTimesAreLearnedOnceAndMissesAskedAgain) {
  ViewState v;
  engine::MessageRow r{};
  r.pos = store::Pos{50, {}, 0};
  // Slot 50 lies ahead of this ledger's clock: no time, and nothing kept.
  EXPECT_EQ(message_view(v.state, r, 0, false).time, std::nullopt);
  // A miss is not cached, so the next call asks the ledger again.
  EXPECT_TRUE(v.state.block_times.empty());
  // A minute later by the fake clock the ledger can date slot 50, and the answer is stored in
  // block_times under that slot.
  v.clock.advance(std::chrono::seconds(60));
  const auto time = message_view(v.state, r, 0, false).time;
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(v.state.block_times.at(50), *time);
  // A known time is not asked again, even of a ledger that could no longer answer it.
  v.state.time_ledger.reset();
  EXPECT_EQ(message_view(v.state, r, 0, false).time, time);
}

// parse_notice_list splits on line ends: a \r before \n is dropped, inner empty lines stay, a
// final newline ends the last line without adding an empty one, and spaces and case are kept.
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
  // A list file that does not exist reads as an empty list, not as an error.
  EXPECT_EQ(read_notice_list(v.state, "unsent-notices"), std::vector<std::string>{});
  // An empty list still writes the file, with zero bytes.
  ASSERT_TRUE(write_notice_list(v.state, "unsent-notices", {}));
  EXPECT_EQ(fs::file_size(v.dir.path() / "unsent-notices"), 0u);
  // Duplicates are written and read back as they are; nothing here removes them.
  ASSERT_TRUE(write_notice_list(v.state, "started-here", {"ab", "ab", "cd"}));
  EXPECT_EQ(read_notice_list(v.state, "started-here"), (std::vector<std::string>{"ab", "ab", "cd"}));
  // One byte that is not valid text fails the whole read, and the message names the file.
  test_support::write_raw(v.dir.path() / "unsent-notices", as_bytes("ab\n\xff\n"));
  EXPECT_EQ(read_notice_list(v.state, "unsent-notices").error(), "reading unsent-notices: invalid data");
  fs::create_directory(v.dir.path() / "blocked");
  // A directory now holds started-here.tmp, so the save fails; the read that follows shows the
  // earlier list still there, so a failed save leaves the old contents.
  fs::rename(v.dir.path() / "blocked", v.dir.path() / "started-here.tmp");
  EXPECT_EQ(write_notice_list(v.state, "started-here", {"x"}).error(), "saving started-here: is a directory");
  EXPECT_EQ(read_notice_list(v.state, "started-here"), (std::vector<std::string>{"ab", "ab", "cd"}));

  // config now holds an error text instead of a LaunchConfig; both read and write return that text
  // unchanged.
  v.state.config = std::string("bad config");
  EXPECT_EQ(read_notice_list(v.state, "started-here").error(), "bad config");
  EXPECT_EQ(write_notice_list(v.state, "started-here", {}).error(), "bad config");
}

// A sync's report, and the conversations it lists in `unsent-notices`: only those whose fault says a
// message could not be sealed again, each once, and the list written only when it grew.
TEST(SyncReportOfASync, UnsentRuleAndNoticeListFailures) {
  // unsent is the refusal the report must treat as a message left unsent, down a ledger outage;
  // unsent_text and down_text are the sentences expected for each.
  const engine::EngineError unsent = engine::EngineError::refused(
      "a message could not be sealed again on the current epoch and was not sent: not found: the group's state");
  const engine::EngineError down = chain::LedgerError::unavailable("connection failed");
  const std::string unsent_text =
      "A message you sent after a key change could not be sealed again, so it was not sent. It is marked Not sent in "
      "the chat; send it again.";
  const std::string down_text = "The devnet gateway could not be reached. Nothing queued is lost; tried again next sync.";
  using Fault = engine::ConversationFault;
  struct Case {
    std::string name;
    std::optional<std::string> list_before;  // none: no file
    std::vector<Fault> faults;
    std::optional<std::string> list_after;   // the file's bytes afterwards; none: still no file
    std::vector<SyncFault> extra;            // faults the report adds after the sync's own
  };
  // In the second case the list becomes cd then ab, in the order of their first unsent fault: the
  // ab outage counts for nothing, the repeated cd adds nothing, and the fault with no conversation
  // is left out. AB does not match ab, so ids compare as written, and the blank line is kept. An
  // unreadable list is left as it is.
  const std::vector<Case> cases = {
      {"a clean sync reads the list and writes nothing", {}, {}, {}, {}},
      {"one line a conversation, in fault order",
       {},
       {{unsent, Bytes{0xCD}}, {down, Bytes{0xAB}}, {unsent, Bytes{0xAB}}, {unsent, Bytes{0xCD}}, {unsent, {}}},
       "cd\nab\n",
       {}},
      // "\r\n" survives only when the file is not written again.
      {"an id already listed is not written again", "cd\r\n", {{unsent, Bytes{0xCD}}}, "cd\r\n", {}},
      {"a new id keeps the old lines", "AB\n\n", {{unsent, Bytes{0xAB}}}, "AB\n\nab\n", {}},
      {"an unreadable list is one more fault", "\xff\n", {{unsent, Bytes{0xAB}}}, "\xff\n",
       {{std::nullopt, "reading unsent-notices: invalid data"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewState v;
    const fs::path list = v.dir.path() / "unsent-notices";
    if (c.list_before) test_support::write_raw(list, as_bytes(*c.list_before));
    engine::SyncSummary summary;
    // Request bytes 0x0F 0xA0 must come out as the lower-case hex 0fa0, leading zero kept.
    summary.requests = {Bytes{0x0F, 0xA0}};
    summary.received = 1;
    summary.epochs = 2;
    summary.resent = 3;
    summary.posted = 4;
    summary.waiting = 5;
    summary.faults = c.faults;

    // sync_report converts the summary and also updates unsent-notices in the profile folder.
    const SyncReport report = sync_report(v.state, summary);
    EXPECT_EQ(report.requests, std::vector<std::string>{"0fa0"});
    EXPECT_EQ(std::tuple(report.received, report.epochs, report.resent, report.posted, report.waiting),
              std::tuple(1u, 2u, 3u, 4u, 5u));
    // The report keeps one entry per sync fault, in order, then appends its own.
    ASSERT_EQ(report.faults.size(), c.faults.size() + c.extra.size());
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      const auto& f = c.faults[i];
      // A fault's conversation shows as lower-case hex, and a fault with none keeps none.
      EXPECT_EQ(report.faults[i].conversation, f.conversation ? std::optional(to_hex(*f.conversation)) : std::nullopt);
      EXPECT_EQ(report.faults[i].error, f.error == unsent ? unsent_text : down_text);
    }
    for (std::size_t i = 0; i < c.extra.size(); ++i) EXPECT_EQ(report.faults[c.faults.size() + i], c.extra[i]);
    // The file exists afterwards exactly when the case expects bytes; a clean sync with no file
    // creates none.
    EXPECT_EQ(fs::exists(list), c.list_after.has_value());
    if (c.list_after) {
      EXPECT_EQ(test_support::read_raw(list), Bytes(c.list_after->begin(), c.list_after->end()));
    }
  }

  // A list that cannot be saved: the report still answers, with the failure as one more fault.
  ViewState v;
  // A directory at unsent-notices.tmp makes the save of the list fail.
  fs::create_directory(v.dir.path() / "unsent-notices.tmp");
  engine::SyncSummary summary;
  summary.posted = 2;
  summary.faults = {{unsent, Bytes{0xAB}}};
  const SyncReport report = sync_report(v.state, summary);
  EXPECT_EQ(report.posted, 2u);
  ASSERT_EQ(report.faults.size(), 2u);
  EXPECT_EQ(report.faults[0], (SyncFault{"ab", unsent_text}));
  // The save failure is added with no conversation and its own text, and no list file is left
  // behind.
  EXPECT_EQ(report.faults[1], (SyncFault{std::nullopt, "saving unsent-notices: is a directory"}));
  EXPECT_FALSE(fs::exists(v.dir.path() / "unsent-notices"));
}

// A fault of a conversation that this sync left undelivered is never worded as one tried again;
// the same fault elsewhere is.
TEST(SyncReportOfASync, AConversationLeftUndeliveredIsNotTriedAgain) {
  ViewState v;
  const engine::EngineError refused = chain::LedgerError::invalid_request("refused");
  engine::SyncSummary summary;
  summary.faults = {{refused, Bytes{0xAB}}, {refused, Bytes{0xCD}}, {refused, {}}};
  // The third argument names the conversations this sync left undelivered: ab gets the start-again
  // sentence, while cd and the fault with no conversation get the error's text followed by Tried
  // again next sync.
  const SyncReport report = sync_report(v.state, summary, {Bytes{0xAB}});
  const std::vector<SyncFault> want = {
      {"ab", "Your invitation was not delivered. Start the conversation again."},
      {"cd", "invalid ledger request: refused. Tried again next sync."},
      {std::nullopt, "invalid ledger request: refused. Tried again next sync."},
  };
  EXPECT_EQ(report.faults, want);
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
  // Rows count only if outgoing, without a position, with the exact text and with an id above the
  // third argument; with 0 both 4 and 7 qualify, and 7, the latest, answers.
  EXPECT_EQ(find_queued_message(rows, "hi", 0)->id, 7u);
  EXPECT_EQ(find_queued_message(rows, "hi", 6)->id, 7u);
  // An older waiting message with the same text does not answer for a send that queued nothing.
  EXPECT_EQ(find_queued_message(rows, "hi", 7), nullptr);
  // The text must match exactly; a trailing space finds nothing.
  EXPECT_EQ(find_queued_message(rows, "hi ", 0), nullptr);
}

}  // namespace
}  // namespace tessary::desk
