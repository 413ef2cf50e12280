/*
 * Keeps secrets in a map under one mutex and answers KeyStore calls from it. Public switches make
 * an operation fail, drop writes or cut answers short. The put, entry and size helpers reach the
 * map directly, so a test can set up or inspect state without tripping those switches.
 */
#include "tools/memory_key_store.hpp"

#include <algorithm>

namespace tessary::tools {

Result<std::optional<SecretBytes>, store::StoreError> MemoryKeyStore::get(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (fail_get) return unexpected(*fail_get);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::optional<SecretBytes>{};
  // answer_prefix only shortens an answer: a 32-byte secret with prefix 8 answers 8 bytes, and
  // with prefix 40 all 32.
  const std::size_t n = std::min(it->second.size(), answer_prefix.value_or(it->second.size()));
  return std::optional<SecretBytes>(SecretBytes(it->second.view().first(n)));
}

Status<store::StoreError> MemoryKeyStore::set(std::string_view user, BytesView secret) {
  std::lock_guard lock(mutex_);
  if (fail_set) return unexpected(*fail_set);
  if (!drop_on_set) entries_.insert_or_assign(std::string(user), SecretBytes(secret));
  return {};
}

Status<store::StoreError> MemoryKeyStore::remove(std::string_view user) {
  std::lock_guard lock(mutex_);
  ++remove_calls;
  if (fail_remove) return unexpected(*fail_remove);
  auto it = entries_.find(user);
  if (it == entries_.end()) return unexpected(store::StoreError::credential_store("it holds no such entry"));
  entries_.erase(it);
  return {};
}

void MemoryKeyStore::put(std::string_view user, BytesView secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(user), SecretBytes(secret));
}

std::optional<SecretBytes> MemoryKeyStore::entry(std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryKeyStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tessary::tools
