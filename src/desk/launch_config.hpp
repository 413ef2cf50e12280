#pragma once
// The launch configuration of one run: which profile folder, which ledger and, for a file ledger,
// which identity folder. A configuration that cannot be formed is a text the page is shown.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "src/desk/env.hpp"
#include "src/desk/ledger_spec.hpp"
#include "store/key_keeper.hpp"

namespace tessary::desk {

struct LaunchConfig {
  store::KeyKeeperChoice key_store = store::KeyKeeperChoice::system_store();
  std::filesystem::path profile_dir;
  LedgerSpec ledger_spec;
  std::optional<std::filesystem::path> identities_dir;  // file ledgers only
};

// The configuration, or the error text start-up tolerates and `session` reports.
using ConfigOrError = std::variant<LaunchConfig, std::string>;

// `args` are every process argument, the program path first; `app_folder` is the application folder.
Result<LaunchConfig, std::string> read_launch_config(const std::vector<std::string>& args,
                                                     const std::filesystem::path& app_folder, const Env& env);

// Whether "--automation" is one of the arguments the scan above skips: neither the program path nor
// the value of a preceding "--profile", "--ledger" or "--identities".
bool asks_for_automation(const std::vector<std::string>& args);

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, joined with the identifier.
Result<std::filesystem::path, std::string> application_folder(std::string_view identifier, const Env& env);

// The web data folder name of a profile: letters and digits of its last component, "-", 16 hex
// digits of a SipHash-1-3 hash of its path.
std::string webview_folder_name(const LaunchConfig& config);
std::string webview_folder_name(std::string_view profile_path);

// The ASCII letters and digits of `text`, in order, at most `limit` of them.
std::string keep_ascii_alnum(std::string_view text, std::size_t limit);

// SipHash-1-3 with the given keys over `data`.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The last component of a path as the platform reads it; none for a root, "" or a path ending in "..".
std::optional<std::string> last_component(std::string_view path);

}  // namespace tessary::desk
