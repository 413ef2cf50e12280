// The state file's payload codec and the library storage it carries.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/library_storage.hpp"
#include "store/records_json.hpp"
#include "store/state_file.hpp"

namespace tessary::store {
namespace {

// Assembles a payload piece by piece, so that tests can break any piece.
struct Builder {
  // The payload bytes appended so far; tests read it after chaining the calls below.
  Bytes out;
  Builder& raw(BytesView b) {
    append(out, b);
    return *this;
  }
  // Appends v big-endian in width bytes; the tests use 4 for lengths and versions and 8 for the
  // entry count.
  Builder& be(std::uint64_t v, int width) {
    put_be(out, v, width);
    return *this;
  }
  // A length-prefixed field: a 4-byte big-endian length, then the bytes themselves.
  Builder& field(BytesView b) {
    put_be(out, b.size(), 4);
    return raw(b);
  }
  // A payload opens with the magic and a 4-byte version; of the versions tried, 1 is the only one
  // the decoder accepts.
  Builder& header(std::uint32_t version = 1) { return raw(as_bytes(kStatePayloadMagic)).be(version, 4); }
};

// The inbox cursor's signature is filled with 7, which is what the refusal test finds and edits in
// the JSON text.
Records sample_records() {
  Records r;
  r.wallet.fill(3);
  Pos cursor;
  cursor.slot = 41;
  cursor.signature.fill(7);
  r.inbox_cursor = cursor;
  MsgRec m;
  m.id = 1;
  m.conv = {9, 9};
  m.text = "hello";
  r.messages.push_back(m);
  r.next_id = 1;
  return r;
}

// Encodes records to the JSON that forms the payload's third field.
Bytes json_of(const Records& r) {
  auto j = encode_records(r);
  EXPECT_TRUE(j);
  return *j;
}

const Bytes kPrivate(32, 0x11);
const Bytes kPublic(32, 0x22);

// Encodes into a fresh SecretBytes and copies out the plain bytes so they can be compared with
// Builder output.
Bytes encoded(BytesView priv, BytesView pub, BytesView json, const LibraryEntries& library) {
  SecretBytes out;
  auto built = encode_state_payload(priv, pub, json, library, out);
  EXPECT_TRUE(built);
  return Bytes(out.view().begin(), out.view().end());
}

// Header and the three fields, ready for the entry count.
Builder head(BytesView json) {
  Builder b;
  b.header().field(kPrivate).field(kPublic).field(json);
  return b;
}

TEST(StatePayload, EntriesAreWrittenSortedAndReadBack) {
  LibraryEntries entries;
  for (const Bytes& key : {Bytes{2}, Bytes{1, 2}, Bytes{}, Bytes{1}})
    entries.emplace(key, SecretBytes(Bytes{key.size() == 0 ? std::uint8_t{0xee} : key.back()}));
  const Records records = sample_records();
  const Bytes json = json_of(records);

  const Bytes payload = encoded(kPrivate, kPublic, json, entries);
  // Entries come out in byte order of their keys, a key before any longer key it prefixes: {},
  // {1}, {1,2}, {2}. Each is written as a key field then a value field, after the 8-byte count 4.
  const Bytes expected = head(json)
                             .be(4, 8)
                             .field(Bytes{})
                             .field(Bytes{0xee})
                             .field(Bytes{1})
                             .field(Bytes{1})
                             .field(Bytes{1, 2})
                             .field(Bytes{2})
                             .field(Bytes{2})
                             .field(Bytes{2})
                             .out;
  EXPECT_EQ(payload, expected);

  auto back = decode_state_payload(payload);
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_EQ(back->device_private, SecretBytes(kPrivate));
  EXPECT_EQ(back->device_public, kPublic);
  EXPECT_EQ(back->records, records);
  EXPECT_EQ(back->library, entries);
}

TEST(StatePayload, EmptyStorageAndEmptyHalvesRoundTrip) {
  const Bytes json = json_of(Records{});
  const Bytes payload = encoded({}, {}, json, {});
  // Empty halves are still written as zero-length fields, and an empty library as a count of 0
  // with nothing after it.
  EXPECT_EQ(payload, Builder().header().field({}).field({}).field(json).be(0, 8).out);
  auto back = decode_state_payload(payload);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->library.empty());
  EXPECT_TRUE(back->device_private.empty());
}

TEST(StatePayload, AReusedBufferHoldsOnlyTheNewPayload) {
  const Bytes json = json_of(Records{});
  LibraryEntries big;
  big.emplace(Bytes{1}, SecretBytes(Bytes(500, 9)));
  SecretBytes buffer;
  // The first encode leaves a 500-byte value in the buffer; the second must replace the whole
  // content rather than append to it or leave a tail.
  ASSERT_TRUE(encode_state_payload(kPrivate, kPublic, json, big, buffer));
  ASSERT_TRUE(encode_state_payload(kPrivate, kPublic, json, {}, buffer));
  EXPECT_EQ(Bytes(buffer.view().begin(), buffer.view().end()), head(json).be(0, 8).out);
}

TEST(StatePayload, RefusalsInTheirOrder) {
  const Bytes json = json_of(sample_records());
  // A valid payload with one entry, key {5} and value {6}; each case below breaks it at a single
  // point.
  const Bytes good = head(json).be(1, 8).field(Bytes{5}).field(Bytes{6}).out;
  ASSERT_TRUE(decode_state_payload(good));

  // The cursor's signature one number short.
  std::string short_sig(json.begin(), json.end());
  // The signature array ends with ,7]; erasing two characters there removes the last 7, leaving
  // the array one element short.
  const auto cut = short_sig.find(",7]");
  ASSERT_NE(cut, std::string::npos);
  short_sig.erase(cut, 2);
  const Bytes bad_json(short_sig.begin(), short_sig.end());

  const auto prefix = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  Bytes other_magic = good;
  // Byte 15 is the last byte of the 16-byte magic.
  other_magic[15] = '1';
  Bytes plus_one = good;
  plus_one.push_back(0);

  // Offset just past the JSON field: 20 header bytes, then a 4-byte length before each of the two
  // 32-byte halves and the JSON.
  const std::size_t json_end = 20 + 4 + 32 + 4 + 32 + 4 + json.size();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // Cases follow the decoder's reading order: magic, version, the three fields, JSON parsing,
  // count, entries, trailing bytes. The largest uint64 count with no entries is reported as
  // truncated. With count 3, the repeated key {5} is reported before the missing third entry, so
  // duplicates are checked as each entry is read.
  const std::vector<Case> cases = {
      {"15 bytes", prefix(15), "store: file rejected: truncated"},
      {"other magic", other_magic, "store: file rejected: not a corvane store"},
      {"no version", prefix(19), "store: file rejected: truncated"},
      {"version 2", Builder().header(2).field(kPrivate).out, "store: file rejected: unknown format version"},
      {"version 0", Builder().header(0).out, "store: file rejected: unknown format version"},
      {"no private half", prefix(20), "store: file rejected: truncated"},
      {"private half cut", prefix(20 + 4 + 31), "store: file rejected: truncated"},
      {"public length cut", prefix(20 + 36 + 2), "store: file rejected: truncated"},
      {"json cut inside its field", prefix(json_end - 1), "store: file rejected: truncated"},
      {"json of another shape", head(bad_json).be(0, 8).out,
       "store: records: reading the records met data this build does not expect"},
      {"json ends early", head(Bytes(json.begin(), json.end() - 1)).be(0, 8).out,
       "store: records: reading the records met an early end"},
      {"json not json", head(as_bytes("{]")).be(0, 8).out, "store: records: reading the records met a syntax error"},
      {"no count", prefix(json_end), "store: file rejected: truncated"},
      {"count cut", prefix(json_end + 7), "store: file rejected: truncated"},
      {"entry value missing", head(json).be(1, 8).field(Bytes{5}).out, "store: file rejected: truncated"},
      {"fewer entries than counted", head(json).be(2, 8).field(Bytes{5}).field(Bytes{6}).out,
       "store: file rejected: truncated"},
      {"largest count, no entries", head(json).be(std::numeric_limits<std::uint64_t>::max(), 8).out,
       "store: file rejected: truncated"},
      {"a key twice", head(json).be(2, 8).field(Bytes{5}).field(Bytes{6}).field(Bytes{5}).field(Bytes{7}).out,
       "store: file rejected: duplicate library entry"},
      {"a key twice, then cut", head(json).be(3, 8).field(Bytes{5}).field({}).field(Bytes{5}).field({}).out,
       "store: file rejected: duplicate library entry"},
      {"one byte after the entries", plus_one, "store: file rejected: trailing bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode_state_payload(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(to_string(r.error()), c.text) << c.name;
  }
}

// The decoder takes entries in any order, and re-encoding writes them sorted, so key {3} now comes
// before {9}.
TEST(StatePayload, EntriesOutOfOrderAreTakenSorted) {
  const Bytes json = json_of(Records{});
  const Bytes unsorted = head(json).be(2, 8).field(Bytes{9}).field(Bytes{1}).field(Bytes{3}).field(Bytes{2}).out;
  auto back = decode_state_payload(unsorted);
  ASSERT_TRUE(back);
  EXPECT_EQ(encoded(back->device_private.view(), back->device_public, json, back->library),
            head(json).be(2, 8).field(Bytes{3}).field(Bytes{2}).field(Bytes{9}).field(Bytes{1}).out);
}

// put on an existing key replaces its value, so three puts on two keys leave size 2; {1} and {1,0}
// are different keys.
TEST(LibraryStorage, KeepsEntriesAndRestoresSnapshots) {
  LibraryStorage storage;
  storage.put(Bytes{1}, Bytes{10});
  storage.put(Bytes{1, 0}, Bytes{11});
  storage.put(Bytes{1}, Bytes{12});
  EXPECT_EQ(storage.size(), 2u);
  EXPECT_EQ(storage.get(Bytes{1}), SecretBytes(Bytes{12}));
  EXPECT_FALSE(storage.get(Bytes{2}));

  // Erasing {1}, erasing the absent {7} and adding {3} leave the snapshot as it was. restore then
  // puts back exactly its entries, which drops {3}.
  auto snapshot = snapshot_library_storage(storage);
  ASSERT_TRUE(snapshot);
  storage.erase(Bytes{1});
  storage.erase(Bytes{7});
  storage.put(Bytes{3}, Bytes{13});
  EXPECT_EQ(storage.size(), 2u);

  ASSERT_TRUE(restore_library_storage(storage, *snapshot));
  EXPECT_EQ(storage.get(Bytes{1}), SecretBytes(Bytes{12}));
  EXPECT_EQ(storage.get(Bytes{1, 0}), SecretBytes(Bytes{11}));
  EXPECT_FALSE(storage.get(Bytes{3}));
}

// A writer callback that throws after changing the entries poisons the storage. Snapshot and
// restore then refuse rather than work on entries left half changed.
TEST(LibraryStorage, AWriterThatThrowsPoisonsIt) {
  LibraryStorage storage;
  storage.put(Bytes{1}, Bytes{10});
  EXPECT_THROW(storage.write([](LibraryEntries& entries) {
    entries.clear();
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_TRUE(storage.poisoned());
  EXPECT_EQ(to_string(snapshot_library_storage(storage).error()),
            "store: file rejected: library storage lock poisoned");
  EXPECT_EQ(to_string(restore_library_storage(storage, {}).error()),
            "store: file rejected: library storage lock poisoned");

  LibraryStorage healthy;
  // A throwing reader does not poison, since it is handed the entries only as const.
  EXPECT_THROW(healthy.read([](const LibraryEntries&) { throw std::runtime_error("reader"); }), std::runtime_error);
  EXPECT_FALSE(healthy.poisoned());
}

}  // namespace
}  // namespace tessary::store
