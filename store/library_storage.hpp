#pragma once
// The MLS layer's key/value storage for an opened profile: byte-string keys to secret values, behind
// a read-write lock that the store and the MLS layer share. Saves copy it under the read lock;
// reloads and restores replace it under the write lock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "mls/storage.hpp"
#include "store/error.hpp"

namespace tessary::store {

// Plain byte order, a prefix before what extends it. Transparent, so lookups need no key copy.
struct ByteOrder {
  using is_transparent = void;
  bool operator()(BytesView a, BytesView b) const noexcept {
    const auto n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

// Sorted by key, no key twice: the order in which the state file writes them.
using LibraryEntries = std::map<Bytes, SecretBytes, ByteOrder>;

class LibraryStorage final : public mls::KeyValueStore {
 public:
  LibraryStorage() = default;
  explicit LibraryStorage(LibraryEntries entries) : entries_(std::move(entries)) {}
  LibraryStorage(const LibraryStorage&) = delete;
  LibraryStorage& operator=(const LibraryStorage&) = delete;

  std::optional<SecretBytes> get(BytesView key) const override;
  void put(BytesView key, BytesView value) override;
  void erase(BytesView key) override;
  std::size_t size() const;

  // Runs f(const LibraryEntries&) under the read lock.
  template <class F>
  void read(F&& f) const {
    std::shared_lock lock(mutex_);
    std::forward<F>(f)(std::as_const(entries_));
  }

  // Runs f(LibraryEntries&) under the write lock. A writer that throws may leave the map half
  // changed, so the storage is marked poisoned before the exception goes on.
  template <class F>
  void write(F&& f) {
    std::unique_lock lock(mutex_);
    const PoisonOnUnwind guard(poisoned_);
    ++version_;
    std::forward<F>(f)(entries_);
  }

  // Moves on with every write, so a save can tell that nothing changed since the last one.
  std::uint64_t version() const noexcept { return version_.load(); }

  // Set once a writer threw; whole-map operations then refuse with "library storage lock poisoned".
  bool poisoned() const noexcept { return poisoned_.load(); }

 private:
  class PoisonOnUnwind {
   public:
    explicit PoisonOnUnwind(std::atomic<bool>& flag) : flag_(flag), unwinding_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > unwinding_) flag_.store(true);
    }

   private:
    std::atomic<bool>& flag_;
    int unwinding_;
  };

  mutable std::shared_mutex mutex_;
  LibraryEntries entries_;
  std::atomic<bool> poisoned_{false};
  std::atomic<std::uint64_t> version_{0};
};

StoreError library_lock_poisoned();

// A copy of every entry, taken under the read lock.
Result<LibraryEntries, StoreError> snapshot_library_storage(const LibraryStorage& storage);
// Replaces every entry under the write lock; the old values are wiped as they go.
Status<StoreError> restore_library_storage(LibraryStorage& storage, LibraryEntries entries);

}  // namespace tessary::store
