/*
 * Sizes and seals outgoing application messages: the bound decides before encryption whether
 * content fits one post, and encrypt_message then has the group produce the MLS message and seals
 * it under the conversation's current wire key and tag.
 */
#include "engine/sealing.hpp"

#include "core/frame.hpp"
#include "core/labels.hpp"

namespace tessary::engine {

namespace {
constexpr std::uint64_t kMlsOverhead = 256;
}  // namespace

std::uint64_t sealed_message_bound(std::uint64_t content_length) noexcept {
  const auto body = content_length + kMlsOverhead + core::kFrameHeader;
  // The body is rounded up to a whole 256-byte block; a body of 300 bytes counts as 512 before the
  // sealed frame's overhead is added.
  return core::kSealedFrameOverhead + 256 * ((body + 255) / 256);
}

Bytes32 post_digest(BytesView data) { return core::sha256_digest(data); }

Result<Bytes, EngineError> encrypt_message(OperationContext& context, mls::Group& group,
                                           const store::ConvRec& conversation, BytesView content,
                                           std::uint64_t room) {
  // This check runs before create_message, so content that is too long never reaches the group.
  if (sealed_message_bound(content.size()) > room) {
    return unexpected(EngineError::refused("the message is too long for one post"));
  }
  // The MLS layer hands back the message in its wire form, so there is no separate encoding step.
  auto message = group.create_message(content, context.rng);
  if (!message) return unexpected(EngineError::mls("encrypting a message"));
  auto sealed = core::seal_frame(context.rng, conversation.epoch.wire, core::SealDomain::Wire, conversation.epoch.tag,
                                 core::FrameClass{core::FrameClass::kApplication}, *message);
  if (!sealed) return unexpected(EngineError(sealed.error()));
  return std::move(*sealed);
}

EngineError reseal_refusal(const EngineError& cause) {
  return EngineError::refused("a message could not be sealed again on the current epoch and was not sent: " +
                              to_string(cause));
}

}  // namespace tessary::engine
