#pragma once
// The JSON text of the persisted records, as it is kept inside the state file.
//
// The writer is compact, keys in declaration order, integers exact, byte strings as arrays of numbers.
// The reader also takes records as arrays of their fields, skips unknown keys, fills defaulted
// fields, and is exact about which of its categories a refusal falls in: the first fault in text
// order decides it.
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace tessary::store {

enum class RecordsCategory : std::uint8_t {
  Io,
  EarlyEnd,  // the bytes end inside the value
  Syntax,    // not well-formed JSON, or more elements than the value takes, or nested too deep
  Data,      // well-formed JSON of a shape the records do not take
};

struct RecordsError {
  RecordsCategory category = RecordsCategory::Data;
  // What the reader met, for diagnostics only ("signature length", "repeated key", ...).
  std::string_view detail;
};

// "an I/O error", "an early end", "a syntax error", "data this build does not expect".
std::string_view records_category_text(RecordsCategory category);

// BadRecords "{side} the records met {category}", side being "reading" or "writing".
StoreError records_store_error(std::string_view side, const RecordsError& error);

// Fails only with Data, when a text field is not valid UTF-8: such a text could not be read back.
// The returned bytes are plaintext records; the caller wipes them.
Result<Bytes, RecordsError> encode_records(const Records& records);
// The same written into `out` from offset `at` on, returning its size. `out`'s size is the room to
// write in: it grows when the JSON needs more, leaving no copy behind, and is never shrunk; bytes
// outside the JSON stay as they were. On failure the bytes written are wiped.
Result<std::size_t, RecordsError> encode_records_at(const Records& records, SecretBytes& out, std::size_t at);

// Reads exactly one Records value from the whole of `json`, with nothing after it but white space.
// Whatever it built before a refusal is wiped.
Result<Records, RecordsError> decode_records(BytesView json);

}  // namespace tessary::store
