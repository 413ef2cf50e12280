// Parsing arbitrary bytes as a journal never crashes, and a journal that parses encodes back to the
// very same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "chain/file_ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tessary::BytesView input(data, size);
  const auto journal = tessary::chain::parse_journal(input);
  if (!journal) return 0;
  tessary::Bytes again;
  for (const auto& record : *journal) {
    const auto encoded = tessary::chain::encode_journal_record(record);
    if (!encoded) std::abort();
    tessary::append(again, *encoded);
  }
  if (again.size() != size || !std::equal(again.begin(), again.end(), input.begin())) std::abort();
  return 0;
}
