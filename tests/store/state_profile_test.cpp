// The opened profile store: creating, opening, saving and reloading the state file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "base/hex.hpp"
#include "core/device.hpp"
#include "core/mls_settings.hpp"
#include "mls/group.hpp"
#include "mls/key_package.hpp"
#include "mls/suite.hpp"
#include "store/profile_store.hpp"
#include "store/sealed_file.hpp"
#include "store/state_file.hpp"
#include "tests/store/profile_fixture.hpp"
#include "tools/forwarding_file_ops.hpp"

namespace tessary::store {
namespace {

using testing::read_raw;
using testing::write_raw;

// A wallet, one active conversation with its peer and epoch, and one outgoing message: the records
// each created profile starts with and is compared against after reopening.
Records profile_records() {
  Records r;
  r.wallet.fill(0xa1);
  ConvRec conv;
  conv.id = {1, 2, 3};
  conv.peer.fill(0xb2);
  conv.state = ConvState::Active;
  conv.epoch.wire.fill(0x5e);
  r.conversations.push_back(conv);
  MsgRec m;
  m.id = 1;
  m.conv = conv.id;
  m.outgoing = true;
  m.text = "see you at ten";
  r.messages.push_back(m);
  r.next_id = 1;
  return r;
}

class StateTest : public testing::ProfileFolderTest {
 protected:
  // Each test gets a new device key pair from the fixture's random source; it becomes both halves
  // stored in the state.
  void SetUp() override {
    ProfileFolderTest::SetUp();
    auto pair = core::generate_device_key_pair(rng);
    ASSERT_TRUE(pair);
    device = std::move(*pair);
  }

  // Creates the profile in folder with memory_choice as key keeper and the given file and random
  // layers.
  Result<ProfileStore, StoreError> create(const StoreEnv& with) {
    return create_state(folder, device, profile_records(), memory_choice, with);
  }
  // Creates with the plain env and returns the open store; tests end its scope before opening the
  // same folder again.
  ProfileStore created() {
    auto store = create(env);
    EXPECT_TRUE(store) << (store ? "" : to_string(store.error()));
    return std::move(*store);
  }

  // The plaintext payload `state.bin` holds now, opened with the key from the key store.
  Bytes saved_payload() {
    // Follows the same path as an open: the profile record is used to fetch the key from the key
    // keeper, and state.bin is opened under purpose state. On failure the EXPECTs mark the test
    // and an empty payload comes back.
    auto record = read_profile_record(folder);
    EXPECT_TRUE(record && record->has_value());
    auto key = read_profile_key(folder, **record, memory_choice);
    EXPECT_TRUE(key);
    auto plain = open_local(key->view(), "state", read_raw(folder / "state.bin"));
    EXPECT_TRUE(plain);
    return plain ? Bytes(plain->view().begin(), plain->view().end()) : Bytes{};
  }

  // The pair profiles are created with; one test swaps in another pair's public half.
  core::DeviceKeyPair device;
};

// Entries are put in reverse key order, yet saving, reopening and saving again gives the same
// payload, because entries are written sorted.
TEST_F(StateTest, SavedAgainAfterReopeningGivesTheSamePayload) {
  Bytes first;
  {
    ProfileStore store = created();
    store.storage().put(Bytes{2, 1}, Bytes{0x21});
    store.storage().put(Bytes{1}, Bytes{0x11});
    ASSERT_TRUE(save_state(store));
    first = saved_payload();
  }
  const Bytes sealed_first = read_raw(folder / "state.bin");

  // The first store's scope has ended, so it no longer holds the profile and this open can take
  // it.
  auto reopened = open_state(folder, memory_choice, env);
  ASSERT_TRUE(reopened) << to_string(reopened.error());
  EXPECT_EQ(reopened->records, profile_records());
  EXPECT_EQ(reopened->storage().get(Bytes{2, 1}), SecretBytes(Bytes{0x21}));
  ASSERT_TRUE(save_state(*reopened));
  EXPECT_EQ(saved_payload(), first);
  // A fresh salt each time: the sealed files differ even when the payloads do not.
  EXPECT_NE(read_raw(folder / "state.bin"), sealed_first);

  // The device halves come back from the reopened state exactly as they were created.
  auto pair = load_device_key_pair(*reopened);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->public_key, device.public_key);
  EXPECT_EQ(pair->private_key, device.private_key);
}

// An MLS group created through the profile's library storage is saved with the state. After
// reopening it loads from that storage at epoch 1, from the one merged commit, and the peer that
// joined before the save reads its new message.
TEST_F(StateTest, AGroupKeptInStorageKeepsWorkingAfterReopening) {
  const auto& suite = *mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519);
  auto peer_device = core::generate_device_key_pair(rng);
  ASSERT_TRUE(peer_device);
  const auto peer_cred = core::make_credential(ByteArray<32>{9}, peer_device->public_key);
  // The peer keeps its group in its own in-memory store, outside the profile, so only our side
  // goes through save and reopen.
  mls::MemoryKeyValueStore peer_storage;
  auto peer_package = mls::build_key_package(
      suite, {peer_cred.credential, peer_device->private_key, {0, ~0ULL}, core::leaf_capabilities(), {}, {}},
      peer_storage, rng);
  ASSERT_TRUE(peer_package);

  Bytes group_id;
  std::optional<mls::Group> peer;
  {
    ProfileStore store = created();
    const auto cred = core::make_credential(store.records.wallet, device.public_key);
    auto group = mls::Group::create(store.storage(), core::group_create_config(),
                                    {cred.credential, device.private_key, core::leaf_capabilities()}, 1000, rng);
    ASSERT_TRUE(group);
    auto added = group->commit_add({peer_package->key_package}, 1000, rng);
    ASSERT_TRUE(added && added->welcome);
    ASSERT_TRUE(group->merge_pending_commit());
    auto joined = mls::Group::join(peer_storage, core::group_create_config(), *added->welcome, group->export_tree(),
                                   peer_device->private_key);
    ASSERT_TRUE(joined);
    peer.emplace(std::move(*joined));
    group_id = group->group_id();
    // Saving inside the scope writes the group's stored entries into state.bin before the store is
    // closed.
    ASSERT_TRUE(save_state(store));
  }

  auto store = open_state(folder, memory_choice, env);
  ASSERT_TRUE(store);
  auto group = mls::Group::load(store->storage(), group_id);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->epoch(), 1u);
  const Bytes text = {'h', 'i'};
  auto message = group->create_message(text, rng);
  ASSERT_TRUE(message);
  auto read = peer->process(*message, 1000);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<Bytes>(read->content), text);
}

// Each case starts from a folder holding one file. A state file or a profile record means a
// profile exists, and any other file is refused as a non-empty folder. In every case no key is
// stored and the file keeps its bytes.
TEST_F(StateTest, CreationRefusesFoldersInUse) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {"a state file", "state.bin", "store: a profile already exists there"},
      {"a profile record", "profile", "store: a profile already exists there"},
      {"an unrelated file", "notes.txt",
       "store: could not restrict the profile: the directory already holds files; use a new or empty one"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    write_raw(folder / c.file, Bytes{1, 2, 3});
    auto store = create(env);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(to_string(store.error()), c.text) << c.name;
    EXPECT_EQ(keys->size(), 0u) << c.name;
    EXPECT_EQ(read_raw(folder / c.file), (Bytes{1, 2, 3})) << c.name;
  }
}

TEST_F(StateTest, CreationMakesAMissingFolderWithItsParents) {
  // Neither the folder nor its parents a and b exist yet. Creation makes them all and limits the
  // profile folder to the owner's read, write and search bits.
  folder = root_ / "a" / "b" / "profile";
  ProfileStore store = created();
  EXPECT_TRUE(std::filesystem::exists(folder / "state.bin"));
  EXPECT_TRUE(std::filesystem::exists(folder / "profile"));
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(keys->size(), 1u);
}

TEST_F(StateTest, FolderKeeperWritesTheKeyFile) {
  {
    // With the folder keeper the 32-byte key goes into local.key beside the state. Opening then
    // needs the same choice, and asking the memory keeper gives an error saying where the key is
    // kept.
    auto store = create_state(folder, device, profile_records(), KeyKeeperChoice::profile_folder(), env);
    ASSERT_TRUE(store);
    EXPECT_EQ(read_raw(folder / "local.key").size(), 32u);
  }
  EXPECT_TRUE(open_state(folder, KeyKeeperChoice::profile_folder(), env));
  EXPECT_EQ(to_string(open_state(folder, memory_choice, env).error()),
            "store: this profile keeps its key in the profile folder (unprotected), not in the credential store");
}

// Each case fails one file call whose path ends in the given suffix. Creation must return that
// error and remove the key it stored: one remove call for the supplied keeper, none for the folder
// keeper, whose key is a file in the folder. It must also leave the folder empty, so creating
// again with the working env succeeds.
TEST_F(StateTest, FailedCreationTakesBackTheKeyAndItsFilesSoItCanBeCreatedAgain) {
  struct Case {
    const char* name;
    tools::FileCall call;
    int err;
    std::string suffix;
    bool folder_keeper;
    std::string text;
  };
  const Case cases[] = {
      {"profile record", tools::FileCall::Open, EACCES, "profile.tmp", false,
       "store: creating a profile file: permission denied"},
      {"first save", tools::FileCall::Rename, EACCES, "state.bin", false,
       "store: replacing a profile file: permission denied"},
      {"full disk", tools::FileCall::Write, ENOSPC, "state.tmp", false, "store: writing a profile file: no storage space"},
      {"folder keeper", tools::FileCall::Write, ENOSPC, "state.tmp", true,
       "store: writing a profile file: no storage space"},
      {"lock", tools::FileCall::Open, EACCES, "/lock", false, "store: opening the profile lock: permission denied"},
  };
  for (const auto& c : cases) {
    // Removed each time so creation has to make the folder itself; is_empty below also needs the
    // folder to exist afterwards.
    std::filesystem::remove_all(folder);
    tools::FaultyFileOps faulty;
    faulty.fail(c.call, c.err, c.suffix);
    StoreEnv with{&faulty, &rng};
    // A fresh key store per case, so size and remove_calls count only this case.
    auto case_keys = std::make_shared<tools::MemoryKeyStore>();
    const auto choice = c.folder_keeper ? KeyKeeperChoice::profile_folder() : KeyKeeperChoice::supplied(case_keys);
    auto store = create_state(folder, device, profile_records(), choice, with);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(to_string(store.error()), c.text) << c.name;
    EXPECT_EQ(case_keys->size(), 0u) << c.name;
    EXPECT_EQ(case_keys->remove_calls, c.folder_keeper ? 0 : 1) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name;
    EXPECT_TRUE(create_state(folder, device, profile_records(), choice, env)) << c.name;
  }
}

TEST_F(StateTest, AFolderThatCannotBeSearchedIsNotReadAsEmpty) {
  // A folder that is a symbolic link to itself: every look inside it fails, but not as "not found".
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory_symlink(folder, folder);
  // The loop error is passed on rather than taken as no profile, and creation stops on the same
  // error before any key is stored.
  EXPECT_EQ(to_string(open_state(folder, memory_choice, env).error()), "store: opening the state file: filesystem loop");
  EXPECT_EQ(to_string(create(env).error()), "store: opening the state file: filesystem loop");
  EXPECT_EQ(keys->size(), 0u);

  // A 300-character name component is longer than common file systems allow; that error is
  // reported too, not read as an empty folder.
  const auto too_long = root_ / std::string(300, 'n');
  EXPECT_EQ(to_string(open_state(too_long, memory_choice, env).error()),
            "store: opening the state file: invalid filename");
}

// Forwards to the real calls, but finishes another profile in the folder just before the lock is taken.
class RacingFileOps final : public tools::ForwardingFileOps {
 public:
  // Keeps the folder in which the competing profile record is written.
  explicit RacingFileOps(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Only the first open of a path ending in /lock writes the 37-byte record first; every open is
  // then passed to the real call.
  int open(const char* path, int flags, mode_t mode) override {
    if (!raced_ && std::string_view(path).ends_with("/lock")) {
      raced_ = true;
      write_raw(folder_ / "profile", Bytes(37, 0x0f));
    }
    return real().open(path, flags, mode);
  }

 private:
  std::filesystem::path folder_;
  bool raced_ = false;
};

// Creation looks for a profile again once it holds the lock. Finding the record written in
// between, it refuses, keeps that record's bytes, writes no state file and takes its key back.
TEST_F(StateTest, AProfileFinishedBeforeTheLockIsNotWrittenOver) {
  RacingFileOps racing(folder);
  StoreEnv with{&racing, &rng};
  auto store = create(with);
  ASSERT_FALSE(store);
  EXPECT_EQ(to_string(store.error()), "store: a profile already exists there");
  EXPECT_EQ(read_raw(folder / "profile"), Bytes(37, 0x0f));
  EXPECT_FALSE(std::filesystem::exists(folder / "state.bin"));
  EXPECT_EQ(keys->size(), 0u);
}

TEST_F(StateTest, OpeningRefusals) {
  // A folder with nothing in it gives no profile rather than a read error.
  EXPECT_EQ(to_string(open_state(folder, memory_choice, env).error()), "store: no profile there");

  // A plain payload is refused before the missing profile record is noticed.
  SecretBytes plain;
  // A plaintext payload in state.bin is caught as unsealed before the missing profile record is
  // noticed. 100 bytes of 0x42 carry no payload header and get as far as the record check.
  ASSERT_TRUE(encode_state_payload(device.private_key, device.public_key, as_bytes("{}"), {}, plain));
  write_raw(folder / "state.bin", plain.view());
  EXPECT_EQ(to_string(open_state(folder, memory_choice, env).error()),
            "store: file rejected: the state file is not sealed");

  write_raw(folder / "state.bin", Bytes(100, 0x42));
  EXPECT_EQ(to_string(open_state(folder, memory_choice, env).error()),
            "store: file rejected: the profile record is missing");
}

TEST_F(StateTest, OpeningRefusesASecondHolderAndAChangedFile) {
  { ProfileStore store = created(); }
  {
    // While first holds the profile a second open is refused; the hold ends with this scope, so
    // the open below gets as far as reading the file.
    auto first = open_state(folder, memory_choice, env);
    ASSERT_TRUE(first);
    EXPECT_EQ(to_string(open_state(folder, memory_choice, env).error()),
              "store: the profile is open in another process");
  }

  Bytes sealed = read_raw(folder / "state.bin");
  // Flipping the last byte, which lies in the tag, makes opening fail as a changed file or wrong
  // key.
  sealed.back() ^= 1;
  write_raw(folder / "state.bin", sealed);
  EXPECT_EQ(to_string(open_state(folder, memory_choice, env).error()),
            "store: a sealed file did not open: wrong key, or the file was changed");
}

TEST_F(StateTest, OpeningRemovesAnUnfinishedSave) {
  { ProfileStore store = created(); }
  // A leftover state.tmp marks a save that did not finish; opening deletes it before going on.
  write_raw(folder / "state.tmp", Bytes{1});
  ASSERT_TRUE(open_state(folder, memory_choice, env));
  EXPECT_FALSE(std::filesystem::exists(folder / "state.tmp"));

  write_raw(folder / "state.tmp", Bytes{1});
  // If the leftover cannot be deleted, opening stops with that error instead of continuing.
  files.fail(tools::FileCall::Unlink, EACCES, "state.tmp");
  EXPECT_EQ(to_string(open_state(folder, memory_choice, faulty_env).error()),
            "store: removing an unfinished save: permission denied");

  files.fail(tools::FileCall::Read, EIO, "state.bin");
  EXPECT_EQ(to_string(open_state(folder, memory_choice, faulty_env).error()),
            "store: reading the state file: input/output error");
}

TEST_F(StateTest, AFailedSaveLeavesTheLastOneAndReloadReturnsToIt) {
  // Created with faulty_env so failures can be injected into this store's later saves.
  auto store = create(faulty_env);
  ASSERT_TRUE(store);
  store->storage().put(Bytes{7}, Bytes{70});
  ASSERT_TRUE(save_state(*store));
  const Bytes saved = saved_payload();

  store->records.messages.clear();
  store->records.next_id = 99;
  store->storage().put(Bytes{8}, Bytes{80});
  store->storage().erase(Bytes{7});
  // Records and storage have changed in memory, then writing state.tmp fails for lack of space, so
  // state.bin still holds the earlier save.
  files.fail(tools::FileCall::Write, ENOSPC, "state.tmp");
  EXPECT_EQ(to_string(save_state(*store).error()), "store: writing a profile file: no storage space");
  EXPECT_EQ(saved_payload(), saved);

  // reload_state replaces the records and the whole library with what state.bin holds: {7} is back
  // and {8} is gone.
  ASSERT_TRUE(reload_state(*store));
  EXPECT_EQ(store->records, profile_records());
  EXPECT_EQ(store->storage().get(Bytes{7}), SecretBytes(Bytes{70}));
  EXPECT_FALSE(store->storage().get(Bytes{8}));
  EXPECT_EQ(store->storage().size(), 1u);
}

// Saves that would write what the file already holds write nothing; any change is written, and after
// a failed write the next save writes even when nothing changed since.
TEST_F(StateTest, ASaveWritesOnlyWhatChanged) {
  auto store = create(faulty_env);
  ASSERT_TRUE(store);
  // Each write ends by renaming the temporary file over state.bin, so the rename count counts
  // writes.
  const auto writes = [&] { return files.calls(tools::FileCall::Rename); };
  int before = writes();
  ASSERT_TRUE(save_state(*store));
  EXPECT_EQ(writes(), before) << "unchanged since creation";

  struct Case {
    const char* what;
    std::function<void(ProfileStore&)> change;
    bool written;
  };
  // Cases run in order on one store, each on top of what the earlier ones left; putting {9} with
  // the same value 90 again is no change.
  const std::vector<Case> cases = {
      {"a record", [](ProfileStore& s) { s.records.next_id = 7; }, true},
      {"a library entry", [](ProfileStore& s) { s.storage().put(Bytes{9}, Bytes{90}); }, true},
      {"the same library value again", [](ProfileStore& s) { s.storage().put(Bytes{9}, Bytes{90}); }, false},
      {"a library value replaced", [](ProfileStore& s) { s.storage().put(Bytes{9}, Bytes{91}); }, true},
      {"a change taken back", [](ProfileStore& s) {
         // next_id returns to 7 and {5} was never present, so the payload matches the file and
         // nothing is written.
         s.records.next_id = 8;
         s.records.next_id = 7;
         s.storage().erase(Bytes{5});
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    before = writes();
    c.change(*store);
    ASSERT_TRUE(save_state(*store));
    EXPECT_EQ(writes() - before, c.written ? 1 : 0);
  }

  // The save whose rename fails is not taken as written, so the next save writes even with no
  // change since; the file then holds next_id 10.
  store->records.next_id = 10;
  files.fail(tools::FileCall::Rename, EIO, "state.bin");
  ASSERT_FALSE(save_state(*store));
  before = writes();
  ASSERT_TRUE(save_state(*store));
  EXPECT_EQ(writes() - before, 1);
  EXPECT_EQ(decode_state_payload(saved_payload())->records.next_id, 10u);

  // After a reload the store matches the file again, so a save writes nothing.
  ASSERT_TRUE(reload_state(*store));
  before = writes();
  ASSERT_TRUE(save_state(*store));
  EXPECT_EQ(writes(), before) << "a reload leaves what the file holds";
}

// A state of megabytes, larger than the room a save starts with, and growing from save to save in a
// buffer that still holds the last sealed file: each save opens again whole.
TEST_F(StateTest, AGrowingLargeStateOpensAgainWhole) {
  // Each round adds 1000 copies of the first message, with ids from 2 up and texts of 400, 500
  // then 600 characters, plus one 100000-byte library entry. Every save is decoded and compared in
  // full.
  Records expected;
  {
    auto store = create(env);
    ASSERT_TRUE(store);
    for (std::uint64_t round = 0; round < 3; ++round) {
      for (std::uint64_t i = 0; i < 1000; ++i) {
        MsgRec m = store->records.messages[0];
        m.id = 2 + round * 1000 + i;
        m.text = std::string(400 + round * 100, static_cast<char>('a' + i % 26));
        store->records.messages.push_back(m);
      }
      store->storage().put(Bytes{static_cast<std::uint8_t>(round)}, Bytes(100000, 1));
      ASSERT_TRUE(save_state(*store));
      const auto payload = decode_state_payload(saved_payload());
      ASSERT_TRUE(payload);
      EXPECT_EQ(payload->records, store->records);
      EXPECT_EQ(payload->library.size(), round + 1);
    }
    // 2u << 20 is 2 MiB, so by the last round the sealed file is larger than that.
    ASSERT_GT(std::filesystem::file_size(folder / "state.bin"), 2u << 20);
    expected = store->records;
  }
  auto reopened = open_state(folder, memory_choice, env);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->records, expected);
}

TEST_F(StateTest, AFailedReloadChangesNothing) {
  ProfileStore store = created();
  store.records.next_id = 5;
  store.storage().put(Bytes{8}, Bytes{80});

  // state.bin now fails as not sealed; the failed reload must leave the in-memory records, storage
  // and device public half as they were.
  write_raw(folder / "state.bin", Bytes(60, 0));
  EXPECT_EQ(to_string(reload_state(store).error()), "store: file rejected: not a sealed file");
  EXPECT_EQ(store.records.next_id, 5u);
  EXPECT_EQ(store.storage().get(Bytes{8}), SecretBytes(Bytes{80}));
  EXPECT_EQ(Bytes(store.device_public().begin(), store.device_public().end()),
            Bytes(device.public_key.begin(), device.public_key.end()));
}

// A throwing writer poisons the storage. Save then refuses and leaves state.bin as it was, and
// reload refuses too, so the in-memory next_id of 5 stays.
TEST_F(StateTest, PoisonedStorageIsNeitherSavedNorReplaced) {
  ProfileStore store = created();
  const Bytes saved = saved_payload();
  try {
    store.storage().write([](LibraryEntries&) { throw std::runtime_error("half done"); });
  } catch (const std::runtime_error&) {
  }
  store.records.next_id = 5;
  EXPECT_EQ(to_string(save_state(store).error()), "store: file rejected: library storage lock poisoned");
  EXPECT_EQ(saved_payload(), saved);
  EXPECT_EQ(to_string(reload_state(store).error()), "store: file rejected: library storage lock poisoned");
  EXPECT_EQ(store.records.next_id, 5u);
}

TEST_F(StateTest, HalvesThatDoNotBelongTogetherAreRefusedOnLoad) {
  auto other = core::generate_device_key_pair(rng);
  ASSERT_TRUE(other);
  // The public half now comes from another pair. Creation still succeeds, and it is
  // load_device_key_pair that refuses the mismatched halves.
  device.public_key = other->public_key;
  ProfileStore store = created();
  EXPECT_EQ(to_string(load_device_key_pair(store).error()),
            "store: device key: library error: the device key halves do not belong together");
}

}  // namespace
}  // namespace tessary::store
