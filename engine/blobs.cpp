/*
 * Splits a plaintext into chunks under a fresh random key and context, seals each chunk with its
 * index and the transaction signature of the chunk before it, and reads a blob back by following
 * those links from the pointer's last signature. split_blob fixes the pointer's chunk count,
 * length and SHA-384 digest. Pieces are sealed in order with seal_blob_chunk: chunk 0 gets a zero
 * link, and each later chunk links to the transaction of the one before. The three readers share
 * walk_blob and differ only in how a chunk's posts are fetched: read_blob asks one ledger source,
 * read_blob_cached goes through the context's cache and budget, and read_pointed_blob sorts the
 * outcome into complete, waiting or rejected.
 */
#include "engine/blobs.hpp"

#include <algorithm>
#include <limits>

#include "base/io_kind.hpp"
#include "core/frame.hpp"
#include "core/labels.hpp"
#include "crypto/primitives.hpp"
#include "engine/reads.hpp"

namespace tessary::engine {

using chain::FetchResult;
using chain::LedgerPost;
using core::ChunkSetError;
using core::CoreError;

namespace {

// Two bytes of big-endian index followed by the 64-byte link signature, placed ahead of the
// payload in every chunk body.
constexpr std::size_t kChunkHeader = 66;  // index and link

EngineError blob_error(ChunkSetError e) { return EngineError(CoreError::blob_rejected(e)); }

bool all_zero(const chain::Signature& s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// Where a walk stands at one chunk: the posts of its transaction, or none when it is not there.
using ChunkPosts = std::optional<const std::vector<LedgerPost>*>;

// Walks from the last chunk back to the first, filling the blob from its end, so the bytes are
// held once. `fetch` gives the posts of a chunk's transaction or none for a missing chunk.
template <class Fetch>
Result<Bytes, EngineError> walk_blob(const core::Pointer& pointer, std::uint32_t max_length, std::uint16_t max_chunks,
                                     Fetch&& fetch) {
  // Limits are checked before any fetch, so an announced size alone can reject the blob.
  if (pointer.chunks > max_chunks || pointer.length > max_length) {
    return unexpected(blob_error(ChunkSetError::over_limit(pointer.chunks, pointer.length)));
  }
  if (pointer.chunks == 0) return unexpected(blob_error(ChunkSetError::no_chunks()));

  // The buffer is sized from the announced length and filled back to front: with length 10 and two
  // chunks, a last payload of 4 bytes fills out[6..10) and the first payload of 6 fills out[0..6).
  Bytes out(pointer.length);
  std::uint64_t total = 0;
  // The walk starts at the last chunk's transaction, and each chunk's link names the transaction
  // to fetch next.
  chain::Signature signature = pointer.last;
  for (std::uint32_t left = pointer.chunks; left > 0; --left) {
    const auto e = static_cast<std::uint16_t>(left - 1);
    auto posts = fetch(signature, e);
    if (!posts) return unexpected(posts.error());
    // A fetch error is passed through unchanged; a chunk no source serves is reported as
    // incomplete at index e.
    if (!*posts) return unexpected(blob_error(ChunkSetError::incomplete(e)));
    std::optional<BlobChunk> chunk;
    // The first post in the transaction that opens as a chunk of this blob is taken and posts
    // sealed otherwise are skipped, but a chunk too short to parse ends the read with that error.
    for (const auto& post : ***posts) {
      auto opened = open_blob_chunk(pointer, post.data);
      if (!opened) return unexpected(EngineError(opened.error()));
      if (*opened) {
        chunk = std::move(**opened);
        break;
      }
    }
    // The chunk must carry the index the walk expects, so a link that leads to the wrong chunk is
    // refused; chunk 0 must also end the chain with an all-zero link.
    if (!chunk || chunk->index != e) return unexpected(blob_error(ChunkSetError::link(e)));
    if (e == 0 && !all_zero(chunk->link)) return unexpected(blob_error(ChunkSetError::link(0)));
    total += chunk->payload.size();
    // Once the payloads together overrun the announced length they are no longer copied, which
    // keeps every write inside the buffer; the length check after the loop then rejects the blob.
    if (total <= out.size()) {
      std::copy(chunk->payload.begin(), chunk->payload.end(), out.end() - static_cast<std::ptrdiff_t>(total));
    }
    signature = chunk->link;
  }
  if (total != pointer.length) {
    // The running total is a 64-bit sum and is clamped to the 32-bit maximum for the error report.
    const auto got = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
    return unexpected(blob_error(ChunkSetError::length(pointer.length, got)));
  }
  // The digest is checked only after the length matches, over the reassembled bytes.
  if (sha384_digest(out) != pointer.digest) return unexpected(blob_error(ChunkSetError::hash()));
  return out;
}

}  // namespace

// Removes the sealed-frame overhead, requires at least 256 bytes to remain, rounds down to a
// multiple of 256, then subtracts the frame header and the chunk header. With 1000 bytes left
// after the overhead, the frame is 768 and the piece is 768 minus kFrameHeader minus 66.
std::optional<std::size_t> chunk_size(std::uint64_t room) noexcept {
  if (room < core::kSealedFrameOverhead || room - core::kSealedFrameOverhead < 256) return std::nullopt;
  const auto frame = (room - core::kSealedFrameOverhead) / 256 * 256;
  return static_cast<std::size_t>(frame - core::kFrameHeader - kChunkHeader);
}

ByteArray<48> sha384_digest(BytesView bytes) { return crypto::sha384(bytes); }

// Cuts the plaintext into pieces of `size` bytes with a shorter last piece, so 1000 bytes at size
// 300 give pieces of 300, 300, 300 and 100. Lengths past 32 bits and counts past 65535 are refused
// so that they fit the pointer's fields.
Result<SplitBlob, CoreError> split_blob(Rng& rng, BytesView plaintext, std::size_t size) {
  const std::uint64_t n = plaintext.size();
  if (n == 0) return unexpected(CoreError::bad_length("blob plaintext", 0));
  if (size == 0) return unexpected(CoreError::bad_length("chunk size", 0));
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(CoreError::over_limit("blob", n, std::numeric_limits<std::uint32_t>::max()));
  }
  const std::uint64_t k = (n + size - 1) / size;
  if (k > 65535) return unexpected(CoreError::over_limit("blob chunk count", k, 65535));

  SplitBlob out;
  auto& p = out.pointer;
  // Context and key are drawn fresh from rng for every blob; a failed draw is returned as a
  // library error carrying the I/O error's description.
  if (auto ok = rng.fill(p.context); !ok) return unexpected(CoreError::library(std::string(io_kind_description(ok.error()))));
  if (auto ok = rng.fill(p.key.span()); !ok) {
    return unexpected(CoreError::library(std::string(io_kind_description(ok.error()))));
  }
  p.chunks = static_cast<std::uint16_t>(k);
  p.length = static_cast<std::uint32_t>(n);
  p.digest = sha384_digest(plaintext);
  out.pieces.reserve(k);
  for (std::uint64_t at = 0; at < n; at += size) {
    const auto end = std::min<std::uint64_t>(n, at + size);
    out.pieces.emplace_back(plaintext.begin() + static_cast<std::ptrdiff_t>(at),
                            plaintext.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// The body is the 2-byte index, then the link, then the piece, in the layout open_blob_chunk
// parses back; it is sealed in the Blob domain under the pointer's key and context as a
// chunk-class frame.
Result<Bytes, CoreError> seal_blob_chunk(Rng& rng, const core::Pointer& pointer, std::uint16_t index,
                                         const chain::Signature& link, BytesView piece) {
  Bytes plain;
  plain.reserve(kChunkHeader + piece.size());
  put_be(plain, index, 2);
  append(plain, link);
  append(plain, piece);
  return core::seal_frame(rng, pointer.key.view(), core::SealDomain::Blob, pointer.context,
                          core::FrameClass{core::FrameClass::kChunk}, plain);
}

Result<std::optional<BlobChunk>, CoreError> open_blob_chunk(const core::Pointer& pointer, BytesView data) {
  auto frame = core::open_sealed_frame(pointer.key.view(), core::SealDomain::Blob, pointer.context, data);
  // Another post at the tag, or one sealed under another key: not a chunk of this blob.
  if (!frame || frame->frame_class.byte != core::FrameClass::kChunk) return std::optional<BlobChunk>();
  const auto& body = frame->body;
  // A body under 2 bytes is reported against the index field, and a body under 66 against the
  // 64-byte link, using the byte count that remains after the index.
  if (body.size() < 2) return unexpected(CoreError::too_short("field", 2, body.size()));
  if (body.size() < kChunkHeader) return unexpected(CoreError::too_short("field", 64, body.size() - 2));
  BlobChunk chunk;
  chunk.index = static_cast<std::uint16_t>(get_be(body, 0, 2));
  std::copy(body.begin() + 2, body.begin() + kChunkHeader, chunk.link.begin());
  chunk.payload.assign(body.begin() + kChunkHeader, body.end());
  return std::optional<BlobChunk>(std::move(chunk));
}

Result<Bytes, EngineError> read_blob(const core::Pointer& pointer, std::uint64_t horizon, std::uint32_t max_length,
                                     std::uint16_t max_chunks, const chain::LedgerHandle& source,
                                     const chain::Address& tag) {
  // held keeps the fetched posts alive after the lambda returns, because the walk reads them
  // through a pointer until it asks for the next chunk, which replaces them.
  std::vector<LedgerPost> held;
  return walk_blob(pointer, max_length, max_chunks,
                   [&](const chain::Signature& signature, std::uint16_t) -> Result<ChunkPosts, EngineError> {
                     auto fetched = source.fetch_transaction(tag, signature);
                     if (!fetched) return unexpected(EngineError(fetched.error()));
                     // A transaction that is not found, has no posts, or whose first post sits at
                     // or after the horizon counts as a missing chunk.
                     if (fetched->kind != FetchResult::Kind::Found || fetched->posts.empty() ||
                         fetched->posts.front().pos.slot >= horizon) {
                       return ChunkPosts();
                     }
                     held = std::move(fetched->posts);
                     return ChunkPosts(&held);
                   });
}

CachedBlobRead read_blob_cached(OperationContext& context, const core::Pointer& pointer, std::uint64_t horizon,
                                std::uint32_t max_length, std::uint16_t max_chunks, std::uint64_t& budget,
                                const chain::Address& tag) {
  CachedBlobRead out{Bytes{}, std::nullopt, false};
  out.result = walk_blob(
      pointer, max_length, max_chunks,
      [&](const chain::Signature& signature, std::uint16_t) -> Result<ChunkPosts, EngineError> {
        // Fetched transactions are cached in the context by tag and signature, so walks that share
        // chunks fetch each one only once. Only a miss spends budget, and once the budget reaches
        // zero it stays at zero while the fetch still happens.
        const FetchKey key{tag, signature};
        auto it = context.fetched.find(key);
        if (it == context.fetched.end()) {
          if (budget > 0) --budget;
          auto fetched = fetch_tag_transaction(context, tag, signature, horizon);
          if (!fetched) return unexpected(fetched.error());
          if (fetched->kind != FetchResult::Kind::Found) {
            // Only the kind of the chunk that stopped the walk is kept, since the walk returns at
            // the first missing chunk.
            out.missing = fetched->kind;
            return ChunkPosts();
          }
          it = context.fetched.emplace(key, std::move(fetched->posts)).first;
        }
        const auto& posts = it->second;
        // A found transaction with no posts is given slot 0 and passes the horizon check, so the
        // walk later fails on it as a link error rather than as a missing chunk.
        const std::uint64_t first = posts.empty() ? 0 : posts.front().pos.slot;
        // A chunk at or after the horizon sets `late`, which read_pointed_blob turns into a
        // rejection instead of waiting.
        if (first >= horizon) {
          out.late = true;
          return ChunkPosts();
        }
        return ChunkPosts(&posts);
      });
  return out;
}

Result<BlobRead, EngineError> read_pointed_blob(OperationContext& context, const core::Pointer& pointer,
                                                std::uint64_t horizon, std::uint32_t max_length,
                                                std::uint16_t max_chunks, std::uint64_t& budget) {
  auto read = read_blob_cached(context, pointer, horizon, max_length, max_chunks, budget, pointer.context);
  if (read.result) return BlobRead{BlobRead::Complete{std::move(*read.result)}};
  const auto& error = read.result.error();
  if (error.ledger()) return unexpected(error);
  const auto* core = error.core();
  // Waiting is returned only when the walk stopped on a chunk no source has served and that chunk
  // was not late. Every other failure means the chunks can never give the blob and is Rejected,
  // including a bad link, a wrong length, a digest mismatch or a chunk cut too short.
  const bool incomplete = core && core->kind == CoreError::Kind::Blob && core->blob.kind == ChunkSetError::Kind::Incomplete;
  if (incomplete && !read.late && read.missing) return BlobRead{BlobRead::Waiting{*read.missing}};
  return BlobRead{BlobRead::Rejected{}};
}

}  // namespace tessary::engine
