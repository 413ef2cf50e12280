#pragma once
// The profile store's one error type. Every text begins "store: "; the shell matches on the kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_kind.hpp"

namespace tessary::store {

struct StoreError {
  enum class Kind : std::uint8_t {
    Io,
    InUse,
    Exists,
    NoProfile,
    NoSealedFile,
    Rejected,
    UnknownVersion,
    SealedOpen,
    BadRecords,
    DeviceKey,
    Protect,
    NoKeyStore,
    KeyLost,
    CredentialStore,
    KeeperMismatch,
    BadName,
  };

  Kind kind = Kind::InUse;
  // Io: context; Rejected: reason; CredentialStore: phrase; KeeperMismatch: requested keeper name.
  std::string_view phrase;
  // Io: kind description; BadRecords, DeviceKey, Protect: text; KeeperMismatch: recorded keeper name.
  std::string text;
  std::uint32_t version = 0;  // UnknownVersion

  static StoreError make(Kind k) {
    StoreError e;
    e.kind = k;
    return e;
  }
  static StoreError io(std::string_view context, IoKind kind);
  static StoreError rejected(std::string_view reason);
  static StoreError unknown_version(std::uint32_t version);
  static StoreError bad_records(std::string text);
  static StoreError device_key(std::string text);
  static StoreError protect(std::string text);
  static StoreError credential_store(std::string_view phrase);
  static StoreError keeper_mismatch(std::string_view recorded, std::string_view requested);

  bool operator==(const StoreError&) const = default;
};

// Builds Io from the current errno.
StoreError io_error(std::string_view context, int err);

void describe_store_error(std::string& sink, const StoreError& e);
std::string to_string(const StoreError& e);

}  // namespace tessary::store
