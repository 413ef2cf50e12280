#pragma once
// Blobs: a payload too large for one post travels as a chain of sealed chunk posts at a fresh tag,
// each linking to the transaction of the chunk before it, named by a Pointer.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/rng.hpp"
#include "chain/ledger.hpp"
#include "core/error.hpp"
#include "core/pointer.hpp"
#include "engine/engine.hpp"
#include "engine/error.hpp"

namespace tessary::engine {

inline constexpr std::uint32_t kInvitationBlobLength = 16384;
inline constexpr std::uint16_t kInvitationBlobChunks = 16;
inline constexpr std::uint32_t kCommitBlobLength = 1048576;
inline constexpr std::uint16_t kCommitBlobChunks = 512;

// The largest piece one chunk post can carry within `room`; none when a post cannot hold a chunk.
std::optional<std::size_t> chunk_size(std::uint64_t room) noexcept;

ByteArray<48> sha384_digest(BytesView bytes);

struct SplitBlob {
  core::Pointer pointer;  // `last` is still zero: the last chunk's transaction does not exist yet
  std::vector<Bytes> pieces;
};
Result<SplitBlob, core::CoreError> split_blob(Rng& rng, BytesView plaintext, std::size_t chunk_size);

struct BlobChunk {
  std::uint16_t index = 0;
  chain::Signature link{};  // the transaction of chunk index - 1; zero for chunk 0
  Bytes payload;
  bool operator==(const BlobChunk&) const = default;
};

Result<Bytes, core::CoreError> seal_blob_chunk(Rng& rng, const core::Pointer& pointer, std::uint16_t index,
                                               const chain::Signature& link, BytesView piece);
// None for a post that is not a chunk of this blob; an error for a chunk cut too short.
Result<std::optional<BlobChunk>, core::CoreError> open_blob_chunk(const core::Pointer& pointer, BytesView data);

// The blob from one read source. Failures are Core (Blob, TooShort) or Ledger.
Result<Bytes, EngineError> read_blob(const core::Pointer& pointer, std::uint64_t horizon, std::uint32_t max_length,
                                     std::uint16_t max_chunks, const chain::LedgerHandle& source,
                                     const chain::Address& tag);

struct CachedBlobRead {
  Result<Bytes, EngineError> result;
  std::optional<chain::FetchResult::Kind> missing;  // Pending or Unknown of a chunk not served
  bool late = false;                                // a chunk lay at or after the horizon
};
// As read_blob, through both read sources and the context's cache; each cache miss lowers
// `budget` by one, never below zero.
CachedBlobRead read_blob_cached(OperationContext& context, const core::Pointer& pointer, std::uint64_t horizon,
                                std::uint32_t max_length, std::uint16_t max_chunks, std::uint64_t& budget,
                                const chain::Address& tag);

struct BlobRead {
  struct Complete {
    Bytes bytes;
    bool operator==(const Complete&) const = default;
  };
  // A chunk no read source serves yet: try again in a later sync.
  struct Waiting {
    chain::FetchResult::Kind kind = chain::FetchResult::Kind::Pending;
    bool operator==(const Waiting&) const = default;
  };
  // The chunks can never give the blob.
  struct Rejected {
    bool operator==(const Rejected&) const = default;
  };
  std::variant<Complete, Waiting, Rejected> value;
  bool operator==(const BlobRead&) const = default;
};

// The blob at the pointer's own context tag. Only a ledger failure is an error.
Result<BlobRead, EngineError> read_pointed_blob(OperationContext& context, const core::Pointer& pointer,
                                                std::uint64_t horizon, std::uint32_t max_length,
                                                std::uint16_t max_chunks, std::uint64_t& budget);

}  // namespace tessary::engine
