/*
 * Builds the byte strings that bind values to purposes: a fixed label joined with a 32-byte value
 * serves as a seal context or is hashed with SHA-256 into a tag.
 */
#include "core/labels.hpp"

#include "crypto/primitives.hpp"

namespace tessary::core {

std::string_view seal_domain_label(SealDomain d) noexcept {
  switch (d) {
    case SealDomain::Wire: return kLabelWire;
    case SealDomain::Blob: return kLabelBlob;
    case SealDomain::Journal: return kLabelJournal;
  }
  // Reached only for a value outside the three enumerators, which falls back to the wire label.
  return kLabelWire;
}

// Adds no separator or length prefix: the 16-character inbox label plus a wallet gives 48 bytes.
Bytes join_label(std::string_view label, const ByteArray<32>& value) {
  Bytes out;
  out.reserve(label.size() + value.size());
  append(out, label);
  append(out, value);
  return out;
}

Bytes inbox_label(const ByteArray<32>& wallet) { return join_label(kLabelInbox, wallet); }

ByteArray<32> sha256_digest(BytesView bytes) { return crypto::sha256(bytes); }

ByteArray<32> inbox_tag(const ByteArray<32>& wallet) { return sha256_digest(inbox_label(wallet)); }

ByteArray<32> key_package_tag(const ByteArray<32>& device_key) {
  return sha256_digest(join_label(kLabelKeyPackages, device_key));
}

Bytes frame_seal_context(SealDomain domain, const ByteArray<32>& value) {
  return join_label(seal_domain_label(domain), value);
}

Result<Bytes, CoreError> local_seal_context(std::string_view name, std::uint32_t purpose) {
  if (name.size() > 0xffffffffULL) return unexpected(CoreError::over_limit("local purpose", name.size(), 0xffffffffULL));
  Bytes out;
  out.reserve(kLabelLocal.size() + 8 + name.size());
  append(out, kLabelLocal);
  // The purpose and the name length each take 4 big-endian bytes, then the name follows. The
  // length prefix keeps different names from yielding the same bytes, and the check above refuses
  // names too long for it.
  put_be(out, purpose, 4);
  put_be(out, name.size(), 4);
  append(out, name);
  return out;
}

}  // namespace tessary::core
