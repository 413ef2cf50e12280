/*
 * Serves the page compiled into the program. serve_asset drives each request: asset_key normalises
 * the path, AssetTable::get looks each fallback candidate up and brotli-decodes it, then mime_for
 * picks the type and, for HTML documents, policy_header builds a Content-Security-Policy from the
 * table's hashes. The table holds only spans and views, so it and the bytes they point at must
 * outlive every call. Nothing is cached between requests.
 */
#include "web/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace tessary::web {

namespace {

// Only the text side is lower-cased, so the suffix must be given in lower case: "INDEX.HTML" ends
// with ".html", but nothing ends with ".HTML".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char want, char got) { return (got >= 'A' && got <= 'Z' ? got + 32 : got) == want; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape needs two hex digits after the percent sign: "%2F" becomes "/", while "%zz", or a
// percent with fewer than two characters after it, is copied as it stands. Output is not decoded
// again, so "%252F" yields "%2F".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_woff2(const std::vector<unsigned char>& body) {
  return body.size() >= 4 && body[0] == 'w' && body[1] == 'O' && body[2] == 'F' && body[3] == '2';
}

// The requested key's extension decides first, even when a fallback entry answered. Only a key
// without a known extension falls back to the body's signature and then to the found entry's name.
// Example: "/docs" answered by "/docs.html" has no font signature, so the found key makes it
// text/html.
std::string mime_for(std::string_view requested_key, std::string_view found_key,
                     const std::vector<unsigned char>& body) {
  if (ends_with_ci(requested_key, ".html") || ends_with_ci(requested_key, ".htm")) return "text/html";
  if (ends_with_ci(requested_key, ".js") || ends_with_ci(requested_key, ".mjs")) return "text/javascript";
  if (ends_with_ci(requested_key, ".css")) return "text/css";
  if (ends_with_ci(requested_key, ".woff2") || ends_with_ci(requested_key, ".woff")) {
    return "application/font-woff";
  }
  // No extension of its own: judge by what was found.
  if (is_woff2(body)) return "application/font-woff";
  if (ends_with_ci(found_key, ".html")) return "text/html";
  return "application/octet-stream";
}

}  // namespace

// Linear scan; of two entries with the same path, the first wins.
const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const AssetEntry& e : entries) {
    if (e.path == key) return &e;
  }
  return nullptr;
}

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  return brotli_decode(e->stored);
}

// Every DocumentHashes record with this path adds its hashes in table order, so a path listed
// twice contributes both lists.
std::vector<PolicyHash> AssetTable::policy_hashes(std::string_view key) const {
  std::vector<PolicyHash> out(global_hashes.begin(), global_hashes.end());
  for (const DocumentHashes& d : document_hashes) {
    if (d.path == key) out.insert(out.end(), d.hashes.begin(), d.hashes.end());
  }
  return out;
}

// Output is drained into 16 KiB chunks, and whatever a chunk received is kept before the result is
// judged. The decoder state is freed by the unique_ptr on every return path.
std::optional<std::vector<unsigned char>> brotli_decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<unsigned char> out;
  std::array<unsigned char, 16384> chunk{};
  std::size_t in_left = stream.size();
  const std::uint8_t* in = stream.data();
  for (;;) {
    std::size_t out_left = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (in_left != 0) return std::nullopt;  // bytes after the stream's end
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream cut short
  }
}

// Example: "/a//./b%5Cc/" decodes to "/a//./b\c/", becomes "/a//./b/c/", splits into "", "a", "",
// ".", "b", "c", "" and yields "/a/b/c". Decoding comes before splitting, so an escaped slash also
// separates components. The loop runs while start <= size so that the text after the last slash is
// still read.
std::string asset_key(std::string_view request_path) {
  std::string decoded = percent_decode(request_path);
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  std::string key;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view part(decoded.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  if (key.empty()) return "/index.html";
  return key;
}

// Script hashes extend a script-src directive appended at the end. Style hashes are spliced in
// right after the style-src part of content_security_policy, which must contain that exact marker
// text. Example: one style hash S gives "...style-src 'self' 'unsafe-inline' S; font-src ...;
// script-src 'self'".
std::string policy_header(const AssetTable& table, std::string_view key) {
  std::string script = "script-src 'self'";
  std::string style_extra;
  for (const PolicyHash& h : table.policy_hashes(key)) {
    if (h.kind == HashKind::Script) {
      script += ' ';
      script += h.source;
    } else {
      style_extra += ' ';
      style_extra += h.source;
    }
  }
  std::string header(content_security_policy);
  if (!style_extra.empty()) {
    const std::string marker = "style-src 'self' 'unsafe-inline'";
    header.insert(header.find(marker) + marker.size(), style_extra);
  }
  return header + "; " + script;
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string key = asset_key(request_path);
  // For "/app" the tries are "/app", "/app.html", "/app/index.html", then "/index.html", so an
  // unknown path still gets the page document. An entry whose stream does not decode is skipped
  // like a missing one.
  const std::array<std::string, 4> tries = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& candidate : tries) {
    std::optional<std::vector<unsigned char>> body = table.get(candidate);
    if (!body) continue;
    AssetResponse response;
    response.mime = mime_for(key, candidate, *body);
    // The policy follows the candidate that answered, so a fallback to "/index.html" carries that
    // document's hashes.
    if (ends_with_ci(candidate, ".html")) response.csp = policy_header(table, candidate);
    response.key = candidate;
    response.body = std::move(*body);
    return response;
  }
  return std::nullopt;
}

}  // namespace tessary::web
