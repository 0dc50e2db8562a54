// Content-defined chunks of a file: how a large file is cut so that a changed copy can be told
// apart from an older one chunk by chunk. Chunk borders depend on the bytes around them, not on
// offsets: an insertion moves the borders after it along with the data, and only the chunks it
// touches change. Publisher and launcher must cut alike: the parameters below and the hash are
// part of the published index format (update/chunk_index.h, docs/releases.md).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace files {

// Files from this length on are cut into chunks: below it a whole download costs a few round
// trips.
inline constexpr std::int64_t kChunkedFileThreshold = std::int64_t{4} << 20;

// Chunk lengths: none below kMinChunk (but the last), none above kMaxChunk, about kAverageChunk
// on average.
inline constexpr std::uint32_t kMinChunk = 8 * 1024;
inline constexpr std::uint32_t kAverageChunk = 32 * 1024;
inline constexpr std::uint32_t kMaxChunk = 128 * 1024;

// Which chunks of a new file an old copy holds is told by a 64-bit hash of each chunk and its
// length. It needs no cryptographic strength: a built file must still match its listed length
// and MD5, so a chance collision (about one in 10^10 for a 1 GiB file) costs a whole download,
// never a wrong file.
using ChunkHash = std::uint64_t;

struct Chunk {
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  ChunkHash hash = 0;
};

struct ChunkIndex {
  std::int64_t fileLength = 0;
  std::vector<Chunk> chunks;  // in file order, covering it without gap
  // Only when asked for: the hashes of every chunk's blocks, chunk after chunk (blocksIn each).
  std::vector<ChunkHash> blocks;
};

// A chunk that changed may still hold much of the installed copy: a 4 KiB edit costs a whole
// chunk of about 32 KiB, and a moved piece a chunk on each side of each of its ends. Blocks find
// those parts again at an eighth of the cost; their hashes are published apart and fetched only
// for the chunks a plan must fetch. Blocks lie on the file's grid of kBlockLength, cut at chunk
// borders (a chunk's first and last block may be shorter): an edit of whole aligned stretches, as
// pack formats make, then costs nothing around it. At 4 KiB and 6 bytes a hash, the hashes a plan
// fetches come to 0.15 % of the chunks they describe, which keeps a release that rewrote a third
// of a pack in aligned stretches below what a fixed 4 KiB grid with a rolling checksum costs.
inline constexpr std::uint32_t kBlockLength = 4096;

// The blocks of a chunk, in order: calls `each(offset, length)` for each.
template <typename Each>
void forEachBlock(const Chunk& chunk, Each&& each) {
  const std::int64_t end = chunk.offset + chunk.length;
  for (std::int64_t at = chunk.offset; at < end;) {
    const std::int64_t next = std::min(end, (at / kBlockLength + 1) * kBlockLength);
    each(at, static_cast<std::uint32_t>(next - at));
    at = next;
  }
}

inline std::int64_t blocksIn(const Chunk& chunk) {
  if (chunk.length == 0) return 0;
  return (chunk.offset + chunk.length - 1) / kBlockLength - chunk.offset / kBlockLength + 1;
}

// The length of the chunk that starts at `data`, given `available` bytes from there; 0 when more
// bytes are needed to tell (fewer than kMaxChunk available and not `atEnd`).
std::size_t chunkLength(const unsigned char* data, std::size_t available, bool atEnd);
// XXH64 of the bytes, seed 0.
ChunkHash chunkHash(const unsigned char* data, std::size_t size);

// A block's hash: the low 48 bits of its XXH64. Like a chunk's hash it only tells where the old
// copy holds a block; a chance match (one in 2^48 a comparison) costs a whole download.
inline ChunkHash blockHash(const unsigned char* data, std::size_t size) {
  return chunkHash(data, size) & ((ChunkHash{1} << 48) - 1);
}

// Cuts a stream given block by block, in order.
class ChunkCutter {
 public:
  explicit ChunkCutter(bool withBlocks = false) : m_withBlocks(withBlocks) {}
  void add(const unsigned char* data, std::size_t size);
  // The chunks cut so far: every border that later bytes can't move.
  const std::vector<Chunk>& chunks() const { return m_chunks; }
  // The chunks of everything added; the cutter is empty again.
  ChunkIndex finish();

 private:
  // Cuts what it can of `size` bytes at `data`; the bytes it cut.
  std::size_t cutFrom(const unsigned char* data, std::size_t size, bool atEnd);
  std::vector<unsigned char> m_held;  // bytes not cut yet: less than a chunk
  std::vector<Chunk> m_chunks;
  std::vector<ChunkHash> m_blocks;
  std::int64_t m_offset = 0;
  bool m_withBlocks = false;
};

// Cuts a file, reading it once (and hashes its blocks when asked). False when it can't be read.
// A large file without blocks is cut in two halves on two threads (the same chunks as one cut).
bool chunkFile(const std::string& path, ChunkIndex& index, bool withBlocks = false);

}  // namespace files
