/*
 * Packs a body into a padded frame and can seal that frame with AES-256-GCM. A frame is one class
 * byte, a 3-byte big-endian body length, the body, then zero padding up to a multiple of 256, and
 * parse_frame accepts only that exact minimum padding. seal_frame prefixes a zero byte and a
 * random 12-byte nonce and binds the domain and value as associated data. open_sealed_frame checks
 * the outer length, opens the ciphertext, then parses the frame.
 */
#include "core/frame.hpp"

#include <string>

#include "base/secret.hpp"
#include "crypto/primitives.hpp"

namespace tessary::core {

// Rounds the 4-byte header plus the body up to a multiple of 256: a 252-byte body fills 256 bytes,
// and a 253-byte body needs 512.
std::uint64_t frame_length_for(std::uint64_t body_length) noexcept { return (body_length + 259) / 256 * 256; }

Result<Bytes, CoreError> build_frame(FrameClass frame_class, BytesView body) {
  if (body.size() > kMaxFrameBody) return unexpected(CoreError::over_limit("frame body", body.size(), kMaxFrameBody));
  Bytes out;
  out.reserve(frame_length_for(body.size()));
  out.push_back(frame_class.byte);
  put_be(out, body.size(), 3);
  append(out, body);
  out.resize(frame_length_for(body.size()), 0);
  return out;
}

Result<OpenedFrame, CoreError> parse_frame(BytesView bytes) {
  const std::uint64_t n = bytes.size();
  if (n < 4) return unexpected(CoreError::too_short("frame header", 4, n));
  const std::uint64_t length = get_be(bytes, 1, 3);
  if (length > n - 4) return unexpected(CoreError::frame_length(length, n - 4));
  // Rejects extra padding: a 200-byte body in 512 bytes fails here, since its frame length is 256.
  if (n != frame_length_for(length)) return unexpected(CoreError::padding());
  for (std::uint64_t i = 4 + length; i < n; ++i) {
    if (bytes[i] != 0) return unexpected(CoreError::padding());
  }
  const auto body = bytes.subspan(4, length);
  return OpenedFrame{FrameClass{bytes[0]}, Bytes(body.begin(), body.end())};
}

Result<Bytes, CoreError> seal_frame(Rng& rng, BytesView key, SealDomain domain, const ByteArray<32>& value,
                                    FrameClass frame_class, BytesView body) {
  ByteArray<12> nonce{};
  auto drawn = rng.fill(nonce);
  if (!drawn) return unexpected(CoreError::library(std::string(io_kind_name(drawn.error()))));
  auto frame = build_frame(frame_class, body);
  if (!frame) return unexpected(frame.error());
  const Bytes aad = frame_seal_context(domain, value);
  auto ciphertext = crypto::aes256gcm_seal(key, nonce, aad, *frame);
  // The plaintext frame is wiped right after sealing, before the seal's result is checked.
  wipe_vector(*frame);
  if (!ciphertext) return unexpected(CoreError::library(std::string(crypto::crypto_error_name(ciphertext.error()))));
  Bytes out;
  out.reserve(1 + nonce.size() + ciphertext->size());
  out.push_back(0);
  append(out, nonce);
  append(out, *ciphertext);
  return out;
}

Result<OpenedFrame, CoreError> open_sealed_frame(BytesView key, SealDomain domain, const ByteArray<32>& value,
                                                 BytesView bytes) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return unexpected(CoreError::empty_instruction());
  if (bytes[0] != 0) return unexpected(CoreError::wrong_class(0, bytes[0]));
  if (n < kSealedFrameOverhead) return unexpected(CoreError::too_short("sealed frame", 285, n));
  if (n == kSealedFrameOverhead || (n - kSealedFrameOverhead) % 256 != 0) {
    return unexpected(CoreError::bad_length("sealed frame", n));
  }
  const Bytes aad = frame_seal_context(domain, value);
  // The nonce is bytes 1 to 12 and the rest is ciphertext; a different domain or value changes the
  // associated data, so the open fails.
  auto plain = crypto::aes256gcm_open(key, bytes.subspan(1, 12), aad, bytes.subspan(13));
  // Every open failure becomes NotOpened, with no library detail.
  if (!plain) return unexpected(CoreError::not_opened());
  return parse_frame(plain->view());
}

}  // namespace tessary::core
