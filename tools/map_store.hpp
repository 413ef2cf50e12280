#pragma once
// An in-memory MLS storage that can be copied, compared and walked, so a test or fuzz target can
// damage one entry or check that a refused input changed nothing.
#include <map>
#include <optional>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "mls/storage.hpp"

namespace tessary::tools {

class MapStore final : public mls::KeyValueStore {
 public:
  std::optional<SecretBytes> get(BytesView key) const override {
    const auto it = entries.find(Bytes(key.begin(), key.end()));
    if (it == entries.end()) return std::nullopt;
    return SecretBytes(it->second);
  }
  void put(BytesView key, BytesView value) override {
    entries.insert_or_assign(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
  }
  void erase(BytesView key) override { entries.erase(Bytes(key.begin(), key.end())); }
  bool operator==(const MapStore& other) const { return entries == other.entries; }

  std::map<Bytes, Bytes> entries;
};

}  // namespace tessary::tools
