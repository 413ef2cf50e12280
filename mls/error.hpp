#pragma once
// What the MLS layer fails with. Every failure is a value; the text is fixed and short.
#include <string_view>

namespace tessary::mls {

enum class MlsError {
  Truncated,             // a length or field runs past the end of the input
  TrailingBytes,         // bytes left over after a whole message
  BadLength,             // a malformed or non-minimal length prefix
  InvalidValue,          // an unknown enumeration value or a wrong fixed field
  UnsupportedVersion,    // a protocol version other than MLS 1.0
  UnsupportedSuite,      // a cipher suite outside the table
  WrongWireFormat,       // a message of another wire format than the one expected
  Crypto,                // a primitive failed (key sizes, HPKE, HKDF lengths)
  BadSignature,          // a signature does not verify
  BadMembershipTag,      // a PublicMessage's membership tag does not verify
  BadConfirmationTag,    // a confirmation tag does not match
  DecryptionFailed,      // an AEAD or HPKE open failed
  BadPadding,            // non-zero bytes in a PrivateMessage's padding
  WrongGroup,            // group id or epoch differ from the group's
  BadSender,             // sender type or leaf index not allowed here
  GenerationConsumed,    // the key of that generation is already used or dropped
  GenerationTooFar,      // further ahead than the maximum forward distance
  InvalidKeyPackage,     // a key package field breaks a rule (source, keys)
  Lifetime,              // a key package outside its lifetime at the time given
  NotFound,              // no entry for us, or no stored private key
  WrongEpoch,            // a message of an epoch whose secrets are not (or no longer) kept
  Inactive,              // this member has been removed from the group
  CommitPending,         // this member already has a commit waiting
  NoPendingCommit,       // merging or clearing with no commit waiting
  Unsupported,           // a proposal kind or feature this implementation does not take
  GroupExists,           // a group with this id is already stored
};

std::string_view mls_error_text(MlsError e) noexcept;

}  // namespace tessary::mls
