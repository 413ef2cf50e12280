#pragma once
// The caller-owned key/value storage where private key material lives between calls.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace tessary::mls {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<SecretBytes> get(BytesView key) const = 0;
  virtual void put(BytesView key, BytesView value) = 0;
  virtual void erase(BytesView key) = 0;
};

// In-memory storage; values are wiped when replaced, erased or dropped.
class MemoryKeyValueStore final : public KeyValueStore {
 public:
  std::optional<SecretBytes> get(BytesView key) const override {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(BytesView key, BytesView value) override {
    // State written back on every message overwrites its old value in place, wiped first.
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.clear();
      it->second.append(value);
      return;
    }
    entries_.emplace(Bytes(key.begin(), key.end()), SecretBytes(value));
  }
  void erase(BytesView key) override { entries_.erase(Bytes(key.begin(), key.end())); }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  friend bool operator==(const MemoryKeyValueStore& a, const MemoryKeyValueStore& b) {
    return a.entries_ == b.entries_;
  }

  // Plain byte order; spelled out because g++ 12 misjudges the bounds of the standard comparison.
  struct Less {
    using is_transparent = void;
    bool operator()(BytesView a, BytesView b) const noexcept {
      const auto n = std::min(a.size(), b.size());
      const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
      return c != 0 ? c < 0 : a.size() < b.size();
    }
  };
  std::map<Bytes, SecretBytes, Less> entries_;
};

}  // namespace tessary::mls
