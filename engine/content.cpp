/*
 * Encodes and decodes message content as a 2-byte big-endian type, a 1-byte version and a body,
 * where type 1 carries UTF-8 text and type 2 a closure list. Encoding trims closure entries down
 * to what decoding accepts. Decoding never fails outright: bad bytes yield Malformed, and an
 * unknown type or version yields Unsupported, for which unsupported_content_text gives display
 * text.
 */
#include "engine/content.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tessary::engine {

namespace {

constexpr std::uint16_t kTextType = 1;
constexpr std::uint16_t kClosureType = 2;
constexpr std::uint8_t kVersion = 1;

void put_header(Bytes& out, std::uint16_t type) {
  put_be(out, type, 2);
  out.push_back(kVersion);
}

// Each lead byte sets how many continuation bytes follow and which payload bits it holds, and
// those bits are shifted in six at a time. For E2 82 AC the value grows from 0x02 to 0x82 to
// 0x20AC, which passes the 0x800 minimum for a three-byte form.
bool valid_utf8(BytesView b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // At least n bytes must follow the lead byte, so a two-byte lead in the last position fails
    // here before anything is read past the end.
    if (b.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    // Over-long forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// The count byte sits right after the 3-byte header. Each entry is a length byte, 1 to
// kMaxClosureIdLength id bytes and an 8-byte big-endian epoch, so an entry with a 2-byte id takes
// 11 bytes.
MessageContent decode_closure(BytesView b) {
  if (b.size() < 4) return {MessageContent::Malformed{}};
  const std::size_t count = b[3];
  if (count > kMaxClosureEntries) return {MessageContent::Malformed{}};
  MessageContent::Closure closure;
  std::size_t at = 4;
  for (std::size_t e = 0; e < count; ++e) {
    if (at >= b.size()) return {MessageContent::Malformed{}};
    const std::size_t len = b[at];
    if (len == 0 || len > kMaxClosureIdLength || b.size() - at < 1 + len + 8) return {MessageContent::Malformed{}};
    Bytes id(b.begin() + static_cast<std::ptrdiff_t>(at + 1), b.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
    const auto epoch = get_be(b, at + 1 + len, 8);
    const bool repeated = std::any_of(closure.entries.begin(), closure.entries.end(),
                                      [&](const ClosureEntry& c) { return c.id == id; });
    // A repeated id, a short entry or bytes left over after the last entry make the whole closure
    // Malformed.
    if (repeated) return {MessageContent::Malformed{}};
    closure.entries.push_back({std::move(id), epoch});
    at += 1 + len + 8;
  }
  if (at != b.size()) return {MessageContent::Malformed{}};
  return {std::move(closure)};
}

}  // namespace

Bytes encode_text_content(std::string_view text) {
  Bytes out;
  out.reserve(3 + text.size());
  put_header(out, kTextType);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Instead of failing, this drops the entries the decoder would refuse. Empty or over-long ids are
// skipped, a later copy of an id gives way to the first, and entries past kMaxClosureEntries are
// cut off.
Bytes encode_closure_content(const std::vector<ClosureEntry>& entries) {
  std::vector<const ClosureEntry*> taken;
  for (const auto& e : entries) {
    if (taken.size() == kMaxClosureEntries) break;
    if (e.id.empty() || e.id.size() > kMaxClosureIdLength) continue;
    const bool repeated =
        std::any_of(taken.begin(), taken.end(), [&](const ClosureEntry* t) { return t->id == e.id; });
    if (!repeated) taken.push_back(&e);
  }
  Bytes out;
  put_header(out, kClosureType);
  out.push_back(static_cast<std::uint8_t>(taken.size()));
  for (const auto* e : taken) {
    out.push_back(static_cast<std::uint8_t>(e->id.size()));
    out.insert(out.end(), e->id.begin(), e->id.end());
    put_be(out, e->epoch, 8);
  }
  return out;
}

Bytes encode_closure_content(const std::vector<std::pair<Bytes, std::uint64_t>>& entries) {
  std::vector<ClosureEntry> list;
  list.reserve(entries.size());
  for (const auto& [id, epoch] : entries) list.push_back({id, epoch});
  return encode_closure_content(list);
}

Bytes encode_message_content(const store::MsgRec& message) {
  if (message.closes) return encode_closure_content(*message.closes);
  return encode_text_content(message.text);
}

MessageContent decode_content(BytesView b) {
  // Fewer than three bytes cannot hold the header; exactly three bytes of text type decode as an
  // empty string.
  if (b.size() < 3) return {MessageContent::Malformed{}};
  const auto type = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  const std::uint8_t version = b[2];
  if (type == kTextType && version == kVersion) {
    const auto payload = b.subspan(3);
    if (!valid_utf8(payload)) return {MessageContent::Malformed{}};
    return {MessageContent::Text{std::string(payload.begin(), payload.end())}};
  }
  // A known type under another version is Unsupported rather than Malformed, and keeps its type
  // and version for display.
  if (type == kClosureType && version == kVersion) return decode_closure(b);
  return {MessageContent::Unsupported{type, version}};
}

std::string unsupported_content_text(std::uint16_t content_type, std::uint8_t version) {
  return fmt::format("[unsupported content type {} version {}]", content_type, version);
}

}  // namespace tessary::engine
