#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::web {

// The policy every page document runs under; serving adds "script-src" with the bundle's hash.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

enum class HashKind { Script, Style };

// A hash source in the policy's own form: 'sha256-<base64 of the digest>'.
struct PolicyHash {
  HashKind kind;
  std::string_view source;
};

struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> stored;  // one brotli stream
};

struct DocumentHashes {
  std::string_view path;
  std::span<const PolicyHash> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const PolicyHash> global_hashes;
  std::span<const DocumentHashes> document_hashes;

  // The decoded bytes of the entry with exactly this path; none when there is no such entry or
  // its stream does not decode.
  std::optional<std::vector<unsigned char>> get(std::string_view key) const;
  // The global hashes followed by the key's own.
  std::vector<PolicyHash> policy_hashes(std::string_view key) const;
  const AssetEntry* find(std::string_view key) const;
};

// The page built into this program.
const AssetTable& page_assets();

struct AssetResponse {
  std::string key;  // the entry that answered
  std::vector<unsigned char> body;
  std::string mime;
  std::optional<std::string> csp;  // present for HTML documents only
};

// Decodes percent escapes, treats back slashes as slashes, drops empty and "." components;
// "/" and the empty path name "/index.html".
std::string asset_key(std::string_view request_path);

// The policy header for a document, with "script-src" holding 'self' and its script hashes.
std::string policy_header(const AssetTable& table, std::string_view key);

// What the web view gets for a request on the app's own origin: the entry, else the entry with
// ".html", else with "/index.html", else "/index.html". None only when even that fails.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path);

// Brotli decoding of one whole stream; none when it does not decode.
std::optional<std::vector<unsigned char>> brotli_decode(std::span<const unsigned char> stream);

}  // namespace tessary::web
