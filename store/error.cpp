/*
 * Named constructors give each StoreError kind only the fields it uses, sharing phrase, text and
 * version across kinds. describe_store_error appends one "store: " sentence per kind to a caller's
 * string, and to_string wraps it for a fresh string. Because phrase is a std::string_view, it
 * refers to the caller's characters rather than owning them. The context, reason or name passed to
 * io, rejected, credential_store and keeper_mismatch must therefore outlive the error, as string
 * literals do. The text field owns its contents.
 */
#include "store/error.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace tessary::store {

StoreError StoreError::io(std::string_view context, IoKind kind) {
  StoreError e = make(Kind::Io);
  e.phrase = context;
  // The kind's description is copied into the owned text.
  e.text = std::string(io_kind_description(kind));
  return e;
}

StoreError StoreError::rejected(std::string_view reason) {
  StoreError e = make(Kind::Rejected);
  e.phrase = reason;
  return e;
}

StoreError StoreError::unknown_version(std::uint32_t version) {
  StoreError e = make(Kind::UnknownVersion);
  e.version = version;
  return e;
}

StoreError StoreError::bad_records(std::string text) {
  StoreError e = make(Kind::BadRecords);
  e.text = std::move(text);
  return e;
}

StoreError StoreError::device_key(std::string text) {
  StoreError e = make(Kind::DeviceKey);
  e.text = std::move(text);
  return e;
}

StoreError StoreError::protect(std::string text) {
  StoreError e = make(Kind::Protect);
  e.text = std::move(text);
  return e;
}

StoreError StoreError::credential_store(std::string_view phrase) {
  StoreError e = make(Kind::CredentialStore);
  e.phrase = phrase;
  return e;
}

StoreError StoreError::keeper_mismatch(std::string_view recorded, std::string_view requested) {
  StoreError e = make(Kind::KeeperMismatch);
  // The recorded name is copied into owned text; the requested name stays a view in phrase.
  e.text = std::string(recorded);
  e.phrase = requested;
  return e;
}

// The errno value goes through io_kind_from_errno, so the message carries the kind's description
// rather than the number.
StoreError io_error(std::string_view context, int err) { return StoreError::io(context, io_kind_from_errno(err)); }

// Appends without clearing the sink, so a caller can write a prefix first. Each case returns, and
// a value outside the enum appends nothing.
void describe_store_error(std::string& sink, const StoreError& e) {
  auto out = std::back_inserter(sink);
  using K = StoreError::Kind;
  switch (e.kind) {
    case K::Io: fmt::format_to(out, "store: {}: {}", e.phrase, e.text); return;
    case K::InUse: sink += "store: the profile is open in another process"; return;
    case K::Exists: sink += "store: a profile already exists there"; return;
    case K::NoProfile: sink += "store: no profile there"; return;
    case K::NoSealedFile: sink += "store: no sealed file by that name"; return;
    case K::Rejected: fmt::format_to(out, "store: file rejected: {}", e.phrase); return;
    // unknown_version(7) gives "store: unknown sealed format version 7".
    case K::UnknownVersion: fmt::format_to(out, "store: unknown sealed format version {}", e.version); return;
    case K::SealedOpen: sink += "store: a sealed file did not open: wrong key, or the file was changed"; return;
    case K::BadRecords: fmt::format_to(out, "store: records: {}", e.text); return;
    case K::DeviceKey: fmt::format_to(out, "store: device key: {}", e.text); return;
    case K::Protect: fmt::format_to(out, "store: could not restrict the profile: {}", e.text); return;
    case K::NoKeyStore:
      sink +=
          "store: no credential store on this system; the unprotected option keeps the key in the profile folder "
          "instead";
      return;
    case K::KeyLost: sink += "store: the credential store holds no key for this profile, so it cannot be opened"; return;
    case K::CredentialStore: fmt::format_to(out, "store: credential store: {}", e.phrase); return;
    // The recorded keeper comes first: keeper_mismatch("A", "B") gives "store: this profile keeps
    // its key in A, not in B".
    case K::KeeperMismatch: fmt::format_to(out, "store: this profile keeps its key in {}, not in {}", e.text, e.phrase); return;
    case K::BadName: sink += "store: a sealed file name is 1 to 64 of a-z, 0-9 and -"; return;
  }
}

std::string to_string(const StoreError& e) {
  std::string s;
  describe_store_error(s, e);
  return s;
}

}  // namespace tessary::store
