#pragma once
// What an application message carries: a content type (u16), a version (u8) and a payload. This
// build writes and reads texts (type 1) and closure lists (type 2).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "store/records.hpp"

namespace tessary::engine {

inline constexpr std::size_t kMaxClosureEntries = 8;
inline constexpr std::size_t kMaxClosureIdLength = 32;

struct ClosureEntry {
  Bytes id;  // a conversation id of 1 to 32 bytes
  std::uint64_t epoch = 0;
  bool operator==(const ClosureEntry&) const = default;
};

struct MessageContent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Closure {
    std::vector<ClosureEntry> entries;
    bool operator==(const Closure&) const = default;
  };
  struct Unsupported {
    std::uint16_t content_type = 0;
    std::uint8_t version = 0;
    bool operator==(const Unsupported&) const = default;
  };
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };

  std::variant<Text, Closure, Unsupported, Malformed> value;
  bool operator==(const MessageContent&) const = default;
};

Bytes encode_text_content(std::string_view text);
// Skips empty, over-long and repeated ids, and keeps at most eight entries.
Bytes encode_closure_content(const std::vector<ClosureEntry>& entries);
Bytes encode_closure_content(const std::vector<std::pair<Bytes, std::uint64_t>>& entries);
// A stored outgoing message's content: its closure list when it has one, else its text.
Bytes encode_message_content(const store::MsgRec& message);
// Never fails: every defect is Malformed.
MessageContent decode_content(BytesView bytes);

// The text a received message stores for content this build cannot show.
std::string unsupported_content_text(std::uint16_t content_type, std::uint8_t version);
inline constexpr std::string_view kMalformedContentText = "[malformed content]";

}  // namespace tessary::engine
