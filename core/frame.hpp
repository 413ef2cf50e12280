#pragma once
// Frames (class byte, u24 body length, body, zero padding to a multiple of 256) and the
// AES-256-GCM sealed frames that carry them on the ledger.
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "core/error.hpp"
#include "core/labels.hpp"

namespace tessary::core {

// Bytes 1 to 6 are the defined classes; every other byte is carried unchanged.
struct FrameClass {
  std::uint8_t byte = 0;

  static constexpr std::uint8_t kApplication = 1;
  static constexpr std::uint8_t kCommit = 3;
  static constexpr std::uint8_t kPointer = 4;
  static constexpr std::uint8_t kChunk = 5;

  bool defined() const noexcept { return byte >= 1 && byte <= 6; }
  bool operator==(const FrameClass&) const = default;
};

struct OpenedFrame {
  FrameClass frame_class;
  Bytes body;
};

// The class byte and the u24 body length.
inline constexpr std::uint64_t kFrameHeader = 4;
inline constexpr std::uint64_t kMaxFrameBody = 16777215;
inline constexpr std::size_t kSealedFrameOverhead = 29;

// The padded length of a frame holding `body_length` bytes.
std::uint64_t frame_length_for(std::uint64_t body_length) noexcept;

Result<Bytes, CoreError> build_frame(FrameClass frame_class, BytesView body);
Result<OpenedFrame, CoreError> parse_frame(BytesView bytes);

Result<Bytes, CoreError> seal_frame(Rng& rng, BytesView key, SealDomain domain, const ByteArray<32>& value,
                                    FrameClass frame_class, BytesView body);
Result<OpenedFrame, CoreError> open_sealed_frame(BytesView key, SealDomain domain, const ByteArray<32>& value,
                                                 BytesView bytes);

}  // namespace tessary::core
