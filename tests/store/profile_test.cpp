/*
 * Checks the profile folder's lower layer: the 37-byte profile record and the order in which its
 * decoding checks fail, atomic file replacement, the profile lock, and restricting the folder to
 * its owner. Faults come from FaultyFileOps, matched by call kind and path suffix. A queued fault
 * is used up by the call it hits, so later calls run normally. On creation, the key file is
 * written before the record.
 */
#include "store/profile.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "store/protect.hpp"
#include "tests/store/profile_fixture.hpp"

namespace tessary::store::testing {
namespace {

using tools::FileCall;

// Builds a record from a 16-byte magic, the version as 4 big-endian bytes, the keeper byte, then
// counting bytes 0, 1, 2 and on as the id. Resize cuts the result to size, so record_bytes(1, 2,
// 37) is 16 + 4 + 1 + 16 bytes: a whole record with id 0 to 15.
Bytes record_bytes(std::uint32_t version, std::uint8_t keeper, std::size_t size) {
  Bytes b;
  append(b, std::string_view("CORVANE-PROFILE0"));
  put_be(b, version, 4);
  b.push_back(keeper);
  for (std::uint8_t i = 0; b.size() < size; ++i) b.push_back(i);
  b.resize(size);
  return b;
}

TEST(ProfileRecord, DecodeChecksInOrder) {
  Bytes bad_magic = record_bytes(1, 2, 37);
  bad_magic[0] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {"empty", {}, "store: file rejected: truncated"},
      {"fifteen bytes", Bytes(15, 'C'), "store: file rejected: truncated"},
      {"bad magic", bad_magic, "store: file rejected: not a profile record"},
      {"magic only", record_bytes(1, 2, 16), "store: file rejected: truncated"},
      {"header of 20, version 1", record_bytes(1, 2, 20), "store: file rejected: truncated"},
      {"header of 20, version 2", record_bytes(2, 2, 20), "store: unknown sealed format version 2"},
      {"keeper 0", record_bytes(1, 0, 37), "store: file rejected: unknown key keeper"},
      // The keeper byte is judged before the short id.
      {"keeper 3, short", record_bytes(1, 3, 25), "store: file rejected: unknown key keeper"},
      {"36 bytes", record_bytes(1, 1, 36), "store: file rejected: truncated"},
      {"38 bytes", record_bytes(1, 2, 38), "store: file rejected: trailing bytes"},
  };
  // Each case fails at the first check it reaches. Twenty bytes hold a version but no keeper byte,
  // so version 1 is truncated while version 2 is already refused as unknown.
  for (const auto& c : cases) {
    auto r = decode_profile_record(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(to_string(r.error()), c.text) << c.name;
  }

  auto ok = decode_profile_record(record_bytes(1, 2, 37));
  ASSERT_TRUE(ok);
  // Keeper byte 2 decodes as ProfileFolder, and encoding gives back the same 37 bytes.
  EXPECT_EQ(ok->keeper, KeyKeeper::ProfileFolder);
  EXPECT_EQ(ok->id, (ByteArray<16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(encode_profile_record(*ok), record_bytes(1, 2, 37));
}

TEST_F(ProfileFolderTest, RecordRoundTripAndAbsence) {
  auto none = read_profile_record(folder, env);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const ProfileRecord record{KeyKeeper::ProfileFolder, ByteArray<16>{9, 8, 7}};
  const SecretArray<32> key(Bytes(32, 0x5a));
  ASSERT_TRUE(write_profile_record(folder, record, key, env));
  // The folder keeper writes the raw 32 key bytes to local.key.
  EXPECT_EQ(read_raw(folder / "local.key"), Bytes(32, 0x5a));
  auto back = read_profile_record(folder, env);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, record);

  // A store-kept record writes no key file.
  std::filesystem::remove(folder / "local.key");
  // The key is passed, but a credential-store record writes only the 37-byte record file.
  ASSERT_TRUE(write_profile_record(folder, ProfileRecord{KeyKeeper::CredentialStore, {}}, key, env));
  EXPECT_FALSE(std::filesystem::exists(folder / "local.key"));
  EXPECT_EQ(read_raw(folder / "profile").size(), 37u);
}

TEST_F(ProfileFolderTest, RecordReadFailureIsIo) {
  write_raw(folder / "profile", record_bytes(1, 1, 37));
  // The suffix /profile matches the record file inside the folder.
  files.fail(FileCall::Read, EACCES, "/profile");
  auto r = read_profile_record(folder, faulty_env);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "store: reading the profile record: permission denied");
}

TEST_F(ProfileFolderTest, KeyFileFailureStopsBeforeTheRecord) {
  // The key file is written through local.key.tmp. Failing to create it stops the write before any
  // record file exists.
  files.fail(FileCall::Open, ENOSPC, "local.key.tmp");
  auto r = write_profile_record(folder, ProfileRecord{KeyKeeper::ProfileFolder, {}}, SecretArray<32>(), faulty_env);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "store: creating a profile file: no storage space");
  EXPECT_FALSE(std::filesystem::exists(folder / "profile"));
}

TEST_F(ProfileFolderTest, AtomicWriteReplacesWithAPrivateFile) {
  ASSERT_TRUE(write_file_atomically(folder, "state.bin", "state.tmp", Bytes{1, 2, 3}, env));
  ASSERT_TRUE(write_file_atomically(folder, "state.bin", "state.tmp", Bytes{4, 5}, env));
  EXPECT_EQ(read_raw(folder / "state.bin"), (Bytes{4, 5}));
  EXPECT_FALSE(std::filesystem::exists(folder / "state.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "state.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Every step of an interrupted write, with the text it gives and whether the old content survives.
TEST_F(ProfileFolderTest, InterruptedAtomicWriteKeepsTheOldFile) {
  struct Case {
    FileCall call;
    int err;
    // The path suffix the fault matches: the temp file, the final name for the rename, or /profile
    // for the folder itself.
    std::string suffix;
    const char* text;
    bool old_content_kept;
  } cases[] = {
      {FileCall::Open, EACCES, "state.tmp", "store: creating a profile file: permission denied", true},
      {FileCall::Write, ENOSPC, "state.tmp", "store: writing a profile file: no storage space", true},
      {FileCall::Write, 0, "state.tmp", "store: writing a profile file: write zero", true},
      {FileCall::Fsync, EIO, "state.tmp", "store: flushing a profile file: input/output error", true},
      {FileCall::Rename, EXDEV, "state.bin", "store: replacing a profile file: cross-device link or rename", true},
      // After the rename only the folder's flush is left: the new content is in place but not known durable.
      {FileCall::Fsync, EIO, "/profile", "store: flushing a profile file: input/output error", false},
      {FileCall::Open, EMFILE, "/profile", "store: flushing a profile file: too many open files", false},
  };
  // Each case restores the three-byte old content and uses fresh ops, so no earlier fault carries
  // over.
  for (const auto& c : cases) {
    write_raw(folder / "state.bin", Bytes{7, 7, 7});
    tools::FaultyFileOps ops;
    ops.fail(c.call, c.err, c.suffix);
    StoreEnv e{&ops, &rng};
    auto r = write_file_atomically(folder, "state.bin", "state.tmp", Bytes{1, 2}, e);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(to_string(r.error()), c.text);
    EXPECT_EQ(read_raw(folder / "state.bin"), c.old_content_kept ? (Bytes{7, 7, 7}) : (Bytes{1, 2})) << c.text;
  }
}

TEST_F(ProfileFolderTest, InterruptedSystemCallsAreRetried) {
  files.fail(FileCall::Write, EINTR, "state.tmp");
  files.fail(FileCall::Fsync, EINTR, "state.tmp");
  ASSERT_TRUE(write_file_atomically(folder, "state.bin", "state.tmp", Bytes{1, 2}, faulty_env));
  EXPECT_EQ(read_raw(folder / "state.bin"), (Bytes{1, 2}));
  // Two write calls: the interrupted one and its retry.
  EXPECT_EQ(files.calls(FileCall::Write), 2);
}

// The order profile creation follows: make the folder, protect it, lock it, write its record.
TEST_F(ProfileFolderTest, NewFolderIsProtectedLockedAndRecorded) {
  const auto fresh = root_ / "a" / "new-profile";
  std::filesystem::create_directories(fresh);
  // Starting from 0755 lets the check below show that protection changed the mode.
  ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
  ASSERT_TRUE(protect_profile_folder(fresh, env));
  auto lock = lock_profile(fresh, env);
  ASSERT_TRUE(lock);
  const ProfileRecord record{KeyKeeper::CredentialStore, ByteArray<16>{1, 2, 3}};
  ASSERT_TRUE(write_profile_record(fresh, record, SecretArray<32>(), env));

  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto back = read_profile_record(fresh, env);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, record);
  // lock is still held, so a second attempt on the same folder is InUse.
  EXPECT_EQ(lock_profile(fresh, env).error().kind, StoreError::Kind::InUse);
}

TEST_F(ProfileFolderTest, SecondLockIsInUseInThisProcess) {
  auto first = lock_profile(folder, env);
  ASSERT_TRUE(first);
  auto second = lock_profile(folder, env);
  ASSERT_FALSE(second);
  // A second lock on the same folder is refused even within one process.
  EXPECT_EQ(to_string(second.error()), "store: the profile is open in another process");
  // Releasing the first lock lets a new one succeed.
  first->release();
  EXPECT_TRUE(lock_profile(folder, env));
}

TEST_F(ProfileFolderTest, SecondLockIsInUseInAnotherProcess) {
  auto held = lock_profile(folder, env);
  ASSERT_TRUE(held);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child exits through _exit, which ends it without running destructors, so the fixture's
    // temporary folder is not removed from inside the child.
    auto again = lock_profile(folder, StoreEnv{});
    _exit(!again && again.error().kind == StoreError::Kind::InUse ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProfileFolderTest, LockFailuresAreIo) {
  files.fail(FileCall::Open, EACCES, "/lock");
  auto open_failed = lock_profile(folder, faulty_env);
  ASSERT_FALSE(open_failed);
  EXPECT_EQ(to_string(open_failed.error()), "store: opening the profile lock: permission denied");

  // The open fault was used up by the first call, so this time the open succeeds and the lock call
  // fails. ENOLCK maps to the other-error text.
  files.fail(FileCall::Flock, ENOLCK, "/lock");
  auto lock_failed = lock_profile(folder, faulty_env);
  ASSERT_FALSE(lock_failed);
  EXPECT_EQ(to_string(lock_failed.error()), "store: locking the profile: other error");
}

TEST_F(ProfileFolderTest, ProtectionRestrictsTheFolderToItsOwner) {
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_TRUE(protect_profile_folder(folder, env));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(ProfileFolderTest, ProtectionRefusals) {
  const std::string prefix = "store: could not restrict the profile: ";
  struct Case {
    const char* name;
    void (*arrange)(tools::FaultyFileOps&);
    std::string text;
    // False where the real chmod ran before the failure was found.
    bool mode_untouched;
  } cases[] = {
      {"foreign owner", [](tools::FaultyFileOps& f) { f.reported_owner = ::geteuid() + 1; },
       prefix + "the profile folder belongs to another account, which could open it to anyone; choose a folder this "
                "account created",
       true},
      {"chmod refused", [](tools::FaultyFileOps& f) { f.fail(FileCall::Fchmod, EPERM); },
       prefix + "restricting the profile folder: permission denied", true},
      {"mode ignored", [](tools::FaultyFileOps& f) { f.reported_mode = 0755; },
       prefix + "this file system cannot restrict the profile folder to this account; choose a folder on another drive",
       false},
      {"owner unreadable", [](tools::FaultyFileOps& f) { f.fail(FileCall::Fstat, EIO); },
       prefix + "the profile folder's owner could not be read", true},
      {"open refused", [](tools::FaultyFileOps& f) { f.fail(FileCall::Open, EACCES); },
       prefix + "opening the profile folder: permission denied", true},
  };
  // Each case resets the mode to 0755. A foreign owner leaves the mode untouched, so ownership is
  // checked before any change. In the mode-ignored case the chmod does run, but the reported 0755
  // is read as a file system that cannot restrict the folder.
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    tools::FaultyFileOps ops;
    c.arrange(ops);
    auto r = protect_profile_folder(folder, StoreEnv{&ops, &rng});
    ASSERT_FALSE(r) << c.name;
    // Every refusal is of kind Protect, with its cause after the common prefix.
    EXPECT_EQ(r.error().kind, StoreError::Kind::Protect) << c.name;
    EXPECT_EQ(to_string(r.error()), c.text) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    if (c.mode_untouched) {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    }
  }
}

TEST_F(ProfileFolderTest, ProtectionRefusesASymlinkOrMissingFolder) {
  // A symlink to a real directory is refused and reported as not a directory, so protection does
  // not act through the link.
  std::filesystem::create_directory_symlink(folder, root_ / "link");
  auto link = protect_profile_folder(root_ / "link", env);
  ASSERT_FALSE(link);
  EXPECT_EQ(to_string(link.error()),
            "store: could not restrict the profile: opening the profile folder: not a directory");
  auto missing = protect_profile_folder(root_ / "missing", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()),
            "store: could not restrict the profile: opening the profile folder: entity not found");
}

}  // namespace
}  // namespace tessary::store::testing
