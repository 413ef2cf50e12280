/*
 * Reads and stores the devnet wallet and fee-payer seeds through the sealed-file layer, one named
 * file per kind. Store failures are turned into user sentences by profile_error_text. A missing
 * file is not an error on reading, where it yields an empty optional. On storing, a missing file
 * is the only state that allows the write.
 */
#include "store/devnet_keys.hpp"

#include "store/profile_error_text.hpp"
#include "store/sealed_file.hpp"

namespace tessary::store {

std::string_view devnet_key_file_name(DevnetKeyKind kind) noexcept {
  return kind == DevnetKeyKind::Wallet ? "devnet-wallet-key" : "devnet-payer-key";
}

Result<std::optional<crypto::PayerKeypair>, std::string> read_devnet_key(const std::filesystem::path& folder,
                                                                         DevnetKeyKind kind,
                                                                         const KeyKeeperChoice& choice,
                                                                         const StoreEnv& env) {
  auto plain = read_sealed_file(folder, devnet_key_file_name(kind), choice, env);
  if (!plain) {
    // No file means the profile has no such key, not a failure.
    if (plain.error().kind == StoreError::Kind::NoSealedFile) return std::optional<crypto::PayerKeypair>{};
    return unexpected(profile_error_text(plain.error()));
  }
  // Any plaintext other than exactly 32 bytes is refused before it becomes a seed.
  if (plain->size() != 32) return unexpected(std::string("a devnet key in this profile is damaged"));
  return std::optional<crypto::PayerKeypair>(crypto::payer_from_seed(SecretArray<32>(plain->view())));
}

Status<std::string> store_devnet_key(const std::filesystem::path& folder, DevnetKeyKind kind,
                                     const SecretArray<32>& secret, const KeyKeeperChoice& choice,
                                     const StoreEnv& env) {
  // The read is the existence check. Any other read failure, such as a file that does not open,
  // stops the write, so an existing file is never replaced.
  auto existing = read_sealed_file(folder, devnet_key_file_name(kind), choice, env);
  if (existing) return unexpected(std::string("this profile already holds that devnet key"));
  if (existing.error().kind != StoreError::Kind::NoSealedFile) return unexpected(profile_error_text(existing.error()));
  auto written = write_sealed_file(folder, devnet_key_file_name(kind), secret.view(), choice, env);
  if (!written) return unexpected(profile_error_text(written.error()));
  return {};
}

}  // namespace tessary::store
