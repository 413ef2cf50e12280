#include "store/library_storage.hpp"

namespace tessary::store {

std::optional<SecretBytes> LibraryStorage::get(BytesView key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void LibraryStorage::put(BytesView key, BytesView value) {
  // The MLS layer writes back state it only read; that is no change.
  bool same = false;
  read([&](const LibraryEntries& entries) {
    auto it = entries.find(key);
    same = it != entries.end() && std::ranges::equal(it->second.view(), value);
  });
  if (same) return;
  // Both copies are made before the lock, so the map itself only ever takes a finished entry.
  Bytes k(key.begin(), key.end());
  SecretBytes v(value);
  write([&](LibraryEntries& entries) { entries.insert_or_assign(std::move(k), std::move(v)); });
}

void LibraryStorage::erase(BytesView key) {
  write([&](LibraryEntries& entries) {
    auto it = entries.find(key);
    if (it != entries.end()) entries.erase(it);
  });
}

std::size_t LibraryStorage::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

StoreError library_lock_poisoned() { return StoreError::rejected("library storage lock poisoned"); }

Result<LibraryEntries, StoreError> snapshot_library_storage(const LibraryStorage& storage) {
  LibraryEntries copy;
  bool poisoned = false;
  storage.read([&](const LibraryEntries& entries) {
    poisoned = storage.poisoned();
    if (!poisoned) copy = entries;
  });
  if (poisoned) return unexpected(library_lock_poisoned());
  return copy;
}

Status<StoreError> restore_library_storage(LibraryStorage& storage, LibraryEntries entries) {
  bool poisoned = false;
  storage.write([&](LibraryEntries& current) {
    poisoned = storage.poisoned();
    if (!poisoned) current.swap(entries);
  });
  // `entries` now holds the old values; SecretBytes wipes them as the map goes.
  if (poisoned) return unexpected(library_lock_poisoned());
  return {};
}

}  // namespace tessary::store
