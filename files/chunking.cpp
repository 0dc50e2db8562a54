#include "files/chunking.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/program.h"

namespace files {

namespace {

// The rolling hash's table: 256 fixed pseudo-random words. Publisher and launcher must cut alike,
// so the table is part of the format (the index's first line names its version).
struct GearTable {
  std::uint64_t words[256];
  constexpr GearTable() : words() {
    std::uint64_t state = 0x6272616e6e6f636bull;  // splitmix64
    for (std::uint64_t& word : words) {
      state += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word = z ^ (z >> 31);
    }
  }
};
constexpr GearTable kGear;

constexpr int log2Of(std::uint32_t value) {
  int bits = 0;
  while ((std::uint32_t{1} << (bits + 1)) <= value) ++bits;
  return bits;
}

// A border where the hash's top bits are all zero: each byte shifts the hash by one, so the top
// bits depend on the last 64 bytes. Before the average length one more bit must be zero, after it
// one fewer: lengths gather around the average instead of spreading out.
constexpr int kAverageBits = log2Of(kAverageChunk);
constexpr std::uint64_t kHardMask = ~std::uint64_t{0} << (64 - (kAverageBits + 1));
constexpr std::uint64_t kEasyMask = ~std::uint64_t{0} << (64 - (kAverageBits - 1));

// XXH64 (Yann Collet's published algorithm): about ten times as fast as a cryptographic hash.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

std::uint64_t rotl(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// Little-endian words, as the published hashes read them. Copied whole, not assembled byte by
// byte: compilers keep a byte loop a loop, and it was most of the hash's time.
template <typename Word>
Word readLittleEndian(const unsigned char* p) {
  Word value;
  std::memcpy(&value, p, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  Word swapped = 0;
  for (std::size_t i = 0; i < sizeof value; ++i) swapped = static_cast<Word>(swapped << 8 | p[sizeof value - 1 - i]);
  value = swapped;
#endif
  return value;
}

std::uint64_t read64(const unsigned char* p) { return readLittleEndian<std::uint64_t>(p); }
std::uint32_t read32(const unsigned char* p) { return readLittleEndian<std::uint32_t>(p); }

std::uint64_t round64(std::uint64_t accumulator, std::uint64_t input) {
  return rotl(accumulator + input * kPrime2, 31) * kPrime1;
}

std::uint64_t merge64(std::uint64_t hash, std::uint64_t value) {
  return (hash ^ round64(0, value)) * kPrime1 + kPrime4;
}

// The first border in [from, to) as the offset just past it, or 0; `hash` rolls on. Two bytes a
// step: the hash two bytes on depends on the one before by a shift and an add, and the hash in
// between is worked out beside that chain, so the loop waits half as long on its own results.
std::size_t findBorder(const unsigned char* data, std::size_t from, std::size_t to, std::uint64_t& hash,
                       std::uint64_t mask) {
  std::size_t i = from;
  for (; i + 2 <= to; i += 2) {
    const std::uint64_t first = kGear.words[data[i]];
    const std::uint64_t between = (hash << 1) + first;
    hash = (hash << 2) + (first << 1) + kGear.words[data[i + 1]];
    if ((between & mask) == 0) {
      hash = between;
      return i + 1;
    }
    if ((hash & mask) == 0) return i + 2;
  }
  for (; i < to; ++i) {
    hash = (hash << 1) + kGear.words[data[i]];
    if ((hash & mask) == 0) return i + 1;
  }
  return 0;
}

}  // namespace

std::size_t chunkLength(const unsigned char* data, std::size_t available, bool atEnd) {
  if (available <= kMinChunk) return atEnd ? available : 0;
  if (available < kMaxChunk && !atEnd) return 0;
  const std::size_t end = available < kMaxChunk ? available : kMaxChunk;
  const std::size_t middle = end < kAverageChunk ? end : kAverageChunk;
  std::uint64_t hash = 0;
  // The bytes before the minimum only warm the hash up: the window is 64 bytes.
  std::size_t i = kMinChunk - 64;
  for (; i < kMinChunk; ++i) hash = (hash << 1) + kGear.words[data[i]];
  if (const std::size_t border = findBorder(data, i, middle, hash, kHardMask)) return border;
  if (const std::size_t border = findBorder(data, middle, end, hash, kEasyMask)) return border;
  return end;
}

ChunkHash chunkHash(const unsigned char* data, std::size_t size) {
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  std::uint64_t hash = 0;
  if (size >= 32) {
    std::uint64_t v1 = kPrime1 + kPrime2, v2 = kPrime2, v3 = 0, v4 = 0 - kPrime1;
    for (; p + 32 <= end; p += 32) {
      v1 = round64(v1, read64(p));
      v2 = round64(v2, read64(p + 8));
      v3 = round64(v3, read64(p + 16));
      v4 = round64(v4, read64(p + 24));
    }
    hash = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    hash = merge64(merge64(merge64(merge64(hash, v1), v2), v3), v4);
  } else {
    hash = kPrime5;
  }
  hash += static_cast<std::uint64_t>(size);
  for (; p + 8 <= end; p += 8) hash = rotl(hash ^ round64(0, read64(p)), 27) * kPrime1 + kPrime4;
  if (p + 4 <= end) {
    hash = rotl(hash ^ (read32(p) * kPrime1), 23) * kPrime2 + kPrime3;
    p += 4;
  }
  for (; p < end; ++p) hash = rotl(hash ^ (*p * kPrime5), 11) * kPrime1;
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

void ChunkCutter::add(const unsigned char* data, std::size_t size) {
  // Bytes are cut where they lie; only what a chunk can't yet be told of (less than the longest
  // chunk) is kept, and joined with just enough of the next bytes to cut past it.
  while (size > 0) {
    if (m_held.empty()) {
      const std::size_t used = cutFrom(data, size, false);
      m_held.assign(data + used, data + size);
      return;
    }
    const std::size_t held = m_held.size();
    const std::size_t take = std::min<std::size_t>(size, kMaxChunk);
    m_held.insert(m_held.end(), data, data + take);
    const std::size_t used = cutFrom(m_held.data(), m_held.size(), false);
    if (used >= held) {
      // Every held byte is cut: the new ones are cut where they lie from there on.
      m_held.clear();
      data += used - held;
      size -= used - held;
    } else {
      m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(used));
      data += take;
      size -= take;
    }
  }
}

ChunkIndex ChunkCutter::finish() {
  cutFrom(m_held.data(), m_held.size(), true);
  ChunkIndex index;
  index.fileLength = m_offset;
  index.chunks = std::move(m_chunks);
  index.blocks = std::move(m_blocks);
  m_chunks.clear();
  m_blocks.clear();
  m_held.clear();
  m_offset = 0;
  return index;
}

std::size_t ChunkCutter::cutFrom(const unsigned char* data, std::size_t size, bool atEnd) {
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = chunkLength(data + at, size - at, atEnd);
    if (length == 0) break;
    const unsigned char* const chunk = data + at;
    m_chunks.push_back(Chunk{m_offset, static_cast<std::uint32_t>(length), chunkHash(chunk, length)});
    if (m_withBlocks) {
      forEachBlock(m_chunks.back(), [&](std::int64_t blockAt, std::uint32_t blockLength) {
        m_blocks.push_back(blockHash(chunk + (blockAt - m_offset), blockLength));
      });
    }
    m_offset += static_cast<std::int64_t>(length);
    at += length;
  }
  return at;
}

namespace {

constexpr std::size_t kReadBlock = std::size_t{4} << 20;
// From this length on a file is cut in two halves at once; below it a thread costs more than it
// saves.
constexpr std::int64_t kCutInTwoFrom = std::int64_t{64} << 20;

// Adds the file's bytes from `from` to the cutter until `until` (or its end) has been added.
bool addFrom(platform::InputFile& file, std::int64_t from, std::int64_t until, ChunkCutter& cutter,
             unsigned char* block) {
  for (std::int64_t at = from; at < until;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(until - at, kReadBlock));
    const std::ptrdiff_t n = file.readAt(at, block, want);
    if (n < 0) return false;
    if (n == 0) break;
    cutter.add(block, static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// A border depends only on the bytes after the border before it. So the second half is cut on its
// own from its first byte, and the first half's cut, carried past the middle, joins it at the
// first border both share (within a chunk or two: after one border in common they never differ).
// Whatever goes wrong on the way, the first half's cut simply goes on to the end.
// `file` is `path`, open: the first half is read through it, the second through a handle of its own.
bool chunkFileInTwo(const std::string& path, platform::InputFile& file, std::int64_t length, ChunkIndex& index) {
  const std::int64_t middle = length / 2;
  ChunkIndex second;
  bool secondRead = false;
  std::thread thread;
  try {
    thread = std::thread([&] {
      platform::ThreadSignalStack signalStack;
      platform::InputFile own(path);
      std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
      ChunkCutter cutter;
      secondRead = own.isOpen() && addFrom(own, middle, INT64_MAX, cutter, block.get());
      second = cutter.finish();
    });
  } catch (const std::system_error&) {
    secondRead = false;
  }
  std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  ChunkCutter cutter;
  // A few chunks past the middle are almost always enough to meet.
  const std::int64_t meetBy = middle + 8 * static_cast<std::int64_t>(kMaxChunk);
  bool read = addFrom(file, 0, meetBy, cutter, block.get());
  if (thread.joinable()) thread.join();
  if (!read) return false;
  if (secondRead && second.fileLength == length - middle) {
    std::vector<Chunk> chunks = cutter.chunks();
    std::size_t theirs = 0;
    for (std::size_t mine = 0; mine < chunks.size(); ++mine) {
      const std::int64_t border = chunks[mine].offset + chunks[mine].length - middle;
      if (border < 0) continue;
      while (theirs < second.chunks.size() && second.chunks[theirs].offset < border) ++theirs;
      if (theirs == second.chunks.size() || second.chunks[theirs].offset != border) continue;
      chunks.resize(mine + 1);
      for (; theirs < second.chunks.size(); ++theirs) {
        Chunk chunk = second.chunks[theirs];
        chunk.offset += middle;
        chunks.push_back(chunk);
      }
      index.fileLength = length;
      index.chunks = std::move(chunks);
      return true;
    }
  }
  read = addFrom(file, meetBy, INT64_MAX, cutter, block.get());
  index = cutter.finish();
  return read && index.fileLength == length;
}

}  // namespace

bool chunkFile(const std::string& path, ChunkIndex& index, bool withBlocks) {
  index = ChunkIndex{};
  platform::InputFile file(path);
  if (!file.isOpen()) return false;
  const std::int64_t length = file.size();
  if (!withBlocks && length >= kCutInTwoFrom) return chunkFileInTwo(path, file, length, index);
  std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  ChunkCutter cutter(withBlocks);
  if (!addFrom(file, 0, INT64_MAX, cutter, block.get())) return false;
  index = cutter.finish();
  return true;
}

}  // namespace files
