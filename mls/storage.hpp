#pragma once
// The caller-owned key/value storage where private key material lives between calls.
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
    auto it = entries_.find(Bytes(key.begin(), key.end()));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(BytesView key, BytesView value) override {
    entries_.insert_or_assign(Bytes(key.begin(), key.end()), SecretBytes(value));
  }
  void erase(BytesView key) override { entries_.erase(Bytes(key.begin(), key.end())); }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::map<Bytes, SecretBytes> entries_;
};

}  // namespace tessary::mls
