#pragma once
// An in-memory KeyStore for tests, with switches that make it misbehave the ways a real store can.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "store/key_store.hpp"

namespace tessary::tools {

class MemoryKeyStore final : public store::KeyStore {
 public:
  Result<std::optional<SecretBytes>, store::StoreError> get(std::string_view user) override;
  Status<store::StoreError> set(std::string_view user, BytesView secret) override;
  Status<store::StoreError> remove(std::string_view user) override;

  // Puts an entry in place without going through set.
  void put(std::string_view user, BytesView secret);
  std::optional<SecretBytes> entry(std::string_view user) const;
  std::size_t size() const;

  // Faults. A set error answers every call of that operation.
  std::optional<store::StoreError> fail_get;
  std::optional<store::StoreError> fail_set;
  std::optional<store::StoreError> fail_remove;
  bool drop_on_set = false;                  // set succeeds but keeps nothing
  std::optional<std::size_t> answer_prefix;  // get answers only this many leading bytes
  int remove_calls = 0;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecretBytes, std::less<>> entries_;
};

}  // namespace tessary::tools
