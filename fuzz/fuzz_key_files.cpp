// Texts the user or another process leaves on disk: a key pair file, and a file ledger's
// `genesis`. A key pair that reads holds halves that belong together; `genesis` opens exactly when
// it is an unsigned decimal number of 64 bits at most, with white space around and one optional
// "+", and then it is that number.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "chain/file_ledger.hpp"
#include "chain/keypair_file.hpp"

namespace {

using namespace tessary;

void read_keypair(BytesView text) {
  auto pair = chain::parse_payer_keypair_text(text);
  if (pair) {
    const auto again = crypto::payer_from_seed(pair->seed());
    if (again.public_key() != pair->public_key()) std::abort();
  }
}

std::optional<std::uint64_t> expected_genesis(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const std::filesystem::path& ledger_folder() {
  static const std::filesystem::path* dir = [] {
    auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("fuzz-genesis-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ledger_folder(), ec);
    });
    return p;
  }();
  return *dir;
}

void open_genesis(std::string_view text) {
  {
    std::ofstream out(ledger_folder() / "genesis", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const auto ledger = chain::open_file_ledger(ledger_folder(), chain::Address{});
  const auto want = expected_genesis(text);
  if (ledger.has_value() != want.has_value()) std::abort();
  if (ledger && ledger->genesis_ms != *want) std::abort();
  if (!ledger && ledger.error() != chain::LedgerError::malformed("genesis")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BytesView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_keypair(rest);
  } else {
    open_genesis(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
