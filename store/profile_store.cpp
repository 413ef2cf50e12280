/*
 * Creates, opens, saves and reloads a profile's sealed state file. create_state checks that the
 * folder is empty, makes the profile key, protects and locks the folder, writes the profile record
 * and then a first save. open_state locks, drops an unfinished save, reads the record and key, and
 * opens the state. save_state lays the payload out in the store's reusable buffer right after the
 * sealed header, skips the write when the records and a digest of the rest match the last save,
 * and otherwise seals in place and replaces the file. reload_state reads the file again and moves
 * its contents into the live store.
 */
#include "store/profile_store.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "crypto/primitives.hpp"
#include "platform/atomic_file.hpp"
#include "store/protect.hpp"
#include "store/records_json.hpp"
#include "store/sealed_file.hpp"
#include "store/state_file.hpp"

namespace tessary::store {
namespace {

// Only a missing path counts as absent: a folder that may not be searched is reported as such,
// never as "no profile there".
Result<bool, StoreError> exists_in(const std::filesystem::path& folder, std::string_view name,
                                   std::string_view context) {
  std::error_code ec;
  // The error_code overload reports a folder that cannot be searched through ec instead of
  // throwing.
  const bool found = std::filesystem::exists(folder / name, ec);
  if (ec) return unexpected(StoreError::io(context, io_kind_from_errno(ec.value())));
  return found;
}

// Either file means a profile is, or was being, made here.
Result<bool, StoreError> holds_profile(const std::filesystem::path& folder) {
  auto state = exists_in(folder, kStateFile, "opening the state file");
  // Returns at once when the check failed or the state file exists; only otherwise is the profile
  // record looked for.
  if (!state || *state) return state;
  return exists_in(folder, kProfileFile, "reading the profile record");
}

// Every file a creation may have written, the lock last: a failed creation leaves an empty folder
// that can be created again.
void remove_unfinished_profile(const std::filesystem::path& folder, const StoreEnv& env) {
  // Unlink results are discarded, since most of these names are normally absent after a failure.
  for (const std::string_view name :
       {kProfileFile, kStateTemp, kStateFile, kProfileTemp, kLocalKeyTemp, kLocalKeyFile, kLockFile})
    (void)env.files->unlink((folder / name).c_str());
}

bool holds_any_entry(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // Any iterator error, a folder that does not exist yet among them, counts as no entries, which
  // lets create_state make the folder.
  return !ec && it != std::filesystem::directory_iterator();
}

Result<SecretBytes, StoreError> read_state_bytes(const std::filesystem::path& folder, const StoreEnv& env) {
  auto bytes = platform::read_whole_file(folder / kStateFile, *env.files);
  if (bytes) return std::move(*bytes);
  // A failure to open and a failure while reading get different contexts.
  if (bytes.error().step == platform::ReadFailure::Step::Open)
    return unexpected(StoreError::io("opening the state file", bytes.error().kind));
  return unexpected(StoreError::io("reading the state file", bytes.error().kind));
}

Result<StatePayload, StoreError> open_state_bytes(const SecretArray<kProfileKeySize>& key, BytesView sealed) {
  // A failure to open the seal is passed on unchanged, before any decoding is tried.
  auto plain = open_local(key.view(), kStateSealName, sealed);
  if (!plain) return unexpected(plain.error());
  return decode_state_payload(plain->view());
}

}  // namespace

ProfileStore::~ProfileStore() {
  // The live and saved records are wiped on every destruction, including a store dropped by a
  // failed create_state or open_state.
  wipe_records(records);
  wipe_records(saved_records_);
}

Result<ProfileStore, StoreError> create_state(const std::filesystem::path& folder, const core::DeviceKeyPair& device,
                                              Records records, const KeyKeeperChoice& choice, const StoreEnv& env) {
  // Held from the start, so the records are wiped on every way out.
  ProfileStore store;
  store.records = std::move(records);
  store.folder_ = folder;
  store.env_ = env;

  // Checked before any key is made, so an occupied folder fails without touching the keeper.
  auto existing = holds_profile(folder);
  if (!existing) return unexpected(existing.error());
  if (*existing) return unexpected(StoreError::make(StoreError::Kind::Exists));
  // Profile files give Exists above; any other entry gives this protect error instead.
  if (holds_any_entry(folder))
    return unexpected(StoreError::protect("the directory already holds files; use a new or empty one"));

  // For a store keeper this already stores the key, which is why every later failure goes through
  // fail.
  auto made = create_profile_key(choice, env);
  if (!made) return unexpected(made.error());
  const ProfileRecord record{made->keeper, made->id};
  store.profile_key_ = made->key;

  // From here on a failure takes the stored key back out of its keeper.
  const auto fail = [&](StoreError e) -> Result<ProfileStore, StoreError> {
    forget_profile_key(record, choice);
    return unexpected(std::move(e));
  };

  std::error_code ec;
  // create_directories also succeeds when the folder already exists.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(StoreError::io("creating the profile directory", io_kind_from_errno(ec.value())));
  if (auto p = protect_profile_folder(folder, env); !p) return fail(p.error());
  // The lock is taken only after the folder is protected, and the lock file is made inside it.
  auto lock = lock_profile(folder, env);
  if (!lock) return fail(lock.error());
  store.lock_ = std::move(*lock);
  // Another process may have finished a profile here between the emptiness check and the lock.
  existing = holds_profile(folder);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(StoreError::make(StoreError::Kind::Exists));

  // The folder was empty when the lock was taken, so whatever is in it now is this creation's.
  const auto fail_and_clean = [&](StoreError e) {
    remove_unfinished_profile(folder, env);
    return fail(std::move(e));
  };
  // The record, and local.key with it, is written before the state, so a state file made here
  // always has its record.
  if (auto w = write_profile_record(folder, record, made->key, env); !w) return fail_and_clean(w.error());
  store.device_private_ = device.private_key;
  store.device_public_.assign(device.public_key.begin(), device.public_key.end());
  // saved_digest_ is not set yet for this store, so this first save never takes the skip path and
  // always writes the file.
  if (auto saved = save_state(store); !saved) return fail_and_clean(saved.error());
  return store;
}

Result<ProfileStore, StoreError> open_state(const std::filesystem::path& folder, const KeyKeeperChoice& choice,
                                            const StoreEnv& env) {
  // Only the state file decides whether a profile is here; without it the result is NoProfile and
  // no lock is taken.
  auto state = exists_in(folder, kStateFile, "opening the state file");
  if (!state) return unexpected(state.error());
  if (!*state) return unexpected(StoreError::make(StoreError::Kind::NoProfile));
  ProfileStore store;
  store.folder_ = folder;
  store.env_ = env;
  auto lock = lock_profile(folder, env);
  if (!lock) return unexpected(lock.error());
  store.lock_ = std::move(*lock);

  const std::filesystem::path unfinished = folder / kStateTemp;
  // Removes a temporary file left by an interrupted save; errno is read right away, and ENOENT,
  // the usual case, is not an error.
  if (env.files->unlink(unfinished.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) return unexpected(StoreError::io("removing an unfinished save", io_kind_from_errno(err)));
  }

  auto sealed = read_state_bytes(folder, env);
  if (!sealed) return unexpected(sealed.error());
  auto record = read_profile_record(folder, env);
  if (!record) return unexpected(record.error());
  // A state file starting with the plain payload magic was written unsealed and is refused before
  // any key is read.
  if (sealed->size() >= kStatePayloadMagic.size() &&
      std::equal(kStatePayloadMagic.begin(), kStatePayloadMagic.end(), sealed->data()))
    return unexpected(StoreError::rejected("the state file is not sealed"));
  if (!record->has_value()) return unexpected(StoreError::rejected("the profile record is missing"));
  // The choice must match the keeper the record names, or read_profile_key reports its error here.
  auto key = read_profile_key(folder, **record, choice, env);
  if (!key) return unexpected(key.error());
  store.profile_key_ = *key;
  // Adds one eighth for growth: an 8000-byte file gives a first buffer of 9000 bytes.
  store.first_room_ = sealed->size() + sealed->size() / 8;

  auto payload = open_state_bytes(store.profile_key_, sealed->view());
  if (!payload) return unexpected(payload.error());
  store.device_private_ = std::move(payload->device_private);
  store.device_public_ = std::move(payload->device_public);
  store.records = std::move(payload->records);
  // The library entries move into a new LibraryStorage that the MLS layer shares through storage_.
  store.storage_ = std::make_shared<LibraryStorage>(std::move(payload->library));
  return store;
}

namespace {

// A payload laid out in a store's file buffer after the sealed file's header.
struct LaidOut {
  std::size_t end = 0;  // where the payload ends
  std::uint64_t version = 0;  // the library version it holds
  ByteArray<32> digest{};  // of the payload apart from the records JSON
};

void ensure_room(SecretBytes& buffer, std::size_t n) {
  // Grows to at least n and by at least half, and never shrinks: at size 100, n of 120 gives 150,
  // n of 200 gives 200.
  if (buffer.size() < n) buffer.resize(std::max(n, buffer.size() + buffer.size() / 2));
}

// Lays the payload out in `buffer`. Without `records` their JSON is left out, which is enough to
// tell whether the rest changed. A refusal leaves no plaintext behind.
Result<LaidOut, StoreError> lay_out_payload(SecretBytes& buffer, BytesView device_private, BytesView device_public,
                                            const Records* records, const LibraryStorage& storage) {
  const bool json = records != nullptr;
  // The payload starts where the sealed file's plaintext goes, so sealing can work in the same
  // buffer.
  const std::size_t head_at = kSealedPlaintextAt;
  const std::size_t head_size = state_payload_head_size(device_private, device_public);
  std::size_t library_at = head_at + head_size;
  // Leaves room for the head and the 4-byte JSON size that comes before the JSON.
  ensure_room(buffer, library_at + 4);
  if (json) {
    // The layout is head, 4-byte JSON size, JSON, library; without records the library follows the
    // head directly.
    auto size = encode_records_at(*records, buffer, library_at + 4);
    if (!size) return unexpected(records_store_error("writing", size.error()));
    library_at += 4 + *size;
  }
  const auto refuse = [&](StoreError e) -> Result<LaidOut, StoreError> {
    // Wipes everything after the header to the buffer's end, so no part of the plaintext stays
    // behind.
    wipe(buffer.data() + head_at, buffer.size() - head_at);
    return unexpected(std::move(e));
  };
  // The head is written only after the JSON, and buffer.data() is taken afresh, because encoding
  // writes into the same buffer.
  if (auto head = put_state_payload_head(buffer.data() + head_at, device_private, device_public); !head)
    return refuse(head.error());
  if (json) {
    const std::size_t json_at = head_at + head_size + 4;
    // The size field is filled in now that the JSON's length is known.
    if (auto size = put_state_payload_json_size(buffer.data() + json_at - 4, library_at - json_at); !size)
      return refuse(size.error());
  }

  LaidOut out;
  // Starts as the poisoned error, so a poisoned storage, which returns from the lambda at once,
  // ends as that refusal.
  Status<StoreError> built = unexpected(library_lock_poisoned());
  storage.read([&](const LibraryEntries& entries) {
    if (storage.poisoned()) return;
    auto size = state_payload_library_size(entries);
    if (!size) {
      built = unexpected(size.error());
      return;
    }
    // Read under the same read lock as the entries, so the version matches what is laid out; each
    // write moves it on under the write lock.
    out.version = storage.version();
    // Room for the AEAD tag after the payload, which sealing in place needs.
    ensure_room(buffer, library_at + *size + crypto::kAeadTagSize);
    put_state_payload_library(buffer.data() + library_at, entries);
    out.end = library_at + *size;
    built = {};
  });
  if (!built) return refuse(built.error());

  ByteArray<64> parts{};
  const auto head_digest = crypto::sha256(buffer.view().subspan(head_at, head_size));
  const auto library_digest = crypto::sha256(buffer.view().subspan(library_at, out.end - library_at));
  std::copy(head_digest.begin(), head_digest.end(), parts.begin());
  std::copy(library_digest.begin(), library_digest.end(), parts.begin() + 32);
  // The digest is sha256 of the head's sha256 followed by the library's; the JSON is left out, so
  // records are compared on their own.
  out.digest = crypto::sha256(parts);
  return out;
}

}  // namespace

Status<StoreError> save_state(ProfileStore& store) {
  // A sync saves before and after every step; most of those saves would write what is already there.
  const bool same_records = store.saved_digest_ && store.records == store.saved_records_;
  // No record changes and no storage write since the last save: nothing to do.
  if (same_records && store.storage_->version() == store.saved_version_) return {};
  SecretBytes& buffer = store.file_;
  const auto wipe_payload = [&](const LaidOut& laid) {
    wipe(buffer.data() + kSealedPlaintextAt, laid.end - kSealedPlaintextAt);
  };
  // The storage version moved, but its entries may match the file; a layout without JSON is
  // hashed, wiped and compared, and a match only records the new version.
  if (same_records) {
    // Only the library storage moved on; it may have come back to what the file holds.
    auto rest = lay_out_payload(buffer, store.device_private_.view(), store.device_public_, nullptr, *store.storage_);
    if (!rest) return unexpected(rest.error());
    wipe_payload(*rest);
    if (rest->digest == *store.saved_digest_) {
      store.saved_version_ = rest->version;
      return {};
    }
  }

  // Before a full layout the buffer is grown at once to first_room_, the size worked out when the
  // profile was opened.
  if (buffer.size() < store.first_room_) buffer.resize(store.first_room_);
  auto laid =
      lay_out_payload(buffer, store.device_private_.view(), store.device_public_, &store.records, *store.storage_);
  if (!laid) return unexpected(laid.error());
  // When the records match and the full layout hashes as the last save did, the plaintext is wiped
  // and nothing is written.
  if (same_records && laid->digest == *store.saved_digest_) {
    wipe_payload(*laid);
    store.saved_version_ = laid->version;
    return {};
  }
  // The file covers the sealed header, the payload and the tag: laid->end plus the tag size, from
  // the buffer's start.
  const std::span<std::uint8_t> file = buffer.span().first(laid->end + crypto::kAeadTagSize);
  if (auto sealed = seal_local_in_place(*store.env_.rng, store.profile_key_.view(), kStateSealName, file); !sealed) {
    // On failure the plaintext is wiped; after a successful seal the buffer holds sealed bytes, so
    // no wipe is needed.
    wipe_payload(*laid);
    return unexpected(sealed.error());
  }
  auto written = write_file_atomically(store.folder_, kStateFile, kStateTemp, file, store.env_);
  // Cleared before the write result is checked, so after a failed write the next save cannot take
  // the skip path and writes in full.
  store.saved_digest_.reset();
  if (!written) return written;
  // The saved copy, digest and version change only after a successful write.
  assign_records(store.saved_records_, store.records);
  store.saved_digest_ = laid->digest;
  store.saved_version_ = laid->version;
  return {};
}

Status<StoreError> reload_state(ProfileStore& store) {
  // Uses the key and folder already held by the open store.
  auto sealed = read_state_bytes(store.folder_, store.env_);
  if (!sealed) return unexpected(sealed.error());
  auto payload = open_state_bytes(store.profile_key_, sealed->view());
  if (!payload) return unexpected(payload.error());
  // The library is swapped first; a poisoned storage returns here, leaving the device keys and
  // records as they were.
  if (auto restored = restore_library_storage(*store.storage_, std::move(payload->library)); !restored) return restored;
  store.device_private_ = std::move(payload->device_private);
  store.device_public_ = std::move(payload->device_public);
  // The old records are wiped before the reloaded ones replace them.
  wipe_records(store.records);
  store.records = std::move(payload->records);
  return {};
}

Result<core::DeviceKeyPair, StoreError> load_device_key_pair(const ProfileStore& store) {
  // The stored private and public keys are checked as a pair; a failure becomes a device-key error
  // carrying its text.
  auto pair = core::check_device_key_pair(store.device_private(), store.device_public());
  if (!pair) return unexpected(StoreError::device_key(core::to_string(pair.error())));
  return std::move(*pair);
}

}  // namespace tessary::store
