#pragma once
// The devnet wallet and fee-payer keys, each kept as its 32-byte seed in a named sealed file.
// Failures come back as sentences for the user.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "crypto/payer.hpp"
#include "store/key_keeper.hpp"
#include "store/profile.hpp"

namespace tessary::store {

enum class DevnetKeyKind { Wallet, FeePayer };

// "devnet-wallet-key" or "devnet-payer-key".
std::string_view devnet_key_file_name(DevnetKeyKind kind) noexcept;

// None when the profile has no such key.
Result<std::optional<crypto::PayerKeypair>, std::string> read_devnet_key(const std::filesystem::path& folder,
                                                                         DevnetKeyKind kind,
                                                                         const KeyKeeperChoice& choice,
                                                                         const StoreEnv& env = {});
// Refuses to replace a key the profile already holds.
Status<std::string> store_devnet_key(const std::filesystem::path& folder, DevnetKeyKind kind,
                                     const SecretArray<32>& secret, const KeyKeeperChoice& choice,
                                     const StoreEnv& env = {});

}  // namespace tessary::store
