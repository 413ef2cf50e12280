#pragma once
// The opened profile: its records, device key halves and library storage, kept whole in the sealed
// state file `state.bin`. Created or opened, saved any number of times, reloaded when an operation
// fails, and dropped, which releases the profile lock.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/device.hpp"
#include "store/error.hpp"
#include "store/key_keeper.hpp"
#include "store/library_storage.hpp"
#include "store/profile.hpp"
#include "store/records.hpp"

namespace tessary::store {

inline constexpr std::string_view kStateFile = "state.bin";
inline constexpr std::string_view kStateTemp = "state.tmp";
inline constexpr std::string_view kStateSealName = "state";

class ProfileStore {
 public:
  ProfileStore(ProfileStore&&) noexcept = default;
  ProfileStore& operator=(ProfileStore&&) noexcept = default;
  ~ProfileStore();

  // The engine changes these in place, then saves.
  Records records;

  const std::filesystem::path& folder() const noexcept { return folder_; }
  const SecretBytes& device_private() const noexcept { return device_private_; }
  BytesView device_public() const noexcept { return device_public_; }
  // The MLS layer's key/value storage, shared with whoever holds the pointer.
  LibraryStorage& storage() const noexcept { return *storage_; }
  const std::shared_ptr<LibraryStorage>& shared_storage() const noexcept { return storage_; }

 private:
  ProfileStore() = default;
  friend Result<ProfileStore, StoreError> create_state(const std::filesystem::path&, const core::DeviceKeyPair&,
                                                       Records, const KeyKeeperChoice&, const StoreEnv&);
  friend Result<ProfileStore, StoreError> open_state(const std::filesystem::path&, const KeyKeeperChoice&,
                                                     const StoreEnv&);
  friend Status<StoreError> save_state(ProfileStore&);
  friend Status<StoreError> reload_state(ProfileStore&);

  // First in, last out: the lock outlives everything it guards.
  ProfileLock lock_;
  std::filesystem::path folder_;
  SecretBytes device_private_;
  Bytes device_public_;
  std::shared_ptr<LibraryStorage> storage_ = std::make_shared<LibraryStorage>();
  SecretArray<kProfileKeySize> profile_key_;
  StoreEnv env_;
  // The state file as a save builds it: the payload laid out in place, then sealed where it lies. Its
  // size is the room kept from one save to the next; between saves it holds no plaintext.
  SecretBytes file_;
  // The room the first save starts with: the opened state file's size and some to spare.
  std::size_t first_room_ = 0;
  // What the state file holds from this process's last save, when known: the records it was made
  // from, the library version, and a digest of the rest of its payload.
  std::optional<ByteArray<32>> saved_digest_;
  Records saved_records_;
  std::uint64_t saved_version_ = 0;
};

// Makes a new profile in an empty or absent folder: key and keeper, folder, protection, lock,
// profile record, then the first save. A failure after the key was stored removes its entry again,
// and the files this creation wrote, so the folder can be created again.
Result<ProfileStore, StoreError> create_state(const std::filesystem::path& folder, const core::DeviceKeyPair& device,
                                              Records records, const KeyKeeperChoice& choice, const StoreEnv& env = {});

// Locks the profile, drops an unfinished save, and reads the state file back. The device halves are
// not checked here: see load_device_key_pair.
Result<ProfileStore, StoreError> open_state(const std::filesystem::path& folder, const KeyKeeperChoice& choice,
                                            const StoreEnv& env = {});

// Writes the whole state: the same records and storage always give the same payload.
Status<StoreError> save_state(ProfileStore& store);

// Returns the store to what `state.bin` holds. On failure nothing in the store changes.
Status<StoreError> reload_state(ProfileStore& store);

// The device key pair, once its halves prove to belong together.
Result<core::DeviceKeyPair, StoreError> load_device_key_pair(const ProfileStore& store);

}  // namespace tessary::store
