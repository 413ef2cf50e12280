/*
 * Checks the local sealing format and the named sealed files built on it. seal_local draws a salt
 * from the given random source and seals a payload under a key and a purpose string. open_local
 * checks length, magic, version and authenticity in that order, and crypto_to_store_error turns
 * core crypto errors into store errors. The fixture tests call write_sealed_file and
 * read_sealed_file on a profile folder. A counting, fault-injecting file layer shows that names
 * are checked before any file is opened and that a failed replace keeps the old file.
 */
#include "store/sealed_file.hpp"

#include <cerrno>
#include <regex>

#include "base/hex.hpp"
#include "tests/store/profile_fixture.hpp"

namespace tessary::store::testing {
namespace {

using tools::FileCall;

// A 32-byte key holding the byte values 32 through 63, so every call seals and opens under the
// same key.
Bytes counting_key() {
  Bytes k;
  for (std::uint8_t i = 32; i < 64; ++i) k.push_back(i);
  return k;
}

// Copies the opened secret bytes into a plain Bytes so EXPECT_EQ can compare them with expected
// plaintext.
Bytes plain(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

// Computed outside the project: HKDF-SHA256 and AES-256-GCM from Python's cryptography package.
TEST(SealLocal, KnownAnswer) {
  // Seeding the counter makes the salt predictable, which is what lets the whole sealed output be
  // compared with a fixed answer.
  CountingRng rng(1);  // the salt is 01..20
  auto sealed = seal_local(rng, counting_key(), "file/key-check", as_bytes("hello"));
  ASSERT_TRUE(sealed);
  // From the other tests the layout is 16 bytes of magic, a 4-byte version, the 32-byte salt, then
  // the ciphertext of the five plaintext bytes and a 16-byte tag.
  EXPECT_EQ(to_hex(*sealed),
            "434f5256414e452d5345414c45442d30000000010102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "20fea25c4a4fd0c6fc55075e46f11fecc75b90423757");
  auto opened = open_local(counting_key(), "file/key-check", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), Bytes(as_bytes("hello").begin(), as_bytes("hello").end()));
}

// The same plaintext under the same key and purpose seals differently twice only because the
// counting source hands out a new salt each call; both results still open.
TEST(SealLocal, FreshSaltEachTime) {
  CountingRng rng;
  auto a = seal_local(rng, counting_key(), "state", as_bytes("same"));
  auto b = seal_local(rng, counting_key(), "state", as_bytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(open_local(counting_key(), "state", *a));
  EXPECT_TRUE(open_local(counting_key(), "state", *b));
}

// fail_after = 0 makes the very first draw, the salt, fail, and seal_local reports that as a
// cipher failure rather than a random-source failure.
TEST(SealLocal, FailingRandomSourceIsTheLocalCipher) {
  CountingRng rng;
  rng.fail_after = 0;
  auto sealed = seal_local(rng, counting_key(), "state", as_bytes("x"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(to_string(sealed.error()), "store: device key: the local cipher failed");
}

TEST(OpenLocal, ChecksInOrder) {
  CountingRng rng;
  // Sealing an empty payload gives the smallest valid file: 20 header bytes, 32 salt bytes and the
  // 16-byte tag, 68 in all.
  auto empty = seal_local(rng, counting_key(), "state", {});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 68u);

  // Copies the sealed bytes and lets a case alter only the copy, so every case starts from the
  // same valid file.
  auto with = [&](auto change) {
    Bytes b = *empty;
    change(b);
    return b;
  };
  // The cases show the order of checks. Under 16 bytes is truncated before the magic is read, and
  // a full-length file with one wrong magic byte is not sealed. At 16 bytes with the right magic
  // it is truncated at the version, and byte 19 is the version's last byte. Under 68 is truncated,
  // and only then does the tag check catch a flipped tag or salt byte.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {"15 bytes", Bytes(empty->begin(), empty->begin() + 15), "store: file rejected: truncated"},
      {"other magic", with([](Bytes& b) { b[3] = 'X'; }), "store: file rejected: not a sealed file"},
      {"magic only", Bytes(empty->begin(), empty->begin() + 16), "store: file rejected: truncated"},
      {"version 2", with([](Bytes& b) { b[19] = 2; }), "store: unknown sealed format version 2"},
      {"67 bytes", Bytes(empty->begin(), empty->begin() + 67), "store: file rejected: truncated"},
      {"altered tag", with([](Bytes& b) { b[67] ^= 1; }),
       "store: a sealed file did not open: wrong key, or the file was changed"},
      {"altered salt", with([](Bytes& b) { b[20] ^= 1; }),
       "store: a sealed file did not open: wrong key, or the file was changed"},
  };
  for (const auto& c : cases) {
    auto r = open_local(counting_key(), "state", c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(to_string(r.error()), c.text) << c.name;
  }

  auto opened = open_local(counting_key(), "state", *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // The purpose string takes part in opening: the same bytes under another purpose, or under a
  // different 32-byte key, fail with the same kind as an altered file.
  EXPECT_EQ(open_local(counting_key(), "file/state", *empty).error().kind, StoreError::Kind::SealedOpen);
  EXPECT_EQ(open_local(Bytes(32, 0), "state", *empty).error().kind, StoreError::Kind::SealedOpen);
}

// too_short becomes the truncated error and not_opened the SealedOpen kind, while over_limit and
// library errors both become the one cipher-failed message.
TEST(CryptoToStoreError, MapsCoreKinds) {
  EXPECT_EQ(to_string(crypto_to_store_error(core::CoreError::too_short("sealed local file", 48, 47))),
            "store: file rejected: truncated");
  EXPECT_EQ(crypto_to_store_error(core::CoreError::not_opened()).kind, StoreError::Kind::SealedOpen);
  EXPECT_EQ(to_string(crypto_to_store_error(core::CoreError::over_limit("local purpose", 1ull << 32, 4294967295u))),
            "store: device key: the local cipher failed");
  EXPECT_EQ(to_string(crypto_to_store_error(core::CoreError::library("short HKDF output"))),
            "store: device key: the local cipher failed");
}

// Writing the same name twice replaces the file, so the read returns the second payload.
TEST_F(ProfileFolderTest, NamedFilesRoundTrip) {
  make_profile(memory_choice);
  ASSERT_TRUE(write_sealed_file(folder, "key-check", as_bytes("first"), memory_choice, env));
  ASSERT_TRUE(write_sealed_file(folder, "key-check", as_bytes("second"), memory_choice, env));
  auto back = read_sealed_file(folder, "key-check", memory_choice, env);
  ASSERT_TRUE(back);
  EXPECT_EQ(plain(*back), Bytes(as_bytes("second").begin(), as_bytes("second").end()));

  // The file is named after the sealed name plus .sealed, and its size is header, salt, six
  // plaintext bytes and tag. It opens directly with the key store entry under the hex of the
  // profile record id and the purpose file/ plus the name.
  const Bytes raw = read_raw(folder / "key-check.sealed");
  EXPECT_EQ(raw.size(), 20u + 32u + 6u + 16u);
  auto direct =
      open_local(keys->entry(to_hex(read_profile_record(folder, env)->value().id)).value(), "file/key-check", raw);
  EXPECT_TRUE(direct);
}

// faulty_env routes file calls through the counting file layer, so the Open count of zero below
// shows every name was refused before any file was opened.
TEST_F(ProfileFolderTest, BadNamesAreRefusedBeforeAnyFileIsTouched) {
  // One too long, empty, upper case, underscore, dot and slash: each breaks the rule of 1 to 64
  // characters from lowercase letters, digits and hyphen.
  const std::string names[] = {std::string(65, 'a'), "", "Key", "key_check", "key.check", "key/check"};
  for (const auto& name : names) {
    auto r = read_sealed_file(folder, name, memory_choice, faulty_env);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(to_string(r.error()), "store: a sealed file name is 1 to 64 of a-z, 0-9 and -") << name;
    auto w = write_sealed_file(folder, name, as_bytes("x"), memory_choice, faulty_env);
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error().kind, StoreError::Kind::BadName) << name;
  }
  EXPECT_EQ(files.calls(FileCall::Open), 0);
  // Both edges of the rule are accepted: exactly 64 characters, and a mix of letters, digits and
  // hyphens.
  EXPECT_TRUE(is_sealed_file_name(std::string(64, 'z')));
  EXPECT_TRUE(is_sealed_file_name("devnet-payer-key-0"));
}

// Reading and writing both need the profile record first; only once a profile exists does a
// missing file get its own message.
TEST_F(ProfileFolderTest, ReadingNeedsTheProfileThenTheFile) {
  auto no_profile = read_sealed_file(folder, "key-check", memory_choice, env);
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error().kind, StoreError::Kind::NoProfile);
  auto no_profile_write = write_sealed_file(folder, "key-check", as_bytes("x"), memory_choice, env);
  ASSERT_FALSE(no_profile_write);
  EXPECT_EQ(no_profile_write.error().kind, StoreError::Kind::NoProfile);

  make_profile(memory_choice);
  auto no_file = read_sealed_file(folder, "key-check", memory_choice, env);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(to_string(no_file.error()), "store: no sealed file by that name");

  // A one-byte file exists, so the injected EIO on read, not a missing file, is what reaches the
  // caller.
  write_raw(folder / "key-check.sealed", Bytes{1});
  files.fail(FileCall::Read, EIO, "key-check.sealed");
  auto unreadable = read_sealed_file(folder, "key-check", memory_choice, faulty_env);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(to_string(unreadable.error()), "store: reading a sealed file: input/output error");
}

// A file sealed with the profile's own key under purpose state sits where a named file belongs. It
// still fails to open, because named files open under a file/ purpose.
TEST_F(ProfileFolderTest, StateFileCopiedOverANamedFileDoesNotOpen) {
  make_profile(KeyKeeperChoice::profile_folder());
  const Bytes key = read_raw(folder / "local.key");
  auto state = seal_local(rng, key, "state", as_bytes("payload"));
  ASSERT_TRUE(state);
  write_raw(folder / "devnet-wallet-key.sealed", *state);
  auto r = read_sealed_file(folder, "devnet-wallet-key", KeyKeeperChoice::profile_folder(), env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::SealedOpen);
}

TEST_F(ProfileFolderTest, FailedWriteKeepsThePreviousFile) {
  make_profile(memory_choice);
  ASSERT_TRUE(write_sealed_file(folder, "key-check", as_bytes("old"), memory_choice, env));
  const Bytes before = read_raw(folder / "key-check.sealed");

  // The rename that would replace the old file fails after the temporary file was written, so the
  // old file keeps its exact bytes.
  files.fail(FileCall::Rename, EIO, "key-check.sealed");
  auto r = write_sealed_file(folder, "key-check", as_bytes("new"), memory_choice, faulty_env);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "store: replacing a profile file: input/output error");
  EXPECT_EQ(read_raw(folder / "key-check.sealed"), before);
  // The temporary file stays behind, under its random name.
  int temps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) {
      ++temps;
      // The temporary name is the target name, a dot, 16 lowercase hex characters and .tmp.
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(key-check\.sealed\.[0-9a-f]{16}\.tmp)"))) << name;
    }
  }
  EXPECT_EQ(temps, 1);

  // The salt is drawn, then the temporary name: a source that breaks in between is the random source.
  CountingRng breaking;
  breaking.fail_after = 1;
  // StoreEnv is built inline so this write uses the fixture's file layer but the breaking random
  // source, with one draw allowed before the failure.
  auto no_name = write_sealed_file(folder, "key-check", as_bytes("new"), memory_choice, StoreEnv{&files, &breaking});
  ASSERT_FALSE(no_name);
  EXPECT_EQ(to_string(no_name.error()), "store: device key: the random source failed");
  EXPECT_EQ(read_raw(folder / "key-check.sealed"), before);
}

}  // namespace
}  // namespace tessary::store::testing
