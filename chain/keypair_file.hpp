#pragma once
// Key pair files in the usual Solana form: a JSON array of 64 byte values, the secret seed followed
// by its public key. The same reader serves the fee payer's and the wallet's file.
#include <filesystem>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/payer.hpp"

namespace tessary::chain {

inline constexpr std::size_t kKeypairFileLimit = 4096;

// The file's text and the values read from it are wiped whatever the outcome.
Result<crypto::PayerKeypair, crypto::PayerKeyError> parse_payer_keypair_file(const std::filesystem::path& path);
// The grammar alone, over text already read; `text` is not wiped here.
Result<crypto::PayerKeypair, crypto::PayerKeyError> parse_payer_keypair_text(BytesView text);

}  // namespace tessary::chain
