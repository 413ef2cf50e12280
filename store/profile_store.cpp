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
  const bool found = std::filesystem::exists(folder / name, ec);
  if (ec) return unexpected(StoreError::io(context, io_kind_from_errno(ec.value())));
  return found;
}

// Either file means a profile is, or was being, made here.
Result<bool, StoreError> holds_profile(const std::filesystem::path& folder) {
  auto state = exists_in(folder, kStateFile, "opening the state file");
  if (!state || *state) return state;
  return exists_in(folder, kProfileFile, "reading the profile record");
}

// Every file a creation may have written, the lock last: a failed creation leaves an empty folder
// that can be created again.
void remove_unfinished_profile(const std::filesystem::path& folder, const StoreEnv& env) {
  for (const std::string_view name :
       {kProfileFile, kStateTemp, kStateFile, kProfileTemp, kLocalKeyTemp, kLocalKeyFile, kLockFile})
    (void)env.files->unlink((folder / name).c_str());
}

bool holds_any_entry(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

Result<SecretBytes, StoreError> read_state_bytes(const std::filesystem::path& folder, const StoreEnv& env) {
  auto bytes = platform::read_whole_file(folder / kStateFile, *env.files);
  if (bytes) return std::move(*bytes);
  if (bytes.error().step == platform::ReadFailure::Step::Open)
    return unexpected(StoreError::io("opening the state file", bytes.error().kind));
  return unexpected(StoreError::io("reading the state file", bytes.error().kind));
}

Result<StatePayload, StoreError> open_state_bytes(const SecretArray<kProfileKeySize>& key, BytesView sealed) {
  auto plain = open_local(key.view(), kStateSealName, sealed);
  if (!plain) return unexpected(plain.error());
  return decode_state_payload(plain->view());
}

}  // namespace

ProfileStore::~ProfileStore() {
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

  auto existing = holds_profile(folder);
  if (!existing) return unexpected(existing.error());
  if (*existing) return unexpected(StoreError::make(StoreError::Kind::Exists));
  if (holds_any_entry(folder))
    return unexpected(StoreError::protect("the directory already holds files; use a new or empty one"));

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
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(StoreError::io("creating the profile directory", io_kind_from_errno(ec.value())));
  if (auto p = protect_profile_folder(folder, env); !p) return fail(p.error());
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
  if (auto w = write_profile_record(folder, record, made->key, env); !w) return fail_and_clean(w.error());
  store.device_private_ = device.private_key;
  store.device_public_.assign(device.public_key.begin(), device.public_key.end());
  if (auto saved = save_state(store); !saved) return fail_and_clean(saved.error());
  return store;
}

Result<ProfileStore, StoreError> open_state(const std::filesystem::path& folder, const KeyKeeperChoice& choice,
                                            const StoreEnv& env) {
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
  if (env.files->unlink(unfinished.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) return unexpected(StoreError::io("removing an unfinished save", io_kind_from_errno(err)));
  }

  auto sealed = read_state_bytes(folder, env);
  if (!sealed) return unexpected(sealed.error());
  auto record = read_profile_record(folder, env);
  if (!record) return unexpected(record.error());
  if (sealed->size() >= kStatePayloadMagic.size() &&
      std::equal(kStatePayloadMagic.begin(), kStatePayloadMagic.end(), sealed->data()))
    return unexpected(StoreError::rejected("the state file is not sealed"));
  if (!record->has_value()) return unexpected(StoreError::rejected("the profile record is missing"));
  auto key = read_profile_key(folder, **record, choice, env);
  if (!key) return unexpected(key.error());
  store.profile_key_ = *key;

  auto payload = open_state_bytes(store.profile_key_, sealed->view());
  if (!payload) return unexpected(payload.error());
  store.device_private_ = std::move(payload->device_private);
  store.device_public_ = std::move(payload->device_public);
  store.records = std::move(payload->records);
  store.storage_ = std::make_shared<LibraryStorage>(std::move(payload->library));
  return store;
}

Status<StoreError> save_state(ProfileStore& store) {
  // A sync saves before and after every step; most of those saves would write what is already there.
  if (store.saved_digest_ && store.storage_->version() == store.saved_version_ && store.records == store.saved_records_) {
    return {};
  }
  const auto version = store.storage_->version();
  auto json = encode_records_into(store.records, store.json_);
  if (!json) {
    wipe_vector(store.json_);
    return unexpected(records_store_error("writing", json.error()));
  }

  Status<StoreError> built = unexpected(library_lock_poisoned());
  store.storage_->read([&](const LibraryEntries& entries) {
    if (store.storage_->poisoned()) return;
    built = encode_state_payload(store.device_private_.view(), store.device_public_, store.json_, entries,
                                 store.payload_);
  });
  wipe_vector(store.json_);
  if (!built) return built;

  const auto digest = crypto::sha256(store.payload_.view());
  if (store.saved_digest_ == digest) {
    store.payload_.clear();
    wipe_records(store.saved_records_);
    store.saved_records_ = store.records;
    store.saved_version_ = version;
    return {};
  }
  auto sealed = seal_local_into(*store.env_.rng, store.profile_key_.view(), kStateSealName, store.payload_.view(),
                                store.sealed_);
  store.payload_.clear();
  if (!sealed) return unexpected(sealed.error());
  auto written = write_file_atomically(store.folder_, kStateFile, kStateTemp, store.sealed_, store.env_);
  store.saved_digest_.reset();
  wipe_records(store.saved_records_);
  if (written) {
    store.saved_digest_ = digest;
    store.saved_records_ = store.records;
    store.saved_version_ = version;
  }
  return written;
}

Status<StoreError> reload_state(ProfileStore& store) {
  auto sealed = read_state_bytes(store.folder_, store.env_);
  if (!sealed) return unexpected(sealed.error());
  auto payload = open_state_bytes(store.profile_key_, sealed->view());
  if (!payload) return unexpected(payload.error());
  if (auto restored = restore_library_storage(*store.storage_, std::move(payload->library)); !restored) return restored;
  store.device_private_ = std::move(payload->device_private);
  store.device_public_ = std::move(payload->device_public);
  wipe_records(store.records);
  store.records = std::move(payload->records);
  return {};
}

Result<core::DeviceKeyPair, StoreError> load_device_key_pair(const ProfileStore& store) {
  auto pair = core::check_device_key_pair(store.device_private(), store.device_public());
  if (!pair) return unexpected(StoreError::device_key(core::to_string(pair.error())));
  return std::move(*pair);
}

}  // namespace tessary::store
