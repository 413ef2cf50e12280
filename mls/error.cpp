/*
 * Gives each MlsError a fixed short text. The text comes back as a view of a string literal, so
 * the result stays valid for the whole run and nothing is allocated or thrown.
 */
#include "mls/error.hpp"

namespace tessary::mls {

std::string_view mls_error_text(MlsError e) noexcept {
  // All 26 enumerators have a case and there is no default label. A compiler's switch warning can
  // therefore point at any newly added enumerator that has no text yet.
  switch (e) {
    case MlsError::Truncated: return "truncated encoding";
    case MlsError::TrailingBytes: return "trailing bytes after the message";
    case MlsError::BadLength: return "malformed length prefix";
    case MlsError::InvalidValue: return "invalid field value";
    case MlsError::UnsupportedVersion: return "unsupported protocol version";
    case MlsError::UnsupportedSuite: return "unsupported cipher suite";
    case MlsError::WrongWireFormat: return "unexpected wire format";
    case MlsError::Crypto: return "cryptographic operation failed";
    case MlsError::BadSignature: return "signature does not verify";
    case MlsError::BadMembershipTag: return "membership tag does not verify";
    case MlsError::BadConfirmationTag: return "confirmation tag does not match";
    case MlsError::DecryptionFailed: return "decryption failed";
    case MlsError::BadPadding: return "non-zero padding";
    case MlsError::WrongGroup: return "message is for another group or epoch";
    case MlsError::BadSender: return "sender not allowed";
    case MlsError::GenerationConsumed: return "key generation already used or dropped";
    case MlsError::GenerationTooFar: return "key generation too far ahead";
    case MlsError::InvalidKeyPackage: return "invalid key package";
    case MlsError::Lifetime: return "key package outside its lifetime";
    case MlsError::NotFound: return "not found";
    case MlsError::WrongEpoch: return "message of an epoch whose secrets are not kept";
    case MlsError::Inactive: return "this member is no longer in the group";
    case MlsError::CommitPending: return "a commit of this member is already pending";
    case MlsError::NoPendingCommit: return "no pending commit";
    case MlsError::Unsupported: return "unsupported proposal or feature";
    case MlsError::GroupExists: return "a group with this id is already stored";
  }
  // Reached only for a value outside the named enumerators, such as an integer cast to MlsError.
  // Returning a text here keeps the function answering every input while staying noexcept.
  return "unknown error";
}

}  // namespace tessary::mls
