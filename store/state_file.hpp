#pragma once
// The plaintext payload of the state file `state.bin`: the device key halves, the records as JSON
// and every entry of the library storage, sorted by key.
//
//   magic "CORVANE-STORE-M0" | u32 version 1 | field private half | field public half | field JSON |
//   u64 N | N x (field key, field value)        (a field is a u32 length and its bytes; big-endian)
#include <cstddef>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "store/error.hpp"
#include "store/library_storage.hpp"
#include "store/records.hpp"

namespace tessary::store {

inline constexpr std::string_view kStatePayloadMagic = "CORVANE-STORE-M0";
inline constexpr std::uint32_t kStatePayloadVersion = 1;

struct StatePayload {
  SecretBytes device_private;
  Bytes device_public;
  Records records;
  LibraryEntries library;

  StatePayload() = default;
  StatePayload(StatePayload&&) = default;
  StatePayload& operator=(StatePayload&&) = default;
  ~StatePayload() { wipe_records(records); }
};

// Builds the payload in `out`, sized once to the exact length so no stray copy is left behind; a
// buffer kept from an earlier payload is reused, which spares fresh pages on every save.
// `records_json` is the JSON text of the records. A field of 2^32 bytes or more: Rejected "field too
// long", with `out` left empty.
Status<StoreError> encode_state_payload(BytesView device_private, BytesView device_public, BytesView records_json,
                                        const LibraryEntries& library, SecretBytes& out);

// The same laid out piece by piece in a buffer the caller sizes, so the records JSON can be written
// straight into its place: the head (magic, version, device halves) at the start, then the JSON's
// length and the JSON, then the library section. A field of 2^32 bytes or more: Rejected "field too
// long", with nothing written.
std::size_t state_payload_head_size(BytesView device_private, BytesView device_public);
Status<StoreError> put_state_payload_head(std::uint8_t* at, BytesView device_private, BytesView device_public);
Status<StoreError> put_state_payload_json_size(std::uint8_t* at, std::size_t json_size);
Result<std::size_t, StoreError> state_payload_library_size(const LibraryEntries& library);
void put_state_payload_library(std::uint8_t* at, const LibraryEntries& library);

// The payload's checks in their fixed order; whatever was read before a refusal is wiped.
Result<StatePayload, StoreError> decode_state_payload(BytesView bytes);

}  // namespace tessary::store
