#include "update/chunk_index.h"

#include <sodium.h>

#include <cstring>
#include <memory>

#include "platform/fs.h"
#include "update/release_statement.h"

namespace update {

namespace {

constexpr const char* kIndexFormatLine = "brannock-chunks 1\n";
constexpr const char* kCatalogueFormatLine = "brannock-chunk-catalogue 1";
constexpr std::size_t kRecordBytes = 4 + sizeof(ChunkHash);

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

void putLength(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t getLength(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 | static_cast<std::uint32_t>(in[2]) << 16 |
         static_cast<std::uint32_t>(in[3]) << 24;
}

// A decimal number without sign or leading zero: one spelling per value.
bool readNumber(const std::string& text, std::int64_t& value) {
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool isLowerHex(const std::string& text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<word> <number>\n" at `at`; moves past it.
bool readHeaderLine(const std::string& bytes, std::size_t& at, const char* word, std::int64_t& value) {
  const std::size_t end = bytes.find('\n', at);
  if (end == std::string::npos || end - at > 64) return false;
  const std::string line = bytes.substr(at, end - at);
  const std::size_t wordLength = std::strlen(word);
  if (line.size() <= wordLength + 1 || line.compare(0, wordLength, word) != 0 || line[wordLength] != ' ') return false;
  if (!readNumber(line.substr(wordLength + 1), value)) return false;
  at = end + 1;
  return true;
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
  for (; i < middle; ++i) {
    hash = (hash << 1) + kGear.words[data[i]];
    if ((hash & kHardMask) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear.words[data[i]];
    if ((hash & kEasyMask) == 0) return i + 1;
  }
  return end;
}

ChunkHash chunkHash(const unsigned char* data, std::size_t size) {
  ChunkHash hash{};
  if (sodium_init() < 0) return hash;
  crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0);
  return hash;
}

bool chunkFile(const std::string& path, ChunkIndex& index) {
  index = ChunkIndex{};
  platform::InputFile file(path);
  if (!file.isOpen()) return false;
  // Read in large blocks; a chunk that runs past a block's end is cut again once the rest is in.
  constexpr std::size_t kBlock = std::size_t{8} << 20;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock + kMaxChunk]);
  std::size_t held = 0;
  bool atEnd = false;
  std::int64_t offset = 0;
  while (!atEnd || held > 0) {
    while (!atEnd && held < kBlock) {
      const std::ptrdiff_t n = file.read(buffer.get() + held, kBlock + kMaxChunk - held);
      if (n < 0) return false;
      if (n == 0) atEnd = true;
      held += static_cast<std::size_t>(n);
    }
    std::size_t at = 0;
    for (;;) {
      const std::size_t length = chunkLength(buffer.get() + at, held - at, atEnd);
      if (length == 0) break;
      index.chunks.push_back(Chunk{offset, static_cast<std::uint32_t>(length), chunkHash(buffer.get() + at, length)});
      offset += static_cast<std::int64_t>(length);
      at += length;
      if (at == held) break;
    }
    std::memmove(buffer.get(), buffer.get() + at, held - at);
    held -= at;
  }
  index.fileLength = offset;
  return true;
}

std::string formatChunkIndex(const ChunkIndex& index) {
  std::string out = kIndexFormatLine;
  out += "gear " + std::to_string(kMinChunk) + " " + std::to_string(kAverageChunk) + " " + std::to_string(kMaxChunk) + "\n";
  out += "length " + std::to_string(index.fileLength) + "\n";
  out += "count " + std::to_string(index.chunks.size()) + "\n";
  out.reserve(out.size() + index.chunks.size() * kRecordBytes);
  for (const Chunk& chunk : index.chunks) {
    putLength(out, chunk.length);
    out.append(reinterpret_cast<const char*>(chunk.hash.data()), chunk.hash.size());
  }
  return out;
}

bool parseChunkIndex(const std::string& bytes, ChunkIndex& index) {
  const std::string format = kIndexFormatLine;
  if (bytes.compare(0, format.size(), format) != 0) return false;
  std::size_t at = format.size();
  // Cut with other parameters, the chunks would never be found here: such an index is of no use.
  const std::string gear =
      "gear " + std::to_string(kMinChunk) + " " + std::to_string(kAverageChunk) + " " + std::to_string(kMaxChunk) + "\n";
  if (bytes.compare(at, gear.size(), gear) != 0) return false;
  at += gear.size();
  std::int64_t length = 0, count = 0;
  if (!readHeaderLine(bytes, at, "length", length) || !readHeaderLine(bytes, at, "count", count)) return false;
  // Every chunk but the last has at least the minimum length, and the records fill the rest.
  if (count > length / kMinChunk + 1 || (length > 0 && count == 0)) return false;
  if (bytes.size() - at != static_cast<std::size_t>(count) * kRecordBytes) return false;
  ChunkIndex read;
  read.fileLength = length;
  read.chunks.reserve(static_cast<std::size_t>(count));
  const auto* record = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  std::int64_t offset = 0;
  for (std::int64_t i = 0; i < count; ++i, record += kRecordBytes) {
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = getLength(record);
    if (chunk.length == 0 || chunk.length > kMaxChunk || offset + chunk.length > length) return false;
    std::memcpy(chunk.hash.data(), record + 4, chunk.hash.size());
    offset += chunk.length;
    read.chunks.push_back(chunk);
  }
  if (offset != length) return false;
  index = std::move(read);
  return true;
}

std::string formatChunkCatalogue(const std::vector<CatalogueEntry>& entries) {
  std::string out = std::string(kCatalogueFormatLine) + "\n";
  for (const CatalogueEntry& e : entries) {
    out += std::to_string(e.indexLength) + " " + e.indexSha256 + " " + std::to_string(e.fileLength) + " " + e.fileMd5 + " " +
           e.path + "\n";
  }
  return out;
}

bool parseChunkCatalogue(const std::string& text, std::vector<CatalogueEntry>& entries) {
  entries.clear();
  const std::string format = std::string(kCatalogueFormatLine) + "\n";
  if (text.compare(0, format.size(), format) != 0 || text.back() != '\n') return false;
  std::vector<CatalogueEntry> read;
  for (std::size_t at = format.size(); at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // Four words, then the path (which may hold blanks) to the line's end.
    std::string words[4];
    std::size_t from = 0;
    for (std::string& word : words) {
      const std::size_t blank = line.find(' ', from);
      if (blank == std::string::npos) return false;
      word = line.substr(from, blank - from);
      from = blank + 1;
    }
    CatalogueEntry e;
    e.path = line.substr(from);
    if (!readNumber(words[0], e.indexLength) || !isLowerHex(words[1], 64) || !readNumber(words[2], e.fileLength) ||
        !isLowerHex(words[3], 32) || e.path.empty() || e.path.find('\r') != std::string::npos) {
      return false;
    }
    e.indexSha256 = words[1];
    e.fileMd5 = words[3];
    read.push_back(std::move(e));
  }
  entries = std::move(read);
  return true;
}

std::string chunkIndexName(const CatalogueEntry& entry) { return std::string(kChunkFolder) + entry.indexSha256 + ".idx"; }

}  // namespace update
