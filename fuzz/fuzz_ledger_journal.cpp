// Parsing arbitrary bytes as a journal never crashes, and a journal that parses encodes back to the
// very same bytes, apart from an incomplete final record, which is read as not there.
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
  if (again.size() > size || !std::equal(again.begin(), again.end(), input.begin())) std::abort();
  // What is left must be a record whose length runs past the end.
  const auto rest = input.subspan(again.size());
  if (rest.size() >= 4 && tessary::get_be(rest, 0, 4) <= rest.size() - 4) std::abort();
  return 0;
}
