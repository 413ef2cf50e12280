/*
 * Checks the generated asset table against the build output in TESSARY_WEB_DIST. Every built file
 * must be found and decode back to its exact bytes. Requests must reach entries through the path
 * fallbacks, and the document's policy header must carry the script bundle's digest. Damaged
 * brotli streams must be treated as absent. Helpers read the build folder, hash and compress
 * bytes, and split a policy header into directives.
 */
#include "web/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tessary::web::AssetResponse;
using tessary::web::page_assets;
using tessary::web::serve_asset;

namespace {

using Bytes = std::vector<unsigned char>;

// The build output that the table was generated from: path -> bytes.
std::map<std::string, Bytes> built_files() {
  // Keys are "/" plus the path relative to the dist folder with forward slashes, so dist/a/b.css
  // becomes "/a/b.css", the same form table.find is asked with below.
  std::map<std::string, Bytes> files;
  const fs::path dist = TESSARY_WEB_DIST;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string path = "/";
    path += fs::relative(e.path(), dist).generic_string();
    files[path] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Returns the first built path in map order that ends with suffix, or an empty string when none
// does; it rereads the whole build folder on every call.
std::string built_path(const std::string& suffix) {
  for (const auto& [path, bytes] : built_files()) {
    if (path.ends_with(suffix)) return path;
  }
  return {};
}

// Formats a policy hash source: the 32-byte SHA-256 digest becomes 44 base64 characters (32 bytes
// round up to 11 groups of 3, each giving 4), and the 45th byte holds the terminator
// EVP_EncodeBlock writes.
std::string sha256_source(const Bytes& in) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[45];
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), 44) + "'";
}

// Encodes at quality 5 into a buffer of the worst-case size, then shrinks it to the written
// length; a failed encode fails the calling test.
Bytes compress(const Bytes& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  Bytes out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Splits a header on ';' into name -> value, where the value is everything after the first space,
// or empty if there is none; "img-src 'self' data:" gives img-src -> "'self' data:". A name seen
// twice fails the test instead of being silently overwritten.
std::map<std::string, std::string> directives(const std::string& header) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(start, end - start);
    // Drops the blanks after each ';'; a part made only of blanks becomes empty.
    part.erase(0, part.find_first_not_of(' '));
    const std::size_t space = part.find(' ');
    EXPECT_FALSE(out.contains(part.substr(0, space))) << "directive twice: " << part;
    out[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(AssetTable, HoldsEveryBuiltFileCompressed) {
  const auto files = built_files();
  const auto& table = page_assets();
  // Both counts are pinned, so a file added to or dropped from the build shows up here as well as
  // in the table.
  ASSERT_EQ(files.size(), 14u);
  ASSERT_EQ(table.entries.size(), 14u);
  for (const auto& [path, bytes] : files) {
    const auto* entry = table.find(path);
    ASSERT_NE(entry, nullptr) << path;
    const auto decoded = table.get(path);
    ASSERT_TRUE(decoded.has_value()) << path;
    EXPECT_EQ(*decoded, bytes) << path;
  }
  // The one global hash is the script bundle's digest, as decoded.
  ASSERT_EQ(table.global_hashes.size(), 1u);
  EXPECT_EQ(table.global_hashes[0].kind, tessary::web::HashKind::Script);
  EXPECT_EQ(table.global_hashes[0].source, sha256_source(files.at(built_path(".js"))));
  // A known page and an unknown path get the same single hash, so the policy hashes do not vary
  // with the path.
  EXPECT_EQ(table.policy_hashes("/index.html").size(), 1u);
  EXPECT_EQ(table.policy_hashes("/nothing").size(), 1u);
}

TEST(AssetTable, ServesByPathWithFallbacks) {
  const auto files = built_files();
  const std::string css = built_path(".css");
  const std::string js = built_path(".js");
  ASSERT_FALSE(css.empty());
  ASSERT_FALSE(js.empty());
  // Only the first hyphen is escaped, so this request matches only after percent-decoding.
  std::string hyphen_escaped = css;
  hyphen_escaped.replace(hyphen_escaped.find('-'), 1, "%2D");
  std::string upper_css = css;
  std::transform(upper_css.begin(), upper_css.end(), upper_css.begin(), [](unsigned char c) { return std::toupper(c); });

  struct Case {
    std::string request;
    std::string found;  // entry that must answer
    std::string mime;
    bool csp;
  };
  // An unknown path answers with /index.html, yet the MIME type follows the requested extension:
  // the missing .js comes back as the page under text/javascript. Backslashes, "." segments,
  // doubled slashes and a trailing slash still reach the CSS entry, but an upper-cased path does
  // not.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},        // the ".html" fallback
      {"/chats/", "/index.html", "text/html", true},       // no entry at all
      {"/assets/index-missing.js", "/index.html", "text/javascript", true},
      {css, css, "text/css", false},
      {hyphen_escaped, css, "text/css", false},            // a percent-escaped hyphen
      {"\\assets\\.\\" + css.substr(8), css, "text/css", false},
      {"//assets//" + css.substr(8) + "/", css, "text/css", false},
      {upper_css, "/index.html", "text/css", true},        // case counts
      {js, js, "text/javascript", false},
      {built_path(".woff2"), built_path(".woff2"), "application/font-woff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto r = serve_asset(page_assets(), c.request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, c.found);
    EXPECT_EQ(r->body, files.at(c.found));
    EXPECT_EQ(r->mime, c.mime);
    // In these cases only answers from /index.html carry a policy header; the CSS, script and font
    // entries have none.
    EXPECT_EQ(r->csp.has_value(), c.csp);
  }
  EXPECT_EQ(serve_asset(page_assets(), css)->body.size(), files.at(css).size());
}

TEST(AssetTable, DocumentPolicyHeaderAddsScriptSource) {
  const auto files = built_files();
  const auto root = serve_asset(page_assets(), "/");
  const auto doc = serve_asset(page_assets(), "/index.html");
  ASSERT_TRUE(root && doc && root->csp && doc->csp);
  // Compared as maps, so the root and the explicit page must agree on every directive whatever
  // their order in the header.
  EXPECT_EQ(directives(*root->csp), directives(*doc->csp));

  const auto d = directives(*doc->csp);
  const std::map<std::string, std::string> expected = {
      {"default-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self'"},
      {"img-src", "'self' data:"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"script-src", "'self' " + sha256_source(files.at(built_path(".js")))},
  };
  EXPECT_EQ(d, expected);
  // The script is admitted by hash only, so no nonce may appear anywhere in the header.
  EXPECT_EQ(doc->csp->find("nonce"), std::string::npos);
  // Pins the length of the static policy text, so any change to it also needs this test updated.
  EXPECT_EQ(tessary::web::content_security_policy.size(), 130u);
}

// A 5000-byte page round-trips, while a stream cut by one byte, one with a trailing zero byte, and
// four 0xff bytes each fail to decode.
TEST(AssetTable, DamagedStreamsCountAsMissing) {
  const Bytes page(5000, 'x');
  const Bytes good_html = compress(page);
  ASSERT_EQ(tessary::web::brotli_decode(good_html), page);
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  const Bytes cut(good_html.begin(), good_html.end() - 1);
  Bytes trailing = good_html;
  trailing.push_back(0);
  EXPECT_FALSE(tessary::web::brotli_decode(trailing).has_value());
  const tessary::web::AssetEntry entries[] = {{"/page.html", garbage}, {"/index.html", good_html}};
  const tessary::web::AssetTable table{entries, {}, {}};
  // get() gives nothing for an entry that does not decode, so serve_asset treats /page.html as
  // absent and falls back to /index.html.
  EXPECT_FALSE(table.get("/page.html").has_value());
  EXPECT_FALSE(tessary::web::brotli_decode(cut).has_value());
  const auto r = serve_asset(table, "/page");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->key, "/index.html");

  const tessary::web::AssetEntry broken_only[] = {{"/index.html", garbage}};
  // When the fallback page itself cannot be decoded there is nothing left to answer with, and
  // serve_asset returns no value.
  EXPECT_FALSE(serve_asset(tessary::web::AssetTable{broken_only, {}, {}}, "/").has_value());
}
