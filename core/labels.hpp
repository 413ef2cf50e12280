#pragma once
// Domain-separation labels and the byte builders that bind a value to a purpose.
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/error.hpp"

namespace tessary::core {

inline constexpr std::string_view kLabelInbox = "corvane/v0/inbox";
inline constexpr std::string_view kLabelKeyPackages = "corvane/v0/keypackages";
inline constexpr std::string_view kLabelTag = "corvane/v0/tag";
inline constexpr std::string_view kLabelWire = "corvane/v0/wire";
inline constexpr std::string_view kLabelBlob = "corvane/v0/blob";
inline constexpr std::string_view kLabelJournal = "corvane/v0/journal";
inline constexpr std::string_view kLabelLocal = "corvane/v0/local";
inline constexpr std::string_view kLabelStore = "corvane/v0/store";

// Index into the seal-domain labels.
enum class SealDomain : std::uint8_t { Wire = 0, Blob = 1, Journal = 2 };
std::string_view seal_domain_label(SealDomain d) noexcept;

// The only purpose of a local seal context in use: sealed local files.
inline constexpr std::uint32_t kLocalPurposeSealedFile = 1;

Bytes join_label(std::string_view label, const ByteArray<32>& value);
Bytes inbox_label(const ByteArray<32>& wallet);
ByteArray<32> sha256_digest(BytesView bytes);
// SHA-256 of the inbox label joined with the wallet.
ByteArray<32> inbox_tag(const ByteArray<32>& wallet);
// SHA-256 of the key-package label joined with the device's public signature key.
ByteArray<32> key_package_tag(const ByteArray<32>& device_key);
Bytes frame_seal_context(SealDomain domain, const ByteArray<32>& value);
Result<Bytes, CoreError> local_seal_context(std::string_view name, std::uint32_t purpose);

}  // namespace tessary::core
