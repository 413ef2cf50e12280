/*
 * Creates and checks this device's Ed25519 key pair, signs with it, builds the member credential
 * from wallet and device key, and checks key-package lifetimes. A pair comes either from random
 * seed bytes through generate_device_key_pair or from stored halves through check_device_key_pair.
 * sign_with_device_key and make_credential then use that pair.
 */
#include "core/device.hpp"

#include <string>

#include "crypto/ed25519.hpp"
#include "mls/key_package.hpp"
#include "mls/suite.hpp"

namespace tessary::core {
namespace {

constexpr std::string_view kCheckMessage = "device key pair check";

// Wraps a crypto failure as a library error that carries the failure's name.
CoreError crypto_failure(crypto::CryptoError e) { return CoreError::library(std::string(crypto::crypto_error_name(e))); }

}  // namespace

Result<DeviceKeyPair, CoreError> generate_device_key_pair(Rng& rng) {
  DeviceKeyPair pair;
  pair.private_key = SecretBytes(32);
  // The seed is written straight into the secret buffer; a random-source failure becomes an error
  // carrying the I/O kind's name.
  auto drawn = rng.fill(pair.private_key.span());
  if (!drawn) return unexpected(CoreError::library(std::string(io_kind_name(drawn.error()))));
  auto pub = crypto::ed25519_public_from_seed(pair.private_key);
  if (!pub) return unexpected(crypto_failure(pub.error()));
  pair.public_key = *pub;
  return pair;
}

Result<DeviceKeyPair, CoreError> check_device_key_pair(SecretBytes private_key, BytesView public_key) {
  // `private_key` is owned here, so every failure path wipes it on return.
  auto sig = crypto::ed25519_sign(private_key, as_bytes(kCheckMessage));
  if (!sig) return unexpected(crypto_failure(sig.error()));
  // A signature made with the private half must verify under the public half, or the halves are
  // rejected.
  if (!crypto::ed25519_verify(public_key, as_bytes(kCheckMessage), *sig)) {
    return unexpected(CoreError::library("the device key halves do not belong together"));
  }
  DeviceKeyPair pair;
  pair.private_key = std::move(private_key);
  pair.public_key = to_array<32>(public_key);
  return pair;
}

Result<ByteArray<64>, CoreError> sign_with_device_key(const DeviceKeyPair& pair, BytesView payload) {
  auto sig = crypto::ed25519_sign(pair.private_key, payload);
  if (!sig) return unexpected(crypto_failure(sig.error()));
  return *sig;
}

MemberCredential make_credential(const ByteArray<32>& wallet, BytesView device_public) {
  MemberCredential c;
  c.credential.credential_type = mls::CredentialType::Basic;
  // The identity is the 32 wallet bytes followed by the device public key, which is also the
  // signature key.
  append(c.credential.identity, wallet);
  append(c.credential.identity, device_public);
  c.signature_key.assign(device_public.begin(), device_public.end());
  return c;
}

Status<CoreError> check_key_package_lifetime(const mls::Lifetime& lifetime, std::uint64_t at) {
  if (!key_package_valid_at(lifetime, at)) {
    // The error keeps the judged time and both bounds so its text can show all three.
    return unexpected(CoreError::key_package_lifetime(at, lifetime.not_before, lifetime.not_after));
  }
  return {};
}

bool key_package_valid_at(const mls::Lifetime& lifetime, std::uint64_t at) noexcept {
  return mls::lifetime_valid_at(lifetime, at);
}

mls::Capabilities leaf_capabilities() {
  mls::Capabilities c;
  c.versions = {mls::kProtocolVersionMls10};
  c.cipher_suites = {mls::kSuiteXWingAes256Sha384Ed25519};
  c.extensions = {mls::kExtensionLastResort};
  c.credentials = {static_cast<std::uint16_t>(mls::CredentialType::Basic)};
  return c;
}

}  // namespace tessary::core
