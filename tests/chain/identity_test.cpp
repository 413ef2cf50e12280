/*
 * Tests the identity record rules, their JSON codec and the per-wallet file store. add_device_rule
 * takes an optional existing record, the wallet, a candidate key and a slot, and returns either
 * the updated record or a ChangeRefused error. device_active_at checks a key against each entry's
 * slot window. The decode functions report Malformed errors whose text starts with a fixed prefix.
 * file_add_device reads the wallet's file, applies the rule, and replaces the file by writing a
 * .tmp file, fsyncing it and renaming it over the .json file. ScriptedFileOps stands in for the
 * system file operations to inject errors and log the order of calls.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "chain/identity.hpp"
#include "chain/identity_directory.hpp"
#include "chain/services.hpp"
#include "tests/chain/ledger_fixture.hpp"
#include "tools/filled.hpp"

namespace tessary::chain {
namespace {

using tools::filled;

using testing::read_text;
using testing::ScriptedFileOps;
using testing::TempDir;
using testing::write_raw;

// Byte i holds i, so every byte differs and is easy to predict: byte 31 is 31, which shows as "1f"
// in the file name and as 31 in the JSON byte list.
Address counting() {
  Address a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  return a;
}

// Entries use keys filled(1)..filled(devices), are added and active at slot 7, are not revoked and
// have flags 0. The kind is Bot rather than the Person a new record gets, so tests can see that an
// existing kind is kept.
IdentityRecord record_with(std::size_t devices, const Address& wallet = filled(0xEE)) {
  IdentityRecord r{wallet, IdentityKind::Bot, {}};
  for (std::size_t i = 0; i < devices; ++i) r.devices.push_back(DeviceEntry{filled(static_cast<std::uint8_t>(i + 1)), 7, 7, 0, 0});
  return r;
}

// The cases fix the order of the checks. An unusable key is refused before the record is checked
// for fullness. A duplicate is refused before the record is checked for fullness. A revoked entry
// still counts as a duplicate.
TEST(AddDeviceRule, RefusalsInOrder) {
  const Address wallet = filled(0xEE);
  IdentityRecord full = record_with(16);
  // Index 3 holds key filled(4), since record_with keys entry i with i + 1. This is the key the
  // "revoked duplicate" case uses.
  full.devices[3].revoked_slot = 9;
  struct Case {
    std::string name;
    std::optional<IdentityRecord> existing;
    Address key;
    std::string text;
  };
  const Case cases[] = {
      {"zero key, no record", std::nullopt, Address{}, "identity change refused: that key cannot be a device"},
      {"zero key, full record", full, Address{}, "identity change refused: that key cannot be a device"},
      {"wallet's own key", std::nullopt, wallet, "identity change refused: that key cannot be a device"},
      {"wallet's own key, full record", full, wallet, "identity change refused: that key cannot be a device"},
      {"duplicate before full", full, filled(1), "identity change refused: the device is already in the record"},
      {"revoked duplicate", full, filled(4), "identity change refused: the device is already in the record"},
      {"17th device", full, filled(0x55), "identity change refused: the record is full"},
  };
  for (const auto& c : cases) {
    // Slot 50 plays no part, because every case is refused before an entry would be built.
    auto r = add_device_rule(c.existing, wallet, c.key, 50);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, IdentityErrorKind::ChangeRefused) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(AddDeviceRule, FirstAndLaterDevices) {
  const Address wallet = filled(0xEE);
  // With no existing record, the rule makes a Person record for the given wallet. Its one entry
  // has added_slot and active_slot both set to the given slot, revoked_slot 0 and flags 0.
  auto first = add_device_rule(std::nullopt, wallet, filled(1), 42);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (IdentityRecord{wallet, IdentityKind::Person, {DeviceEntry{filled(1), 42, 42, 0, 0}}}));

  // An existing record keeps its kind and wallet; the new entry goes last.
  auto sixteenth = add_device_rule(record_with(15), filled(0x99), filled(0x40), 60);
  ASSERT_TRUE(sixteenth);
  EXPECT_EQ(sixteenth->kind, IdentityKind::Bot);
  EXPECT_EQ(sixteenth->wallet, filled(0xEE));
  // Fifteen entries plus this one reach sixteen, which is accepted. RefusalsInOrder shows that a
  // seventeenth is refused as full.
  ASSERT_EQ(sixteenth->devices.size(), 16u);
  EXPECT_EQ(sixteenth->devices.back(), (DeviceEntry{filled(0x40), 60, 60, 0, 0}));
}

// From these cases, a key is active from active_slot inclusive up to revoked_slot exclusive. Key 1
// is active at 100 and 199 but not at 200. A revoked_slot of 0 leaves the window open up to
// UINT64_MAX. added_slot 90 does not make a key active at 99. A key not in the record is never
// active.
TEST(DeviceActiveAt, Boundaries) {
  IdentityRecord r{filled(0xEE), IdentityKind::Person,
                   {DeviceEntry{filled(1), 90, 100, 200, 0}, DeviceEntry{filled(2), 90, 100, 0, 0}}};
  struct Case {
    Address key;
    std::uint64_t slot;
    bool active;
  };
  const Case cases[] = {
      {filled(1), 99, false}, {filled(1), 100, true}, {filled(1), 199, true}, {filled(1), 200, false},
      {filled(2), 99, false}, {filled(2), 100, true}, {filled(2), UINT64_MAX, true}, {filled(3), 150, false},
  };
  for (const auto& c : cases) EXPECT_EQ(device_active_at(r, c.key, c.slot), c.active) << int(c.key[0]) << "@" << c.slot;
}

// The encoder writes no whitespace and puts fields in a fixed order. Addresses become arrays of 32
// decimals, so filled(9) becomes 32 nines, and the kind becomes a string. The largest uint64
// revoked_slot and flags 255 show that both full ranges survive.
TEST(IdentityJson, WritesCompactFormThatReadsBack) {
  IdentityRecord r{counting(), IdentityKind::Bot, {DeviceEntry{filled(9), 1, 2, 18446744073709551615u, 255}}};
  const std::string json = encode_identity_record(r);
  // Builds "[0,1,...,31]", the expected form of counting().
  std::string bytes = "[0";
  for (int i = 1; i < 32; ++i) bytes += "," + std::to_string(i);
  bytes += "]";
  std::string key = "[9";
  for (int i = 1; i < 32; ++i) key += ",9";
  key += "]";
  EXPECT_EQ(json, "{\"wallet\":" + bytes + ",\"kind\":\"Bot\",\"devices\":[{\"key\":" + key +
                      ",\"added_slot\":1,\"active_slot\":2,\"revoked_slot\":18446744073709551615,\"flags\":255}]}");
  // Decoding the encoder's own output gives back an equal record. The entry, kind and list helpers
  // round-trip the same way, and an empty list decodes from "[]".
  EXPECT_EQ(decode_identity_record(json), r);
  EXPECT_EQ(decode_device_entry(encode_device_entry(r.devices[0])), r.devices[0]);
  EXPECT_EQ(decode_identity_kind(encode_identity_kind(IdentityKind::Person)), IdentityKind::Person);
  EXPECT_EQ(decode_device_list("[]"), std::vector<DeviceEntry>{});
}

// All three forms decode to the same record. The decoder accepts positional arrays, object keys in
// any order, unknown keys holding any valid JSON (even out-of-range numbers and escaped surrogate
// pairs), surrounding whitespace, and a kind given as a one-key object with a null value.
TEST(IdentityJson, AcceptedForms) {
  std::string wallet = "[0";
  for (int i = 1; i < 32; ++i) wallet += "," + std::to_string(i);
  wallet += "]";
  const IdentityRecord want{counting(), IdentityKind::Person, {DeviceEntry{counting(), 5, 6, 0, 1}}};
  const std::string entry_array = "[" + wallet + ",5,6,0,1]";
  const std::string cases[] = {
      // positional arrays, for the record and for the entry
      "[" + wallet + ",\"Person\",[" + entry_array + "]]",
      // unknown keys are skipped, whatever they hold
      "{\"extra\":{\"deep\":[1e400,-2.5,true,null,\"\\u00e9\\ud83d\\ude00\"]},\"wallet\":" + wallet +
          ",\"kind\":\"Person\",\"devices\":[{\"flags\":1,\"key\":" + wallet +
          ",\"note\":1e400,\"added_slot\":5,\"active_slot\":6,\"revoked_slot\":0}]}",
      // the kind as an object holding only its name
      " { \"wallet\" : " + wallet + " , \"kind\" : {\"Person\":null}, \"devices\" : [" + entry_array + "] }\n",
  };
  for (const auto& c : cases) {
    auto r = decode_identity_record(c);
    ASSERT_TRUE(r) << c << "\n" << r.error().text();
    EXPECT_EQ(*r, want) << c;
  }
}

// Every case fails as Malformed. Flags must fit in 0..255. Slots must be non-negative integers
// that fit in uint64: 1.0 and 2^64 are refused. Duplicate fields, wrong arity, trailing text and
// 129 levels of nesting are refused.
TEST(IdentityJson, Refusals) {
  std::string wallet31 = "[1";
  for (int i = 1; i < 31; ++i) wallet31 += ",1";
  wallet31 += "]";
  // Drops the closing bracket of the 31-byte array and appends ",1]", which gives 32 bytes.
  const std::string wallet = wallet31.substr(0, wallet31.size() - 1) + ",1]";
  const std::string entry = "[" + wallet + ",1,1,0,0]";
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {"{\"wallet\":" + wallet31 + ",\"kind\":\"Person\",\"devices\":[]}",
       "malformed identity record: invalid length 31, expected 32 bytes for `wallet`"},
      {"{\"wallet\":" + wallet + ",\"kind\":\"Person\",\"kind\":\"Bot\",\"devices\":[]}",
       "malformed identity record: duplicate field `kind` at byte"},
      {"{\"wallet\":" + wallet + ",\"devices\":[]}", "malformed identity record: missing field `kind`"},
      {"{\"wallet\":" + wallet + ",\"kind\":\"Robot\",\"devices\":[]}",
       "malformed identity record: unknown variant `Robot`, expected `Person` or `Bot`"},
      {"{\"wallet\":" + wallet + ",\"kind\":{\"Bot\":1},\"devices\":[]}", "malformed identity record: invalid type"},
      {"[" + wallet + ",\"Bot\"]", "malformed identity record: invalid length 2, expected an identity record with 3 fields"},
      {"[" + wallet + ",\"Bot\",[[" + wallet + ",1,1,0,256]]]", "malformed identity record: invalid value for `flags`"},
      {"[" + wallet + ",\"Bot\",[[" + wallet + ",-1,1,0,0]]]", "malformed identity record: invalid value for `added_slot`"},
      {"[" + wallet + ",\"Bot\",[[" + wallet + ",1.0,1,0,0]]]", "malformed identity record: invalid value for `added_slot`"},
      {"[" + wallet + ",\"Bot\",[[" + wallet + ",18446744073709551616,1,0,0]]]",
       "malformed identity record: invalid value for `added_slot`"},
      {"[" + wallet + ",\"Bot\",[" + entry + "]] x", "malformed identity record: trailing characters"},
      {"[" + wallet + ",\"Bot\",[" + entry + "]", "malformed identity record: expected `,` or `]` at byte 150"},
      {"[" + wallet + ",", "malformed identity record: unexpected end of input"},
      {"[" + wallet + ",\"Bot\",{}]", "malformed identity record: invalid type: an object, expected a list"},
      {"not json", "malformed identity record: expected a value at byte 0"},
      {std::string(129, '[') + std::string(129, ']'), "malformed identity record: nested too deeply"},
      {"\"Pers\\qon\"", "malformed identity record: invalid escape"},
  };
  for (const auto& c : cases) {
    auto r = decode_identity_record(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind, IdentityErrorKind::Malformed);
    // rfind at position 0 only matches a prefix. So cases may omit the trailing "at byte N"
    // location, while the one with byte 150 pins it exactly.
    EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << "got: " << r.error().text() << "\nfor: " << c.json;
  }
}

// Each test gets a fresh TempDir. If opening fails, open() records a test failure and returns a
// default directory so the test can go on.
class IdentityFolderTest : public ::testing::Test {
 protected:
  IdentityDirectory open() {
    auto d = open_identity_directory(tmp.path());
    EXPECT_TRUE(d) << d.error().text();
    return d.value_or(IdentityDirectory{});
  }
  std::filesystem::path file_of(const Address& w) const { return record_path(tmp.path(), w); }

  TempDir tmp;
  Address wallet = counting();
};

// The file name is the lowercase hex of all 32 wallet bytes plus ".json", under the identities
// folder.
TEST_F(IdentityFolderTest, RecordFileIsNamedByTheWalletsHexDigits) {
  EXPECT_EQ(record_path("/base", counting()),
            std::filesystem::path("/base/identities/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f.json"));
}

TEST_F(IdentityFolderTest, AddsDevicesAndReadsThemBack) {
  // Before the identities folder exists, and after, a wallet without a file has no record.
  EXPECT_EQ(file_read_identity_record(IdentityDirectory{tmp.path(), &platform::system_file_ops()}, wallet).value(),
            std::optional<IdentityRecord>{});
  const IdentityDirectory d = open();
  const IdentitySource source(d);
  EXPECT_EQ(read_identity_record(source, wallet).value(), std::optional<IdentityRecord>{});

  ASSERT_TRUE(file_add_device(d, wallet, filled(1), 10));
  ASSERT_TRUE(file_add_device(d, wallet, filled(2), 11));
  auto read = read_identity_record(source, wallet);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (IdentityRecord{wallet, IdentityKind::Person,
                                   {DeviceEntry{filled(1), 10, 10, 0, 0}, DeviceEntry{filled(2), 11, 11, 0, 0}}}));
  // The stored file holds exactly the compact encoding of the record.
  EXPECT_EQ(read_text(file_of(wallet)), encode_identity_record(**read));
  // The lock file sits beside the identities folder, not inside it.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "identities.lock"));
  std::vector<std::string> names;
  // After the writes, only the record file remains in the folder, so each .tmp file was renamed
  // away.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "identities")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{file_of(wallet).filename()}) << "no temporary file is left";

  // A refusal leaves the file as it was.
  const std::string before = read_text(file_of(wallet));
  auto dup = file_add_device(d, wallet, filled(2), 12);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "identity change refused: the device is already in the record");
  EXPECT_EQ(read_text(file_of(wallet)), before);
}

// The first case is valid JSON, but the file still fails because the record's wallet differs from
// the wallet the file is named for. file_add_device reads before writing, so it reports the same
// errors.
TEST_F(IdentityFolderTest, DamagedFilesAreMalformed) {
  const IdentityDirectory d = open();
  struct Case {
    std::string content;
    std::string text;
  };
  const Case cases[] = {
      {encode_identity_record(IdentityRecord{filled(0x42), IdentityKind::Person, {}}),
       "malformed identity record: record names another wallet"},
      {"{not json", "malformed identity record: expected a key at byte 1"},
      {"{\"kind\":\"Person\",\"devices\":[]}", "malformed identity record: missing field `wallet`"},
  };
  for (const auto& c : cases) {
    write_raw(file_of(wallet), as_bytes(c.content));
    auto r = file_read_identity_record(d, wallet);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().text(), c.text);
    // Adding a device stops at the same error and leaves the file alone.
    auto add = file_add_device(d, wallet, filled(1), 5);
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().text(), c.text);
    EXPECT_EQ(read_text(file_of(wallet)), c.content);
  }
}

// Faults apply only to the file named in target. The expected log shows that the .tmp file is
// fsynced before the rename. The EXDEV failure is reported as "replacing a record" and leaves the
// old .json intact.
TEST_F(IdentityFolderTest, ReplaceFlushesBeforeRenameAndFailuresKeepTheOldFile) {
  const IdentityDirectory d = open();
  ASSERT_TRUE(file_add_device(d, wallet, filled(1), 10));
  const std::string before = read_text(file_of(wallet));
  const std::string hex = file_of(wallet).stem();

  ScriptedFileOps ops;
  ops.target = hex + ".json";
  ops.rename_error = EXDEV;
  const IdentityDirectory faulty{tmp.path(), &ops};
  auto failed = file_add_device(faulty, wallet, filled(2), 11);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "identity source unavailable: replacing a record: cross-device link or rename");
  EXPECT_EQ(read_text(file_of(wallet)), before);
  EXPECT_EQ(ops.log, (std::vector<std::string>{"fsync " + hex + ".tmp", "rename " + hex + ".tmp " + hex + ".json"}));

  // The write to the .tmp file fails with ENOSPC. The error text names the "writing a record"
  // stage, and the .json file is unchanged.
  ScriptedFileOps tearing;
  tearing.target = hex + ".tmp";
  tearing.tear_after = 5;
  tearing.write_error = ENOSPC;
  auto torn = file_add_device(IdentityDirectory{tmp.path(), &tearing}, wallet, filled(2), 11);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().text(), "identity source unavailable: writing a record: no storage space");
  EXPECT_EQ(read_text(file_of(wallet)), before);

  // A left-over temporary file is overwritten by the next write.
  ASSERT_TRUE(file_add_device(d, wallet, filled(2), 11));
  EXPECT_EQ(file_read_identity_record(d, wallet)->value().devices.size(), 2u);
  // The final record file has mode 0600, so only its owner can read and write it.
  struct stat st {};
  ASSERT_EQ(::stat(file_of(wallet).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The lock path is made a directory so opening the lock fails. The ledger's "unavailable" text is
// nested inside the identity source's unavailable message.
TEST_F(IdentityFolderTest, LockFailureReadsAsUnavailableLedgerText) {
  const IdentityDirectory d = open();
  std::filesystem::create_directory(tmp.path() / "identities.lock");
  auto r = file_read_identity_record(d, wallet);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "identity source unavailable: ledger unavailable: opening the ledger lock: is a directory");
}

}  // namespace
}  // namespace tessary::chain
