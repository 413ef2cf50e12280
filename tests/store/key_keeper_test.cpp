/*
 * Checks how a profile's 32-byte key is created, read and forgotten by its keeper. The keeper is
 * either the credential store, with an entry named from the hex of the profile id, or the profile
 * folder's local.key file. create_profile_key draws the key, then the id, from the environment's
 * random source. It refuses an id that already has an entry and reads the stored key back before
 * it succeeds. read_profile_key must get the keeper that the record names, and each failure is
 * pinned by its text or kind.
 */
#include "store/key_keeper.hpp"

#include <cerrno>

#include "base/hex.hpp"
#include "tests/store/profile_fixture.hpp"

namespace tessary::store::testing {
namespace {

using tools::FileCall;

// The service name is fixed, user is the lowercase hex of the 16 id bytes, and target joins the
// two with a slash.
TEST(CredentialEntry, NamesFromTheProfileId) {
  const ByteArray<16> id{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const CredentialEntry e = credential_entry(id);
  EXPECT_EQ(e.service, "corvane/v0/store");
  EXPECT_EQ(e.user, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(e.target, "corvane/v0/store/000102030405060708090a0b0c0d0e0f");
}

TEST_F(ProfileFolderTest, CreateStoresTheKeyUnderTheIdAndReadsItBack) {
  auto made = create_profile_key(memory_choice, env);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->keeper, KeyKeeper::CredentialStore);
  // The key is drawn first, then the id.
  EXPECT_EQ(made->key[0], 1);
  EXPECT_EQ(made->id[0], 33);
  auto stored = keys->entry(to_hex(made->id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, SecretBytes(made->key.view()));

  const ProfileRecord record{made->keeper, made->id};
  auto key = read_profile_key(folder, record, memory_choice, env);
  ASSERT_TRUE(key);
  EXPECT_EQ(SecretBytes(key->view()), SecretBytes(made->key.view()));

  // Forgetting a store-kept key removes its entry, leaving the in-memory store empty.
  forget_profile_key(record, memory_choice);
  EXPECT_EQ(keys->size(), 0u);
}

TEST_F(ProfileFolderTest, FolderKeeperTouchesNoStore) {
  auto made = create_profile_key(KeyKeeperChoice::profile_folder(), env);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->keeper, KeyKeeper::ProfileFolder);
  const ProfileRecord record{made->keeper, made->id};
  ASSERT_TRUE(write_profile_record(folder, record, made->key, env));
  auto key = read_profile_key(folder, record, KeyKeeperChoice::profile_folder(), env);
  ASSERT_TRUE(key);
  EXPECT_EQ(SecretBytes(key->view()), SecretBytes(made->key.view()));
  // For the folder keeper, forget does not delete local.key.
  forget_profile_key(record, KeyKeeperChoice::profile_folder());
  EXPECT_TRUE(std::filesystem::exists(folder / "local.key"));
}

TEST_F(ProfileFolderTest, CreateRefusesAnExistingEntryAndLeavesIt) {
  // The id the counting source will draw after the 32 key bytes.
  ByteArray<16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(33 + i);
  // A pre-existing entry under that id: create must fail and leave these three bytes in place.
  keys->put(to_hex(id), Bytes{1, 2, 3});
  auto made = create_profile_key(memory_choice, env);
  ASSERT_FALSE(made);
  EXPECT_EQ(to_string(made.error()), "store: credential store: an entry for this profile id already exists");
  EXPECT_EQ(*keys->entry(to_hex(id)), (SecretBytes{1, 2, 3}));
}

TEST_F(ProfileFolderTest, CreateChecksTheReadBack) {
  // The fake accepts the set but then holds nothing, so the read-back finds no key.
  keys->drop_on_set = true;
  auto lost = create_profile_key(memory_choice, env);
  ASSERT_FALSE(lost);
  EXPECT_EQ(to_string(lost.error()),
            "store: the credential store holds no key for this profile, so it cannot be opened");

  keys->drop_on_set = false;
  // With answer_prefix set, the fake answers the read-back with a key other than the one stored.
  // Create then removes its entry, which is the single remove call counted over both attempts and
  // why the store ends empty.
  keys->answer_prefix = 31;
  auto other = create_profile_key(memory_choice, env);
  ASSERT_FALSE(other);
  EXPECT_EQ(to_string(other.error()), "store: credential store: it returned another key than was stored");
  EXPECT_EQ(keys->size(), 0u);
  EXPECT_EQ(keys->remove_calls, 1);
}

TEST_F(ProfileFolderTest, CreateFailures) {
  struct Case {
    const char* name;
    // Successful fills before the source breaks: 0 fails the key draw, 1 lets the key through but
    // fails the id draw, and 9 leaves room for both.
    int rng_draws_allowed;
    // Returned by the fake store's get. Create passes this error on unchanged.
    std::optional<StoreError> get_error;
    std::optional<StoreError> set_error;
    const char* text;
  } cases[] = {
      {"no key randomness", 0, {}, {}, "store: device key: the local cipher failed"},
      {"no id randomness", 1, {}, {}, "store: device key: the random source failed"},
      {"get fails",
       9,
       StoreError::credential_store("it is locked or refused access"),
       {},
       "store: credential store: it is locked or refused access"},
      {"set fails",
       9,
       {},
       StoreError::credential_store("it refused the entry name"),
       "store: credential store: it refused the entry name"},
  };
  for (const auto& c : cases) {
    CountingRng r;
    r.fail_after = c.rng_draws_allowed;
    auto store = std::make_shared<tools::MemoryKeyStore>();
    store->fail_get = c.get_error;
    store->fail_set = c.set_error;
    auto made = create_profile_key(KeyKeeperChoice::supplied(store), StoreEnv{&files, &r});
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(to_string(made.error()), c.text) << c.name;
    // No failing step may leave an entry behind in the store.
    EXPECT_EQ(store->size(), 0u) << c.name;
  }
}

// The record's keeper must match the choice, and each direction names both places in its error.
TEST_F(ProfileFolderTest, ReadRefusesTheOtherKeeper) {
  const ProfileRecord in_store{KeyKeeper::CredentialStore, {}};
  const ProfileRecord in_folder{KeyKeeper::ProfileFolder, {}};
  auto a = read_profile_key(folder, in_store, KeyKeeperChoice::profile_folder(), env);
  ASSERT_FALSE(a);
  EXPECT_EQ(to_string(a.error()),
            "store: this profile keeps its key in the credential store, not in the profile folder (unprotected)");
  auto b = read_profile_key(folder, in_folder, memory_choice, env);
  ASSERT_FALSE(b);
  EXPECT_EQ(to_string(b.error()),
            "store: this profile keeps its key in the profile folder (unprotected), not in the credential store");
}

TEST_F(ProfileFolderTest, ReadKeyFailures) {
  const ProfileRecord in_folder{KeyKeeper::ProfileFolder, {}};
  const auto folder_choice = KeyKeeperChoice::profile_folder();

  // With no local.key, the missing file is reported as KeyLost, not as an I/O error.
  auto missing = read_profile_key(folder, in_folder, folder_choice, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::KeyLost);

  // Thirty-three bytes is one more than a 32-byte key, so the file is rejected.
  write_raw(folder / "local.key", Bytes(33, 1));
  auto long_key = read_profile_key(folder, in_folder, folder_choice, env);
  ASSERT_FALSE(long_key);
  EXPECT_EQ(to_string(long_key.error()), "store: file rejected: the stored key is not a key");

  files.fail(FileCall::Open, EACCES, "local.key");
  // faulty_env routes file calls through files, whose queued fault hits the open of local.key.
  auto denied = read_profile_key(folder, in_folder, folder_choice, faulty_env);
  ASSERT_FALSE(denied);
  EXPECT_EQ(to_string(denied.error()), "store: reading the key file: permission denied");

  const ProfileRecord in_store{KeyKeeper::CredentialStore, ByteArray<16>{7}};
  auto gone = read_profile_key(folder, in_store, memory_choice, env);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, StoreError::Kind::KeyLost);

  // Sixteen bytes under the id is the wrong length too, so it gets the same rejection as the long
  // key file.
  keys->put(to_hex(in_store.id), Bytes(16, 1));
  auto short_key = read_profile_key(folder, in_store, memory_choice, env);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(to_string(short_key.error()), "store: file rejected: the stored key is not a key");

  keys->fail_get = StoreError::credential_store("it failed");
  auto failed = read_profile_key(folder, in_store, memory_choice, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "store: credential store: it failed");
}

TEST(SystemKeyStore, UnreachableServiceFailsWithoutFallingBackToTheFolder) {
  // Point the session bus at nothing, so no Secret Service can answer.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-test-bus", 1);
  ::unsetenv("DISPLAY");
  CountingRng rng;
  // The store's failure is returned as is, and the profile-folder keeper is not tried instead.
  auto made = create_profile_key(KeyKeeperChoice::system_store(), StoreEnv{&platform::system_file_ops(), &rng});
  ASSERT_FALSE(made);
  EXPECT_EQ(to_string(made.error()), "store: credential store: it failed");

  const ProfileRecord record{KeyKeeper::CredentialStore, {}};
  // The folder does not exist and no env is passed, so only the store is consulted.
  auto read = read_profile_key("/nonexistent", record, KeyKeeperChoice::system_store());
  ASSERT_FALSE(read);
  EXPECT_EQ(to_string(read.error()), "store: credential store: it failed");
}

}  // namespace
}  // namespace tessary::store::testing
