/*
 * Forms the launch configuration from environment variables and command-line options, finds the
 * application folder, and names a profile's web data folder. Options override the matching
 * CORVANE_* variables, and the ledger text becomes a LedgerSpec that decides whether an identities
 * folder may be set. The folder name joins up to 32 ASCII letters and digits of the path's last
 * component with a SipHash-1-3 hash of its components, both taken from the same component split.
 */
#include "src/desk/launch_config.hpp"

#include <fmt/format.h>

#include <bit>

#include "src/desk/text.hpp"

namespace tessary::desk {
namespace {

constexpr std::string_view kProfileOption = "--profile";
constexpr std::string_view kLedgerOption = "--ledger";
constexpr std::string_view kIdentitiesOption = "--identities";
constexpr std::string_view kAutomationOption = "--automation";

// Incremental SipHash-1-3; bytes are fed as a stream, as a hasher is written to piece by piece.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Bytes gather little-endian in tail_, and every eighth byte compresses the word. For example,
  // after 10 bytes one word has been compressed, and bytes 9 and 10 sit in the low 16 bits of
  // tail_.
  void write(std::string_view bytes) {
    for (const char ch : bytes) {
      tail_ |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(ch)) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  void write_u64(std::uint64_t v) {
    char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(v >> (8 * i));
    write(std::string_view(le, 8));
  }
  std::uint64_t finish() {
    // The last block holds the low byte of the total length in its top byte and the leftover bytes
    // below it. For example, "abc" gives 0x03 in bits 56 to 63 and the three bytes in bits 0 to
    // 23. The three rounds after v2_ is flipped are the 3 of SipHash-1-3, and compress's single
    // round is the 1.
    const std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xFF) << 56) | tail_;
    compress(b);
    v2_ ^= 0xFF;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

// The path's components: runs between "/" separators, without the "." runs that follow a separator.
std::vector<std::string_view> path_components(std::string_view path) {
  // Example: "/a/./b" gives ["a", "b"], because the empty run before the first slash and the "."
  // after a separator are dropped; "./a" keeps its leading ".". Looping while i <= size lets the
  // last run end at the string's end.
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t next = std::min(path.find('/', i), path.size());
    const std::string_view run = path.substr(i, next - i);
    const bool after_separator = i > 0;
    if (!run.empty() && !(run == "." && after_separator)) runs.push_back(run);
    i = next + 1;
  }
  return runs;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipHasher13 h(k0, k1);
  h.write(data);
  return h.finish();
}

std::string keep_ascii_alnum(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Example: "./" leaves only the leading ".", and "/" or "" leave nothing, so all three give none.
std::optional<std::string> last_component(std::string_view path) {
  const auto runs = path_components(path);
  if (runs.empty()) return std::nullopt;
  const std::string_view last = runs.back();
  // A lone leading "." is the current folder, and ".." a parent: neither is a name.
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string webview_folder_name(std::string_view profile_path) {
  const auto name = last_component(profile_path);
  // With no last component the letters are empty, and the name starts with "-".
  const std::string letters = keep_ascii_alnum(name ? lossy_utf8(*name) : std::string(), 32);
  // Paths here have no prefix, so the stream is the components and then their bits.
  SipHasher13 h(0, 0);
  std::uint64_t bits = 0;
  for (const auto run : path_components(profile_path)) {
    h.write(run);
    // For each component, bits adds its length and then rotates right by 2. For ["a", "b"] this
    // gives 0x4000000000000000 after "a" and 0x5000000000000000 after "b".
    bits = std::rotr(bits + run.size(), 2);
  }
  h.write_u64(bits);
  return fmt::format("{}-{:016x}", letters, h.finish());
}

std::string webview_folder_name(const LaunchConfig& config) {
  return webview_folder_name(config.profile_dir.native());
}

Result<LaunchConfig, std::string> read_launch_config(const std::vector<std::string>& args,
                                                     const std::filesystem::path& app_folder, const Env& env) {
  // Variables come first; each option then replaces the matching value, and a repeated option
  // keeps its last value.
  std::optional<std::string> profile = env.get(kProfileVariable);
  std::optional<std::string> ledger = env.get(kLedgerVariable);
  std::optional<std::string> identities = env.get(kIdentitiesVariable);
  bool identities_option = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    std::optional<std::string>* target = nullptr;
    if (a == kProfileOption) target = &profile;
    else if (a == kLedgerOption) target = &ledger;
    else if (a == kIdentitiesOption) target = &identities, identities_option = true;
    if (target == nullptr) continue;
    // An option given as the last argument has no value and fails, for example with "--ledger
    // needs a value".
    if (i + 1 >= args.size()) return unexpected(fmt::format("{} needs a value", a));
    *target = args[++i];
  }

  std::string ledger_text;
  if (ledger) {
    ledger_text = std::string(trim_space(*ledger));
  } else {
    std::string url;
    if (const auto v = env.get(kRpcUrlVariable)) url = std::string(trim_space(*v));
    // An unset or all-space CORVANE_RPC_URL gives the default devnet URL, so with no ledger set at
    // all the ledger is rpc: on devnet.
    if (url.empty()) url = default_devnet_rpc_url();
    ledger_text = fmt::format("rpc:{}", url);
  }
  auto spec = parse_ledger_spec(ledger_text, env);
  if (!spec) return unexpected(spec.error());

  LaunchConfig config;
  if (spec->is_rpc()) {
    if (identities_option)
      return unexpected(
          std::string("--identities is for file: ledgers; with rpc: the records are read from the chain"));
  } else if (identities) {
    config.identities_dir = std::filesystem::path(*identities);
  }
  // Without a profile path, the profile folder is "profile" inside the application folder.
  config.profile_dir = profile ? std::filesystem::path(*profile) : app_folder / "profile";
  config.ledger_spec = std::move(*spec);
  config.key_store = store::KeyKeeperChoice::system_store();
  return config;
}

bool asks_for_automation(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // The scan above takes the next argument as this option's value, whatever it says.
    if (a == kProfileOption || a == kLedgerOption || a == kIdentitiesOption) ++i;
    else if (i > 0 && a == kAutomationOption) return true;
  }
  return false;
}

Result<std::filesystem::path, std::string> application_folder(std::string_view identifier, const Env& env) {
  std::filesystem::path base;
  // Only an absolute XDG_DATA_HOME is used. A relative or empty one falls through to HOME, and a
  // relative or empty HOME is an error.
  if (const auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else if (const auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return unexpected(std::string("the application folder cannot be found: HOME is not an absolute path"));
  }
  return base / std::string(identifier);
}

}  // namespace tessary::desk
