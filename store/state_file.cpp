/*
 * Encodes and decodes the state payload. It starts with a 20-byte header of magic and version,
 * then big-endian length-prefixed fields for the two device key halves and the records JSON, then
 * a u64 count and key/value fields for the library. Filler writes with no bounds checks, so
 * callers must first size the buffer from state_payload_head_size and state_payload_library_size
 * and place each piece at offsets derived from them. Cursor reads fields forward from just past
 * the header and reports any overrun as an empty optional, which decoding turns into "truncated".
 */
#include "store/state_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "store/records_json.hpp"

namespace tessary::store {
namespace {

// 16 bytes of magic followed by a 4-byte version.
constexpr std::size_t kHeaderSize = 20;
// The largest length a u32 prefix can carry.
constexpr std::size_t kFieldMax = std::numeric_limits<std::uint32_t>::max();

// Writes into a buffer already sized to the whole payload.
class Filler {
 public:
  explicit Filler(std::uint8_t* p) : p_(p) {}
  // Skips memcpy for an empty view, whose data() may be null; the pointer still advances by zero.
  void bytes(BytesView b) {
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  // Writes only the low `width` bytes of v, most significant first. For example, v = 0x0102 with
  // width 4 gives 00 00 01 02. Higher bytes are dropped silently, which is why every length is
  // checked against kFieldMax before it is written.
  void be(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void field(BytesView b) {
    be(b.size(), 4);
    bytes(b);
  }

 private:
  std::uint8_t* p_;
};

// Reads a payload front to back; every overrun is "truncated".
class Cursor {
 public:
  explicit Cursor(BytesView b) : b_(b) {}
  // Assumes at_ never passes the end; field() only advances after confirming the bytes exist.
  std::size_t left() const { return b_.size() - at_; }
  std::optional<BytesView> field() {
    if (left() < 4) return std::nullopt;
    const std::uint64_t n = get_be(b_, at_, 4);
    // Compared as left() - 4 so that at_ + 4 + n cannot overflow. For example, with 10 bytes left
    // and n = 7, 6 < 7 is refused.
    if (left() - 4 < n) return std::nullopt;
    const BytesView out = b_.subspan(at_ + 4, static_cast<std::size_t>(n));
    at_ += 4 + static_cast<std::size_t>(n);
    return out;
  }
  // Has no bounds check of its own; decode checks that 8 bytes remain before calling it.
  std::uint64_t u64() {
    const std::uint64_t v = get_be(b_, at_, 8);
    at_ += 8;
    return v;
  }

 private:
  BytesView b_;
  std::size_t at_ = kHeaderSize;
};

StoreError truncated() { return StoreError::rejected("truncated"); }
StoreError too_long() { return StoreError::rejected("field too long"); }

}  // namespace

std::size_t state_payload_head_size(BytesView device_private, BytesView device_public) {
  // For example, 32-byte halves give 20 + 4 + 32 + 4 + 32 = 92.
  return kHeaderSize + 4 + device_private.size() + 4 + device_public.size();
}

Status<StoreError> put_state_payload_head(std::uint8_t* at, BytesView device_private, BytesView device_public) {
  // Both lengths are checked before anything is written, so a refusal leaves the buffer untouched.
  if (device_private.size() > kFieldMax || device_public.size() > kFieldMax) return unexpected(too_long());
  Filler fill(at);
  fill.bytes(as_bytes(kStatePayloadMagic));
  fill.be(kStatePayloadVersion, 4);
  fill.field(device_private);
  fill.field(device_public);
  return {};
}

Status<StoreError> put_state_payload_json_size(std::uint8_t* at, std::size_t json_size) {
  if (json_size > kFieldMax) return unexpected(too_long());
  Filler(at).be(json_size, 4);
  return {};
}

Result<std::size_t, StoreError> state_payload_library_size(const LibraryEntries& library) {
  // The 8 bytes are the u64 entry count. Each entry adds two 4-byte prefixes, so one entry with a
  // 3-byte key and a 5-byte value totals 8 + 4 + 3 + 4 + 5 = 24.
  std::size_t total = 8;
  for (const auto& [key, value] : library) {
    if (key.size() > kFieldMax || value.size() > kFieldMax) return unexpected(too_long());
    total += 4 + key.size() + 4 + value.size();
  }
  return total;
}

// Does no length checks and relies on state_payload_library_size having succeeded for the same
// library.
void put_state_payload_library(std::uint8_t* at, const LibraryEntries& library) {
  Filler fill(at);
  fill.be(library.size(), 8);
  for (const auto& [key, value] : library) {
    fill.field(key);
    fill.field(value.view());
  }
}

Status<StoreError> encode_state_payload(BytesView device_private, BytesView device_public, BytesView records_json,
                                        const LibraryEntries& library, SecretBytes& out) {
  // Cleared first so that every refusal below returns with `out` empty.
  out.clear();
  const std::size_t head = state_payload_head_size(device_private, device_public);
  const auto library_size = state_payload_library_size(library);
  if (!library_size) return unexpected(library_size.error());
  if (records_json.size() > kFieldMax || device_private.size() > kFieldMax || device_public.size() > kFieldMax)
    return unexpected(too_long());

  // Every limit has been checked by this point, so a single resize to the exact total is all that
  // is needed.
  out.resize(head + 4 + records_json.size() + *library_size);
  std::uint8_t* p = out.data();
  (void)put_state_payload_head(p, device_private, device_public);
  Filler(p + head).field(records_json);
  // The library section starts after the JSON's 4-byte length and the JSON itself.
  put_state_payload_library(p + head + 4 + records_json.size(), library);
  return {};
}

Result<StatePayload, StoreError> decode_state_payload(BytesView bytes) {
  // The 16 magic bytes are needed before they can be compared, so a shorter input is "truncated"
  // rather than "not a corvane store".
  if (bytes.size() < 16) return unexpected(truncated());
  if (!std::equal(kStatePayloadMagic.begin(), kStatePayloadMagic.end(), bytes.begin()))
    return unexpected(StoreError::rejected("not a corvane store"));
  if (bytes.size() < kHeaderSize) return unexpected(truncated());
  if (get_be(bytes, 16, 4) != kStatePayloadVersion) return unexpected(StoreError::rejected("unknown format version"));

  // Every value read lands in `out`, whose destructor wipes it when a later check refuses.
  StatePayload out;
  Cursor in(bytes);
  const auto priv = in.field();
  if (!priv) return unexpected(truncated());
  out.device_private = SecretBytes(*priv);
  const auto pub = in.field();
  if (!pub) return unexpected(truncated());
  out.device_public.assign(pub->begin(), pub->end());
  const auto json = in.field();
  if (!json) return unexpected(truncated());
  auto records = decode_records(*json);
  if (!records) return unexpected(records_store_error("reading", records.error()));
  out.records = std::move(*records);
  // Clears whatever the move left behind in the local result.
  wipe_records(*records);

  if (in.left() < 8) return unexpected(truncated());
  // N is untrusted: nothing is reserved for it, and each entry must be there before it is kept.
  const std::uint64_t n = in.u64();
  // A huge N over a short input stops at the first missing field instead of running N times.
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto key = in.field();
    if (!key) return unexpected(truncated());
    const auto value = in.field();
    if (!value) return unexpected(truncated());
    const auto [it, fresh] = out.library.try_emplace(Bytes(key->begin(), key->end()), *value);
    // A repeated key is refused rather than overwriting the earlier entry.
    if (!fresh) return unexpected(StoreError::rejected("duplicate library entry"));
  }
  if (in.left() != 0) return unexpected(StoreError::rejected("trailing bytes"));
  return out;
}

}  // namespace tessary::store
