/*
 * GoogleTest cases for the JSON form of `Records`: plain encoding, reading, encoding in place into
 * a kept `SecretBytes` buffer, `assign_records`, error texts, and the ordering of `Pos`. Small
 * helpers build filled byte arrays, positions and JSON fragments. `populated()` builds one value
 * that every round-trip and assignment test reuses. The reading rules sit in one table of `Case`
 * entries. `run` feeds each entry to `decode_records`, then either checks the value and that the
 * writer's output reads back equal, or checks the refusal's category and, when given, its exact
 * detail.
 */
#include "store/records_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace tessary::store {
namespace {

using Cat = RecordsCategory;
// Largest u64. It is used for boundary values throughout, and its decimal form
// 18446744073709551615 is searched for in the written text.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every byte is set to `v`, so the 32-byte values in `populated()` differ only by fill byte, and
// each one's JSON is `nums(32, v)`.
ByteArray<32> b32(std::uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// The signature is filled with `sig`. The JSON forms below write it as 64 numbers, so `pos(5, 9,
// 2)` reads back from `POS`.
Pos pos(std::uint64_t slot, std::uint8_t sig, std::uint16_t ix) {
  Pos p;
  p.slot = slot;
  p.signature.fill(sig);
  p.instruction = ix;
  return p;
}

// "[v,v,...]" with n elements, the last one replaced when given.
std::string nums(std::size_t n, int v, std::optional<int> last = {}) {
  // Worked example: `nums(3, 7, 256)` gives "7" at i=0, ",7" at i=1, and ",256" at i=2 because
  // that is the last index and `last` is set, so the result is "[7,7,256]". With n = 0 the result
  // is "[]".
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += std::to_string(i + 1 == n && last ? *last : v);
  }
  return s + "]";
}

// Copies the written bytes into a string so the output can be compared with string literals.
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

Result<Records, RecordsError> decode(std::string_view json) { return decode_records(as_bytes(json)); }

// `EXPECT_TRUE` records a failed encode without ending the test. The empty string returned then
// makes the caller's comparison fail as well.
std::string encode(const Records& r) {
  auto out = encode_records(r);
  EXPECT_TRUE(out.has_value());
  return out ? text(*out) : std::string();
}

// A value that holds every variant of every enumeration, every optional both ways, and the
// extremes of every width.
Records populated() {
  // Each field is filled so that equality after a round trip or an assignment compares real
  // content, not defaults.
  Records r;
  r.wallet = b32(1);
  // One package holds the largest values and the other holds empty bytes, false and zeros.
  r.packages = {{{0xAB, 0xCD}, true, 10, kMax}, {{}, false, 0, 0}};
  r.inbox_cursor = pos(kMax, 0xFF, 65535);
  // The second retry count is u32 max. It sits beside a position of all zeros.
  r.inbox_retry = {{pos(3, 4, 5), 2}, {pos(0, 0, 0), std::numeric_limits<std::uint32_t>::max()}};
  r.inbox_pending = {{pos(9, 8, 7), 1, 700}};
  r.seen_bundles = {b32(0), b32(255)};

  ConvRec request;
  request.id = {1, 2, 3};
  request.peer = b32(2);
  request.state = ConvState::Request;
  // The request's epoch leaves both optional members empty, while `active` below fills them.
  request.epoch = {0, b32(3), b32(4), 0, std::nullopt, std::nullopt, 0};
  request.answered = false;

  ConvRec active;
  active.id = {9};
  active.peer = b32(5);
  active.state = ConvState::Active;
  active.peer_verified = true;
  active.epoch = {kMax, b32(6), b32(7), 100, b32(8), pos(11, 12, 13), 99};
  active.previous = PastRec{b32(9), b32(10), pos(1, 1, 1), 400, 250, {0, 1, 4294967295u}};
  // One candidate for each of the four `CandStatus` alternatives. The Valid text holds a quote, a
  // newline and a control byte, so the writer must escape all three.
  active.candidates = {
      {pos(20, 1, 0), {CandStatus::Own{}}},
      {pos(21, 2, 0), {CandStatus::Valid{b32(11), "staged \"text\"\n\x01", {1, 2}}}},
      {pos(22, 3, 0), {CandStatus::Unresolved{{5, 6, 7}, {800, kMax}}}},
      {pos(23, 4, 0), {CandStatus::Invalid{}}},
  };
  active.own_posts = {{4, b32(12)}};
  active.sent_since_update = 17;
  active.last_update = 1700000000;
  active.needs_update = true;
  active.pending_invite = InviteRec{{0xDE, 0xAD}, {{b32(13), {1}}, {b32(14), {}}}};
  active.undelivered = true;
  active.retired = true;
  active.replaces = {{{7, 7}, 3}};
  active.closed_by_peer = true;
  active.renewed_by = std::pair{Bytes{8}, std::uint64_t{555}};
  active.answered = true;
  active.renewal_declined = true;
  active.peer_device = b32(15);
  // This sets the optional to zero. A set zero must survive the round trip separately from the
  // null that an unset field writes.
  active.heard_epoch = 0;
  active.closure_requeues = 3;
  r.conversations = {request, active};

  MsgRec out;
  out.id = 1;
  out.conv = {9};
  out.outgoing = true;
  out.sender = b32(1);
  // The text mixes multibyte UTF-8, a backslash, a slash, a tab and DEL. Some of these must be
  // escaped and others passed through unchanged.
  out.text = "héllo \xF0\x9F\x98\x80 \\ / \t\x7F";
  out.epoch = 4;
  out.verified = true;
  out.digest = b32(26);
  // The closure message keeps id, outgoing, text and the other fields at their defaults, and sets
  // the optional `closes` and `closer` that `out` leaves empty.
  MsgRec closure;
  closure.conv = {1, 2, 3};
  closure.sender = b32(2);
  closure.pos = pos(30, 31, 32);
  closure.not_sent = true;
  // The second pair has empty bytes and u64 max, covering both extremes inside one optional list.
  closure.closes = std::vector<std::pair<Bytes, std::uint64_t>>{{{1}, 2}, {{}, kMax}};
  closure.closer = b32(16);
  closure.closed = 2;
  closure.closed_here = true;
  closure.not_read = true;
  r.messages = {out, closure};

  // A Message purpose carrying u64 max, with the batch, conv, deferred and link members all left
  // empty.
  OutboxRec message{{OutboxPurpose::Message{kMax}}, b32(17), {1, 2}, {}, {}, {}, {}};
  // Commit, Invite and KeyPackage each carry a different `Deferred` alternative. The link is set
  // on one of them and empty on the other two.
  OutboxRec commit{{OutboxPurpose::Commit{}},
                   b32(18),
                   {},
                   b32(19),
                   Bytes{9},
                   Deferred{Deferred::Chunk{{1}, 65535, {2}}},
                   pos(40, 41, 42)};
  OutboxRec invite{{OutboxPurpose::Invite{}},
                   b32(20),
                   {},
                   b32(19),
                   Bytes{9},
                   Deferred{Deferred::Reference{{3}, b32(21), 6}},
                   std::nullopt};
  OutboxRec package{{OutboxPurpose::KeyPackage{}},
                    b32(22),
                    {1},
                    std::nullopt,
                    std::nullopt,
                    Deferred{Deferred::Knock{{4}, b32(23), {5, 6}}},
                    std::nullopt};
  r.outbox = {message, commit, invite, package};
  // Checked as a written decimal in `WriteReadWriteIsStable`.
  r.next_id = kMax;
  return r;
}

// Only the wallet is set. Every key must still appear, even as [] or null, in fixed order and with
// no white space. An unset cursor writes null and `next_id` writes 0.
TEST(RecordsJson, NewProfileWritesEveryKeyCompactly) {
  Records r;
  r.wallet = b32(7);
  EXPECT_EQ(encode(r), R"({"wallet":)" + nums(32, 7) +
                           R"(,"packages":[],"inbox_cursor":null,"inbox_retry":[],"inbox_pending":[],)"
                           R"("seen_bundles":[],"conversations":[],"messages":[],"outbox":[],"next_id":0})");
}

TEST(RecordsJson, WritesRecordsAndVariantsInDeclarationOrder) {
  Records r;
  ConvRec c;
  c.id = {1};
  c.state = ConvState::Active;
  c.candidates = {{pos(1, 2, 3), {CandStatus::Unresolved{{4}, {5}}}}, {pos(1, 2, 3), {CandStatus::Own{}}}};
  c.renewed_by = std::pair{Bytes{}, std::uint64_t{6}};
  r.conversations = {c};
  MsgRec m;
  m.text = "a\"\\\n\x1f";
  r.messages = {m};
  r.outbox = {{{OutboxPurpose::Message{8}}, b32(0), {}, {}, {}, Deferred{Deferred::Reference{{}, b32(0), 9}}, {}}};

  // A default-constructed 32-byte field writes as 32 zeros, the same as `b32(0)`.
  const std::string z = nums(32, 0);
  // The JSON of `pos(1, 2, 3)`, shared by both candidates in this test.
  const std::string p = R"({"slot":1,"signature":)" + nums(64, 2) + R"(,"instruction":3})";
  const std::string expected =
      R"({"wallet":)" + z + R"(,"packages":[],"inbox_cursor":null,"inbox_retry":[],"inbox_pending":[],)" +
      R"("seen_bundles":[],"conversations":[{"id":[1],"peer":)" + z +
      R"(,"state":"Active","peer_verified":false,"epoch":{"number":0,"tag":)" + z + R"(,"wire":)" + z +
      R"(,"start_slot":0,"previous_committer":null,"cursor":null,"read_through":0},"previous":null,)" +
      R"("candidates":[{"pos":)" + p + R"(,"status":{"Unresolved":{"data":[4],"unknown":[5]}}},{"pos":)" + p +
      R"(,"status":"Own"}],"own_posts":[],"sent_since_update":0,"last_update":0,"needs_update":false,)" +
      R"("pending_invite":null,"undelivered":false,"retired":false,"replaces":[],"closed_by_peer":false,)" +
      R"("renewed_by":[[],6],"answered":true,"renewal_declined":false,"peer_device":null,"heard_epoch":null,)" +
      R"("closure_requeues":0}],"messages":[{"id":0,"conv":[],"outgoing":false,"sender":)" + z +
      R"(,"text":"a\"\\\n\u001f","pos":null,"epoch":0,"verified":false,"not_sent":false,"closes":null,)" +
      R"("closer":null,"closed":0,"closed_here":false,"not_read":false,"digest":null}],"outbox":[{"purpose":{"Message":8},)" +
      R"("tag":)" + z + R"(,"data":[],"batch":null,"conv":null,"deferred":{"Reference":{"pointer":[],"wire":)" + z +
      R"(,"epoch":9}},"link":null}],"next_id":0})";
  // One comparison over the whole text, so any change of key order, spacing or escape form fails
  // here.
  EXPECT_EQ(encode(r), expected);
}

// The first text must read back to an equal value, and writing that value again must give
// identical text, so the written form is fixed.
TEST(RecordsJson, WriteReadWriteIsStable) {
  const Records r = populated();
  const std::string first = encode(r);
  // A u64 max must be written as an exact integer, not rounded to a float.
  EXPECT_NE(first.find(R"("next_id":18446744073709551615})"), std::string::npos);
  const auto back = decode(first);
  // GoogleTest builds this message only when the assertion fails, so `error()` is read only when
  // there is no value.
  ASSERT_TRUE(back.has_value()) << static_cast<int>(back.error().category) << " " << back.error().detail;
  EXPECT_EQ(*back, r);
  EXPECT_EQ(encode(*back), first);
}

TEST(RecordsJson, TextThatIsNotUtf8IsNotWritten) {
  // Each string is malformed UTF-8 of a different kind. The encoder refuses it with category Data
  // rather than writing or replacing the bytes.
  for (const std::string bad : {"\xC3", "a\xFF", "\xED\xA0\x80", "\xC0\xAF", "\xE0\x80\x80", "\xF4\x90\x80\x80"}) {
    Records r;
    r.messages.push_back(MsgRec{});
    r.messages[0].text = bad;
    const auto out = encode_records(r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().category, Cat::Data);
  }
}

// Written into a kept buffer after bytes that are not its own: those stay, the buffer grows as the
// JSON needs, and a refused text leaves nothing of what was written.
TEST(RecordsJson, WrittenInPlaceAfterOtherBytes) {
  // The extra message makes the JSON larger than the first room, so `encode_records_at` has to
  // grow the buffer while keeping the prefix.
  Records r = populated();
  r.messages.push_back(MsgRec{});
  r.messages.back().text = std::string(100000, 'x');  // more than the buffer's first room
  const std::string expected = encode(r);
  const Bytes before = {9, 8, 7, 6, 5};

  // The buffer starts out holding only the five foreign bytes. Writing starts at offset
  // `before.size()`, and the call returns the number of JSON bytes written.
  SecretBytes buffer(before);
  auto size = encode_records_at(r, buffer, before.size());
  ASSERT_TRUE(size);
  EXPECT_EQ(Bytes(buffer.data(), buffer.data() + before.size()), before);
  // The text written in place must match a plain `encode` byte for byte.
  EXPECT_EQ(std::string(buffer.data() + before.size(), buffer.data() + before.size() + *size), expected);

  // A trailing 0xFF makes the text invalid UTF-8, so the second write into the same buffer is
  // refused.
  r.messages.back().text += "\xFF";
  ASSERT_FALSE(encode_records_at(r, buffer, before.size()));
  EXPECT_EQ(Bytes(buffer.data(), buffer.data() + before.size()), before);
  // The zero check covers up to `buffer.size()`, which after the first call includes the room
  // grown for the large text.
  EXPECT_TRUE(std::all_of(buffer.data() + before.size(), buffer.data() + buffer.size(), [](auto b) { return b == 0; }));
}

// A kept copy made equal in the buffers it already has: grown, shrunk, variants switched, optionals
// emptied and filled.
TEST(Records, AssignedOverAnOldValueEqualsTheNew) {
  // `changed` has fewer messages, a shorter text, an emptied optional and no candidates. Its
  // outbox ends are swapped, so the purpose alternative switches at both ends.
  Records changed = populated();
  changed.messages.resize(1);
  changed.messages[0].text = "short";
  changed.messages[0].closes.reset();
  changed.conversations.front().candidates.clear();
  std::swap(changed.outbox.front(), changed.outbox.back());
  Records grown = populated();
  // 42 messages in all, more than any other value here holds, so assignment must grow the kept
  // list.
  for (int i = 0; i < 40; ++i) grown.messages.push_back(grown.messages.front());

  // Each pair is old and new. The pairs cover assignment from empty, to empty, shrinking, growing,
  // and back again.
  const std::vector<std::pair<Records, Records>> cases = {
      {Records{}, populated()}, {populated(), Records{}}, {populated(), changed},
      {changed, populated()},   {populated(), grown},     {grown, changed},
  };
  for (const auto& [old_value, new_value] : cases) {
    Records kept = old_value;
    // `kept` already holds `old_value`, so the assignment must overwrite or drop everything old.
    // Both equality and identical written text are checked.
    assign_records(kept, new_value);
    EXPECT_EQ(kept, new_value);
    EXPECT_EQ(encode(kept), encode(new_value));
  }
}

// The store error text is "store: records: ", then the verb, then "the records met ", then the
// category's phrase.
TEST(RecordsJson, StoreErrorTexts) {
  EXPECT_EQ(to_string(records_store_error("reading", {Cat::EarlyEnd, {}})),
            "store: records: reading the records met an early end");
  EXPECT_EQ(to_string(records_store_error("writing", {Cat::Data, {}})),
            "store: records: writing the records met data this build does not expect");
  EXPECT_EQ(records_category_text(Cat::Syntax), "a syntax error");
  EXPECT_EQ(records_category_text(Cat::Io), "an I/O error");
}

// ---- Reading ------------------------------------------------------------------------------------

const std::string W = nums(32, 1);
// 64 nines, the signature of `pos(_, 9, _)`.
const std::string SIG = nums(64, 9);
// JSON of `pos(5, 9, 2)`.
const std::string POS = R"({"slot":5,"signature":)" + SIG + R"(,"instruction":2})";
// Leaves out the epoch's previous_committer, cursor and read_through, which read as their
// defaults, as `expected_conv12` shows.
const std::string EPOCH = R"({"number":3,"tag":)" + nums(32, 3) + R"(,"wire":)" + nums(32, 4) + R"(,"start_slot":0})";
// The twelve conversation fields without a default, in order.
const std::string CONV12 = R"({"id":[1,2],"peer":)" + W + R"(,"state":"Active","peer_verified":true,"epoch":)" + EPOCH +
                           R"(,"previous":null,"candidates":[],"own_posts":[],"sent_since_update":0,)" +
                           R"("last_update":0,"needs_update":false,"pending_invite":null})";
// The positional conversation form without its closing bracket. It ends in ",null", five
// characters, so the eleven-element case cuts exactly one element.
const std::string CONV12_ARRAY =
    "[[1,2]," + W + ",\"Active\",true," + EPOCH + ",null,[],[],0,0,false,null";  // closed by the case
// Eight message fields. The remaining fields are left out and must read as their defaults.
const std::string MSG8 = R"({"id":1,"conv":[1],"outgoing":true,"sender":)" + W + R"(,"text":"hi","pos":null,)" +
                         R"("epoch":2,"verified":true})";

// A Records object with the given parts; inbox_retry and inbox_pending are left out.
std::string records(const std::string& conversations = "[]", const std::string& messages = "[]",
                    const std::string& outbox = "[]", const std::string& tail = R"("next_id":0)") {
  // `tail` stands as the last member, so cases can replace `next_id` or put other members before
  // it.
  return R"({"wallet":)" + W + R"(,"packages":[],"inbox_cursor":null,"seen_bundles":[],"conversations":)" +
         conversations + R"(,"messages":)" + messages + R"(,"outbox":)" + outbox + "," + tail + "}";
}
std::string with_cursor(const std::string& pos_json) {
  return R"({"wallet":)" + W + R"(,"packages":[],"inbox_cursor":)" + pos_json +
         R"(,"seen_bundles":[],"conversations":[],"messages":[],"outbox":[],"next_id":0})";
}
std::string with_outbox_purpose(const std::string& purpose) {
  // One outbox entry with only purpose, tag and data given. Everything after them is left to
  // defaults.
  return records("[]", "[]", R"([{"purpose":)" + purpose + R"(,"tag":)" + W + R"(,"data":[]}])");
}
std::string with_status(const std::string& status) {
  std::string conv = CONV12;
  // 15 is the length of `"candidates":[]`, so the empty list is replaced by one candidate at `POS`
  // with the given status.
  conv.replace(conv.find(R"("candidates":[])"), 15, R"("candidates":[{"pos":)" + POS + R"(,"status":)" + status + "}]");
  return records("[" + conv + "]");
}
// `v` is pasted as raw text, so a case can pass an invalid number or extra members after the
// value.
std::string with_next_id(const std::string& v) { return records("[]", "[]", "[]", R"("next_id":)" + v); }
// The member is placed before `next_id`, so the object stays otherwise complete and only the extra
// member is judged.
std::string with_extra(const std::string& member) { return records("[]", "[]", "[]", member + R"(,"next_id":0)"); }

// This is what `CONV12` reads as. All unlisted fields keep their defaults, including `answered`,
// which the tests show defaults to true.
ConvRec expected_conv12() {
  ConvRec c;
  c.id = {1, 2};
  c.peer = b32(1);
  c.state = ConvState::Active;
  c.peer_verified = true;
  c.epoch.number = 3;
  c.epoch.tag = b32(3);
  c.epoch.wire = b32(4);
  return c;
}

struct Case {
  // Shown by `SCOPED_TRACE` when any assertion inside the case fails.
  std::string name;
  std::string json;
  // When set, the case must be refused with exactly this category.
  std::optional<Cat> fault;  // none: reads
  std::function<void(const Records&)> check = nullptr;
  // An empty view means the detail text is not compared.
  std::string_view detail = {};
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode(c.json);
    if (!c.fault) {
      ASSERT_TRUE(r.has_value()) << "category " << static_cast<int>(r.error().category) << ": " << r.error().detail;
      // The check runs first. The re-read below then checks the writer's output for every readable
      // input, whatever form it came in.
      if (c.check) c.check(*r);
      // Whatever reads writes back in the one form that reads to the same value.
      const auto again = decode(encode(*r));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *r);
      continue;
    }
    // A refusal must carry no value. The category is compared, and the detail only when the case
    // names one.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, *c.fault) << r.error().detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
}

// Every reading rule, with the category of each refusal.
TEST(RecordsJson, ReadTable) {
  // Ten positional elements in field order: wallet, packages, cursor, retry, pending, seen,
  // conversations, messages, outbox, next_id.
  const std::string records_array = "[" + W + R"(,[],null,[],[],[],[],[],[],0])";
  // The records object is the first level.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  // 127 brackets inside the records object make 128 levels, which is accepted. One more bracket
  // makes 129, which is refused as nested too deep.
  const std::string deep_bad = "[" + deep_ok + "]";
  const std::string full = records();
  run({
      // Defaults and array forms.
      {"a conversation without its ten defaulted fields",
       records("[" + CONV12 + "]"),
       {},
       [](const Records& r) {
         ASSERT_EQ(r.conversations.size(), 1u);
         EXPECT_EQ(r.conversations[0], expected_conv12());
         // `answered` was left out and reads as true.
         EXPECT_TRUE(r.conversations[0].answered);
         // `records()` leaves both inbox lists out, and they read as empty.
         EXPECT_TRUE(r.inbox_retry.empty());
         EXPECT_TRUE(r.inbox_pending.empty());
       }},
      {"a conversation array of twelve",
       records("[" + CONV12_ARRAY + "]]"),
       {},
       [](const Records& r) { EXPECT_EQ(r.conversations.at(0), expected_conv12()); }},
      {"a conversation array of eleven", records("[" + CONV12_ARRAY.substr(0, CONV12_ARRAY.size() - 5) + "]]"),
       Cat::Data, nullptr, "too few elements"},
      {"a conversation array of twenty-two",
       records("[" + CONV12_ARRAY + ",true,true,[],true,null,false,true,null,7,9]]"),
       {},
       [](const Records& r) {
         const auto& c = r.conversations.at(0);
         EXPECT_TRUE(c.undelivered && c.retired && c.closed_by_peer && c.renewal_declined);
         // The 22-element form gives `answered` as false, overriding its default.
         EXPECT_FALSE(c.answered);
         // The last two of the 22 elements are `heard_epoch` and `closure_requeues`.
         EXPECT_EQ(c.heard_epoch, 7u);
         EXPECT_EQ(c.closure_requeues, 9u);
       }},
      {"a conversation array of twenty-three",
       records("[" + CONV12_ARRAY + ",true,true,[],true,null,false,true,null,7,9,0]]"), Cat::Syntax},
      {"optional fields without a default may be left out of an object",
       records("[" + std::string(CONV12).replace(CONV12.find(R"(,"previous":null)"), 16, "") + "]"),
       {},
       [](const Records& r) { EXPECT_EQ(r.conversations.at(0), expected_conv12()); }},
      {"a required field left out",
       records("[" + std::string(CONV12).replace(CONV12.find(R"(,"peer_verified":true)"), 21, "") + "]"), Cat::Data,
       nullptr, "missing field"},
      {"a message object of eight fields",
       records("[]", "[" + MSG8 + "]"),
       {},
       [](const Records& r) {
         const auto& m = r.messages.at(0);
         EXPECT_EQ(m.text, "hi");
         EXPECT_FALSE(m.not_sent || m.closed_here || m.not_read);
         // With only eight message fields given, every optional beyond them stays empty.
         EXPECT_FALSE(m.closes.has_value() || m.closer.has_value() || m.digest.has_value());
       }},
      {"a message array of eight", records("[]", "[[1,[1],true," + W + R"(,"hi",null,2,true]])"), {}},
      {"a message array of seven", records("[]", "[[1,[1],true," + W + R"(,"hi",null,2]])"), Cat::Data},
      {"an outbox array of three",
       records("[]", "[]", R"([["Commit",)" + W + ",[]]]"),
       {},
       [](const Records& r) { EXPECT_FALSE(r.outbox.at(0).deferred.has_value()); }},
      {"an outbox array of two", records("[]", "[]", R"([["Commit",)" + W + "]]"), Cat::Data},
      {"an epoch array of six",
       records("[" +
               std::string(CONV12).replace(CONV12.find(EPOCH), EPOCH.size(),
                                           "[3," + nums(32, 3) + "," + nums(32, 4) + ",0,null,null]") +
               "]"),
       {},
       [](const Records& r) { EXPECT_EQ(r.conversations.at(0), expected_conv12()); }},
      {"an epoch array of five",
       records("[" +
               std::string(CONV12).replace(CONV12.find(EPOCH), EPOCH.size(),
                                           "[3," + nums(32, 3) + "," + nums(32, 4) + ",0,null]") +
               "]"),
       Cat::Data},
      {"records without an inbox cursor",
       std::string(records()).replace(records().find(R"(,"inbox_cursor":null)"), 20, ""),
       {},
       [](const Records& r) { EXPECT_FALSE(r.inbox_cursor.has_value()); }},
      {"records as an array of ten", records_array, {}, [](const Records& r) { EXPECT_EQ(r.wallet, b32(1)); }},
      {"records as an array of two", "[" + W + ",[]]", Cat::Data},
      {"records as an array of eleven", records_array.substr(0, records_array.size() - 1) + ",0]", Cat::Syntax},
      {"an unresolved candidate without its unknown slots",
       with_status(R"({"Unresolved":[[1,2]]})"),
       {},
       [](const Records& r) {
         // A one-element Unresolved array gives only the data. The unknown slots take their
         // default.
         const auto& s = r.conversations.at(0).candidates.at(0).status.value;
         ASSERT_TRUE(std::holds_alternative<CandStatus::Unresolved>(s));
         EXPECT_EQ(std::get<CandStatus::Unresolved>(s).data, (Bytes{1, 2}));
       }},
      {"an unresolved candidate as an empty array", with_status(R"({"Unresolved":[]})"), Cat::Data},
      {"a valid candidate as an array", with_status(R"({"Valid":[)" + W + R"(,"s",[1]]})"), {}},
      {"a valid candidate missing a field", with_status(R"({"Valid":{"sender":)" + W + R"(,"staged":"s"}})"),
       Cat::Data},
      // Fixed lengths, pairs and widths.
      {"a signature of 64", with_cursor(POS), {}, [](const Records& r) { EXPECT_EQ(r.inbox_cursor, pos(5, 9, 2)); }},
      {"a signature of 63", with_cursor(R"({"slot":5,"signature":)" + nums(63, 9) + R"(,"instruction":2})"), Cat::Data,
       nullptr, "signature length"},
      {"a signature of 65", with_cursor(R"({"slot":5,"signature":)" + nums(65, 9) + R"(,"instruction":2})"), Cat::Data,
       nullptr, "signature length"},
      {"a signature of 64 ending in 256",
       with_cursor(R"({"slot":5,"signature":)" + nums(64, 9, 256) + R"(,"instruction":2})"), Cat::Data, nullptr,
       "number out of range"},
      {"a signature as a string", with_cursor(R"({"slot":5,"signature":"abc","instruction":2})"), Cat::Data},
      {"a 32-byte value of 31", std::string(records()).replace(0, 10 + W.size(), R"({"wallet":)" + nums(31, 1)),
       Cat::Data, nullptr, "too few elements"},
      {"a 32-byte value of 33", std::string(records()).replace(0, 10 + W.size(), R"({"wallet":)" + nums(33, 1)),
       Cat::Syntax},
      {"a 32-byte value holding 256",
       std::string(records()).replace(0, 10 + W.size(), R"({"wallet":)" + nums(32, 1, 256)), Cat::Data},
      {"a byte string as a JSON string",
       records("[]", "[" + std::string(MSG8).replace(MSG8.find("[1]"), 3, "\"AQ==\"") + "]"), Cat::Data, nullptr,
       "wrong type"},
      {"a byte string element above 255",
       records("[]", "[" + std::string(MSG8).replace(MSG8.find("[1]"), 3, "[255,256]") + "]"), Cat::Data},
      {"a pair of one", R"({"inbox_retry":[[)" + POS + "]]," + records().substr(1), Cat::Data},
      {"a pair of three", R"({"inbox_retry":[[)" + POS + ",1,2]]," + records().substr(1), Cat::Syntax},
      {"a pair of two",
       R"({"inbox_retry":[[)" + POS + ",4294967295]]," + records().substr(1),
       {},
       [](const Records& r) { EXPECT_EQ(r.inbox_retry.at(0).second, 4294967295u); }},
      {"a u32 one above its width", R"({"inbox_retry":[[)" + POS + ",4294967296]]," + records().substr(1), Cat::Data},
      {"a u16 at its largest", with_cursor(R"({"slot":5,"signature":)" + SIG + R"(,"instruction":65535})"), {}},
      {"a u16 one above its width", with_cursor(R"({"slot":5,"signature":)" + SIG + R"(,"instruction":65536})"),
       Cat::Data},
      {"u64 max", with_next_id("18446744073709551615"), {}, [](const Records& r) { EXPECT_EQ(r.next_id, kMax); }},
      {"u64 max + 1", with_next_id("18446744073709551616"), Cat::Data, nullptr, "number out of range"},
      {"a u64 of many digits", with_next_id("1000000000000000000000000000000"), Cat::Data},
      {"a negative number", with_next_id("-1"), Cat::Data},
      {"negative zero", with_next_id("-0"), Cat::Data},
      {"a fraction", with_next_id("1.0"), Cat::Data},
      {"an exponent", with_next_id("1e2"), Cat::Data},
      {"a number too large for any float", with_next_id("1e400"), Cat::Data},
      {"a leading zero", with_next_id("01"), Cat::Syntax},
      {"zero", with_next_id("0"), {}},
      {"a number as a string", with_next_id("\"5\""), Cat::Data},
      {"a flag as a number", records("[" + std::string(CONV12).replace(CONV12.find("true"), 4, "1") + "]"), Cat::Data},
      {"null for a list", records("null"), Cat::Data},
      {"a list as an object", records("{}"), Cat::Data},
      // Members and variants.
      {"a position with its members reversed",
       with_cursor(R"({"instruction":2,"signature":)" + SIG + R"(,"slot":5})"),
       {},
       [](const Records& r) { EXPECT_EQ(r.inbox_cursor, pos(5, 9, 2)); }},
      {"extra members of every kind",
       with_cursor(R"({"slot":5,"x":{"a":[1,{"b":null}],"a":2},"y":"\u00e9\ud83d\ude00","z":1e400,"w":-0.5E-3,)"
                   R"("v":[true,false,null],"signature":)" +
                   SIG + R"(,"instruction":2,"later":[]})"),
       {},
       [](const Records& r) { EXPECT_EQ(r.inbox_cursor, pos(5, 9, 2)); }},
      {"a key in other letter case names no field",
       with_cursor(R"({"Slot":5,"signature":)" + SIG + R"(,"instruction":2})"), Cat::Data, nullptr, "missing field"},
      {"a defaulted field in other letter case keeps its default",
       records("[" + CONV12.substr(0, CONV12.size() - 1) + R"(,"Answered":false}])"),
       {},
       [](const Records& r) { EXPECT_TRUE(r.conversations.at(0).answered); }},
      {"a known key repeated with the same value", with_next_id("0,\"next_id\":0"), Cat::Data, nullptr, "repeated key"},
      {"an unknown key repeated", with_extra(R"("x":1,"x":1)"), Cat::Data, nullptr, "repeated key"},
      {"a key escaped differently is the same key", with_next_id(R"(0,"next\u005fid":0)"), Cat::Data, nullptr,
       "repeated key"},
      {"purpose Message as a bare name", with_outbox_purpose(R"("Message")"), Cat::Data},
      {"purpose Message with its id",
       with_outbox_purpose(R"({"Message":18446744073709551615})"),
       {},
       [](const Records& r) {
         // The Message purpose must keep its full u64 id.
         EXPECT_EQ(r.outbox.at(0).purpose.value, (decltype(OutboxPurpose::value){OutboxPurpose::Message{kMax}}));
       }},
      {"purpose Message with null", with_outbox_purpose(R"({"Message":null})"), Cat::Data},
      {"purpose Commit as an object with null",
       with_outbox_purpose(R"({"Commit":null})"),
       {},
       [](const Records& r) {
         // {"Commit":null} reads the same as the bare name "Commit".
         EXPECT_TRUE(std::holds_alternative<OutboxPurpose::Commit>(r.outbox.at(0).purpose.value));
       }},
      {"purpose KeyPackage as a bare name",
       with_outbox_purpose(R"("KeyPackage")"),
       {},
       [](const Records& r) {
         // A data-less alternative may be given as its bare name.
         EXPECT_TRUE(std::holds_alternative<OutboxPurpose::KeyPackage>(r.outbox.at(0).purpose.value));
       }},
      {"purpose Commit carrying a value", with_outbox_purpose(R"({"Commit":1})"), Cat::Data},
      {"a variant object with no member", with_outbox_purpose("{}"), Cat::Data},
      {"a variant object with two members", with_outbox_purpose(R"({"Commit":null,"Invite":null})"), Cat::Data},
      {"an unknown purpose", with_outbox_purpose(R"("Post")"), Cat::Data, nullptr, "unknown variant"},
      {"a purpose in other letter case", with_outbox_purpose(R"("commit")"), Cat::Data},
      {"a purpose as a number", with_outbox_purpose("0"), Cat::Data},
      {"an unknown candidate status", with_status(R"({"Pending":null})"), Cat::Data},
      {"candidate Own as an object with null", with_status(R"({"Own":null})"), {}},
      {"candidate Valid as a bare name", with_status(R"("Valid")"), Cat::Data},
      {"an unknown conversation state",
       records("[" + std::string(CONV12).replace(CONV12.find("\"Active\""), 8, "\"Closed\"") + "]"), Cat::Data},
      {"a conversation state as an object with null",
       records("[" + std::string(CONV12).replace(CONV12.find("\"Active\""), 8, R"({"Request":null})") + "]"),
       {},
       [](const Records& r) { EXPECT_EQ(r.conversations.at(0).state, ConvState::Request); }},
      {"a deferred chunk as an array",
       records("[]", "[]",
               R"([{"purpose":"Commit","tag":)" + W + R"(,"data":[],"deferred":{"Chunk":[[1],65535,[2]]}}])"),
       {},
       [](const Records& r) {
         // The Chunk's three fields may be given positionally.
         EXPECT_EQ(r.outbox.at(0).deferred, (Deferred{Deferred::Chunk{{1}, 65535, {2}}}));
       }},
      {"an unknown deferred variant",
       records("[]", "[]", R"([{"purpose":"Commit","tag":)" + W + R"(,"data":[],"deferred":{"Blob":[]}}])"), Cat::Data},
      // The whole text, and which fault comes first.
      {"trailing white space", full + " \t\r\n", {}},
      {"leading white space", " \n" + full, {}},
      {"a second value", full + "{}", Cat::Syntax, nullptr, "trailing characters"},
      {"a second value after white space", full + " 0", Cat::Syntax},
      {"other white space", full + "\f", Cat::Syntax},
      {"empty input", "", Cat::EarlyEnd},
      {"only white space", "  \n", Cat::EarlyEnd},
      {"cut inside a key", full.substr(0, 5), Cat::EarlyEnd},
      {"cut after a number", with_next_id("12").substr(0, with_next_id("12").size() - 1), Cat::EarlyEnd},
      {"cut inside a fraction", with_extra(R"("x":1.)").substr(0, with_extra(R"("x":1.)").find("1.") + 2),
       Cat::EarlyEnd},
      {"cut inside a literal", with_extra(R"("x":tr)").substr(0, with_extra("\"x\":tr").find("tr") + 2), Cat::EarlyEnd},
      {"cut inside an escape", with_extra(R"("x":"\u00)").substr(0, with_extra(R"("x":"\u00)").find("\\u00") + 4),
       Cat::EarlyEnd},
      {"cut inside a UTF-8 sequence", "{\"x\":\"\xE2\x82", Cat::EarlyEnd},
      {"not a JSON value", "{\"wallet\":x}", Cat::Syntax, nullptr, "expected a value"},
      {"a trailing comma in an array", with_extra(R"("x":[1,])"), Cat::Syntax},
      {"a trailing comma in an object", full.substr(0, full.size() - 1) + ",}", Cat::Syntax},
      {"a key that is not a string", with_extra(R"(1:2)"), Cat::Syntax},
      {"a missing colon", with_extra(R"("x" 2)"), Cat::Syntax},
      {"a misspelt literal", with_extra(R"("x":nul)"), Cat::Syntax},
      {"an invalid escape", with_extra(R"("x":"\x")"), Cat::Syntax},
      {"a lone high surrogate", with_extra(R"("x":"\ud800")"), Cat::Syntax, nullptr, "lone surrogate"},
      {"a lone low surrogate", with_extra(R"("x":"\udc00")"), Cat::Syntax},
      {"a high surrogate before a letter", with_extra(R"("x":"\ud800\u0041")"), Cat::Syntax},
      {"a control character in a string", with_extra("\"x\":\"a\tb\""), Cat::Syntax},
      {"bytes that are not UTF-8", with_extra("\"x\":\"\xC0\xAF\""), Cat::Syntax, nullptr, "invalid UTF-8"},
      {"an encoded surrogate", with_extra("\"x\":\"\xED\xA0\x80\""), Cat::Syntax},
      {"an overlong three-byte form", with_extra("\"x\":\"\xE0\x80\x80\""), Cat::Syntax},
      {"nesting of 128 levels", with_extra(R"("x":)" + deep_ok), {}},
      {"nesting of 129 levels", with_extra(R"("x":)" + deep_bad), Cat::Syntax, nullptr, "nested too deep"},
      {"records as a string", R"("records")", Cat::Data},
      {"records as null", "null", Cat::Data},
      // The first fault in the text decides.
      {"a wrong type before a syntax error", R"({"wallet":"x" "y")", Cat::Data},
      {"a wrong type before the end", R"({"wallet":{)", Cat::Data},
      {"an out-of-range number before the end", R"({"next_id":-1)", Cat::Data},
      {"a number is lexed whole before it is judged", R"({"next_id":-1.})", Cat::Syntax},
      {"a string is lexed whole before it is judged", R"({"next_id":"abc)", Cat::EarlyEnd},
      {"a literal is lexed whole before it is judged", R"({"next_id":trux})", Cat::Syntax},
      {"a missing field is found at the closing brace", R"({"wallet":)" + W + "}x", Cat::Data},
      {"a syntax error before the missing fields", R"({"wallet":)" + W + "x}", Cat::Syntax},
      {"a syntax error before a short array", R"({"wallet":[01]})", Cat::Syntax},
      {"a repeated key before a syntax error", R"({"x":1,"x")", Cat::Data},
      {"a variant's second member is found at its comma", with_outbox_purpose(R"({"Commit":null,])"), Cat::Data},
      {"a signature's length is judged at its end", with_cursor(R"({"slot":5,"signature":[1]x)"), Cat::Data},
      {"too many elements is found at the comma", R"({"wallet":)" + nums(32, 1).substr(0, nums(32, 1).size() - 1) + ",",
       Cat::Syntax},
  });
}

// Covers every short escape, both hex letter cases, a surrogate pair, and a raw multibyte
// character after the escapes.
TEST(RecordsJson, TextEscapesRead) {
  const std::string escaped = R"("a\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00é")";
  const auto r = decode(records("[]", "[" + std::string(MSG8).replace(MSG8.find("\"hi\""), 4, escaped) + "]"));
  ASSERT_TRUE(r.has_value());
  // The surrogate pair becomes one four-byte UTF-8 sequence, and the raw é gives the same bytes as
  // its escape.
  EXPECT_EQ(r->messages.at(0).text, "a\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9");
}

// `Pos` orders by slot, then by the signature compared byte by byte as unsigned values from the
// first byte, then by instruction.
TEST(RecordsPos, Order) {
  // All signature bytes are 0x10 except the one at `at`. This isolates one byte or, when `v` is
  // 0x10, none.
  auto with_sig = [](std::uint64_t slot, std::size_t at, std::uint8_t v, std::uint16_t ix) {
    Pos p = pos(slot, 0x10, ix);
    p.signature[at] = v;
    return p;
  };
  struct Case {
    const char* name;
    Pos a;
    Pos b;
  };  // a < b
  // Example: in the fourth case `a` has 0xFF at byte 63 but 0x10 at byte 0, and `b` has 0x11 at
  // byte 0, so byte 0 decides and a < b.
  const Case cases[] = {
      {"slot first", with_sig(1, 0, 0xFF, 9), with_sig(2, 0, 0x00, 0)},
      {"then the signature's first differing byte", with_sig(5, 3, 0x01, 9), with_sig(5, 3, 0x02, 0)},
      {"signature bytes are unsigned", with_sig(5, 0, 0x7F, 0), with_sig(5, 0, 0x80, 0)},
      {"an earlier byte outweighs a later one", with_sig(5, 63, 0xFF, 0), with_sig(5, 0, 0x11, 0)},
      {"then the instruction", with_sig(5, 0, 0x10, 1), with_sig(5, 0, 0x10, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both `<` and `>` are checked, along with inequality, so neither operator can hold alone.
    EXPECT_LT(c.a, c.b);
    EXPECT_GT(c.b, c.a);
    EXPECT_NE(c.a, c.b);
  }
  // Equal fields give equal positions.
  EXPECT_EQ(pos(5, 1, 2), pos(5, 1, 2));
}

}  // namespace
}  // namespace tessary::store
