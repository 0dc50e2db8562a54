/*
 * Turns chunk indices, block indices and the catalogue that lists them into their published bytes
 * and reads them back. The writers build a text header and then fixed-size binary records, while
 * the catalogue is text throughout. The readers accept only what matches the expected header and
 * sizes, and work on a local result that is handed over once everything has passed. A block index
 * has no full parser: its header and length are derived from an already parsed chunk index, and
 * its records are read separately. Nothing here keeps state between calls.
 */
#include "update/chunk_index.h"

#include <climits>
#include <cstring>
#include <type_traits>

#include "update/release_statement.h"
#include "update/text_fields.h"

namespace update {

namespace {

constexpr const char* kIndexFormatLine = "brannock-chunks 1\n";
constexpr const char* kCatalogueFormatLine = "brannock-chunk-catalogue 1";
constexpr std::size_t kRecordBytes = 4 + 8;
// A record is the chunk's length in 4 bytes, then its hash in 8, little-endian, from builds of
// either word size; the file's length is 64-bit (packs pass 4 GiB).
static_assert(std::is_same_v<decltype(Chunk::length), std::uint32_t> && std::is_same_v<ChunkHash, std::uint64_t> &&
                  kRecordBytes == sizeof(std::uint32_t) + sizeof(ChunkHash),
              "an index record's fields");
static_assert(std::is_same_v<decltype(Chunk::offset), std::int64_t> &&
                  std::is_same_v<decltype(ChunkIndex::fileLength), std::int64_t>,
              "offsets and lengths of files are 64-bit");
// The parameters of the cut and the hash: an index made otherwise is of no use here.
constexpr const char* kMethodLine = "gear 8192 32768 131072 xxh64\n";
static_assert(kMinChunk == 8192 && kAverageChunk == 32768 && kMaxChunk == 131072, "the method line names them");

// Starts at the highest byte, so the value comes out the same whatever the machine's byte order,
// and p needs no alignment.
std::uint64_t read64(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

void putLength(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t getLength(const unsigned char* in) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

bool readNumber(const std::string& text, std::int64_t& value) {
  std::uint64_t read = 0;
  // The limit passed is the signed maximum, so that the cast below can't turn a large number
  // negative.
  if (!readDecimal(text, INT64_MAX, read)) return false;
  value = static_cast<std::int64_t>(read);
  return true;
}

// "<word> <number>\n" at `at`; moves past it.
bool readHeaderLine(const std::string& bytes, std::size_t& at, const char* word, std::int64_t& value) {
  const std::size_t end = bytes.find('\n', at);
  // A line over 64 characters is refused before it is copied; "length " with the longest 64-bit
  // number takes only 26.
  if (end == std::string::npos || end - at > 64) return false;
  const std::string line = bytes.substr(at, end - at);
  const std::size_t wordLength = std::strlen(word);
  // The size test comes first: it puts the blank's position inside the line and leaves at least
  // one character for the number.
  if (line.size() <= wordLength + 1 || line.compare(0, wordLength, word) != 0 || line[wordLength] != ' ') return false;
  if (!readNumber(line.substr(wordLength + 1), value)) return false;
  at = end + 1;
  return true;
}

}  // namespace

std::string formatChunkIndex(const ChunkIndex& index) {
  std::string out = kIndexFormatLine;
  out += kMethodLine;
  out += "length " + std::to_string(index.fileLength) + "\n";
  out += "count " + std::to_string(index.chunks.size()) + "\n";
  out.reserve(out.size() + index.chunks.size() * kRecordBytes);
  for (const Chunk& chunk : index.chunks) {
    putLength(out, chunk.length);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((chunk.hash >> (8 * i)) & 0xff);
  }
  return out;
}

// For 100000 bytes: 100000 / 8192 + 1 = 13 records, 156 bytes, after a header of 70, so 226 in
// all. The header is built with the largest count because more digits make it longer.
std::int64_t longestChunkIndex(std::int64_t fileLength) {
  if (fileLength < 0) return 0;
  // As many chunks as parseChunkIndex accepts.
  const std::int64_t records = fileLength / kMinChunk + 1;
  const std::string header = std::string(kIndexFormatLine) + kMethodLine + "length " + std::to_string(fileLength) +
                             "\n" + "count " + std::to_string(records) + "\n";
  return static_cast<std::int64_t>(header.size()) + records * static_cast<std::int64_t>(kRecordBytes);
}

// Offsets are not stored in the records; they are the running sum of the lengths before them. On
// failure `index` keeps what it held.
bool parseChunkIndex(const std::string& bytes, ChunkIndex& index) {
  const std::string format = kIndexFormatLine;
  if (bytes.compare(0, format.size(), format) != 0) return false;
  std::size_t at = format.size();
  const std::string method = kMethodLine;
  // `at` can't lie past the end here, since the format line matched; compare would throw if it
  // did. Bytes that stop short simply compare unequal.
  if (bytes.compare(at, method.size(), method) != 0) return false;
  at += method.size();
  std::int64_t length = 0, count = 0;
  if (!readHeaderLine(bytes, at, "length", length) || !readHeaderLine(bytes, at, "count", count)) return false;
  // Every chunk but the last has at least the minimum length, and the records fill the rest.
  if (count > length / kMinChunk + 1 || (length > 0 && count == 0)) return false;
  // Compared by division: a count from a hostile header must not wrap a 32-bit size around.
  const std::size_t recordBytes = bytes.size() - at;
  // The remainder test refuses a cut-off record, and the exact count keeps the loop below within
  // the bytes.
  if (recordBytes % kRecordBytes != 0 ||
      static_cast<std::uint64_t>(recordBytes / kRecordBytes) != static_cast<std::uint64_t>(count)) {
    return false;
  }
  ChunkIndex read;
  read.fileLength = length;
  // The count has been matched against bytes already in memory, so a header alone can't cause a
  // huge reservation.
  read.chunks.reserve(static_cast<std::size_t>(count));
  const auto* record = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  std::int64_t offset = 0;
  for (std::int64_t i = 0; i < count; ++i, record += kRecordBytes) {
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = getLength(record);
    // Checked at every record, so the running offset never passes the file's length. An empty file
    // therefore can't have a record, though the count test above would let one through.
    if (chunk.length == 0 || chunk.length > kMaxChunk || offset + chunk.length > length) return false;
    chunk.hash = read64(record + 4);
    offset += chunk.length;
    read.chunks.push_back(chunk);
  }
  if (offset != length) return false;
  index = std::move(read);
  return true;
}

// Counted from the chunks and not from `index.blocks`, which parseChunkIndex leaves empty.
std::int64_t blockCount(const ChunkIndex& index) {
  std::int64_t count = 0;
  for (const Chunk& chunk : index.chunks) count += blocksIn(chunk);
  return count;
}

// Writer and readers share this text, and its size is also where the records begin: changing it
// moves every range asked of a block index.
std::string blockIndexHeader(std::int64_t fileLength, std::int64_t blockCount) {
  static_assert(kBlockLength == 4096 && kBlockRecordBytes == 6, "the header names the block length and hash");
  return "brannock-blocks 1\nxxh64-48 4096\nlength " + std::to_string(fileLength) + "\ncount " +
         std::to_string(blockCount) + "\n";
}

std::int64_t blockIndexLength(const ChunkIndex& index) {
  const std::int64_t count = blockCount(index);
  return static_cast<std::int64_t>(blockIndexHeader(index.fileLength, count).size()) + count * kBlockRecordBytes;
}

std::string formatBlockIndex(const ChunkIndex& index) {
  std::string out = blockIndexHeader(index.fileLength, static_cast<std::int64_t>(index.blocks.size()));
  out.reserve(out.size() + index.blocks.size() * kBlockRecordBytes);
  for (const ChunkHash hash : index.blocks) {
    // Only the low 48 bits are written; readBlockRecords gives them back with the top 16 bits
    // zero, so hashes compared with them must have that form.
    for (int i = 0; i < kBlockRecordBytes; ++i) out += static_cast<char>((hash >> (8 * i)) & 0xff);
  }
  return out;
}

// Compares form and size only; the hashes themselves are not looked at.
bool isBlockIndexOf(const std::string& bytes, const ChunkIndex& index) {
  const std::int64_t count = blockCount(index);
  const std::string header = blockIndexHeader(index.fileLength, count);
  return bytes.compare(0, header.size(), header) == 0 &&
         static_cast<std::int64_t>(bytes.size()) ==
             static_cast<std::int64_t>(header.size()) + count * kBlockRecordBytes;
}

bool readBlockRecords(const std::string& bytes, std::vector<ChunkHash>& hashes) {
  // Tested before anything is appended, so a refused input leaves `hashes` as it was. Empty input
  // succeeds and adds nothing.
  if (bytes.size() % kBlockRecordBytes != 0) return false;
  const auto* record = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size(); at += kBlockRecordBytes) {
    ChunkHash hash = 0;
    for (int i = kBlockRecordBytes - 1; i >= 0; --i) hash = hash << 8 | record[at + static_cast<std::size_t>(i)];
    hashes.push_back(hash);
  }
  return true;
}

std::string formatChunkCatalogue(const std::vector<CatalogueEntry>& entries) {
  std::string out = std::string(kCatalogueFormatLine) + "\n";
  for (const CatalogueEntry& e : entries) {
    // The path goes last because it may hold blanks, which would otherwise shift the words after
    // it.
    out += std::to_string(e.indexLength) + " " + e.indexSha256 + " " + std::to_string(e.fileLength) + " " + e.fileMd5 +
           " " + e.path + "\n";
  }
  return out;
}

bool parseChunkCatalogue(const std::string& text, std::vector<CatalogueEntry>& entries) {
  // Unlike parseChunkIndex, a failure leaves the result empty, not as it was.
  entries.clear();
  const std::string format = std::string(kCatalogueFormatLine) + "\n";
  // The comparison rules out an empty text before back() is called. The required final newline
  // means that each search for a line's end in the loop finds one.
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
    // In "226 <sha256> 100000 <md5> data/a b.bin" the fourth blank ends the words, and the path is
    // "data/a b.bin".
    e.path = line.substr(from);
    if (!readNumber(words[0], e.indexLength) || !isLowerHexText(words[1], 64) || !readNumber(words[2], e.fileLength) ||
        !isLowerHexText(words[3], 32) || e.path.empty() || e.path.find('\r') != std::string::npos) {
      return false;
    }
    e.indexSha256 = words[1];
    e.fileMd5 = words[3];
    read.push_back(std::move(e));
  }
  entries = std::move(read);
  return true;
}

// The map points into `entries`, which must outlive it and not be changed meanwhile. Order decides
// the role of a line, and a third line for the same path is ignored. A path in the map always has
// its `chunks` set.
std::unordered_map<std::string, IndexedFile> indicesByPath(const std::vector<CatalogueEntry>& entries) {
  std::unordered_map<std::string, IndexedFile> byPath;
  for (const CatalogueEntry& entry : entries) {
    IndexedFile& file = byPath[entry.path];
    if (!file.chunks) {
      file.chunks = &entry;
    } else if (!file.blocks) {
      file.blocks = &entry;
    }
  }
  return byPath;
}

std::string chunkIndexName(const CatalogueEntry& entry) {
  // The name comes from the digest alone, so entries with equal index bytes share one published
  // file, and chunk and block indices are named alike.
  return std::string(kChunkFolder) + entry.indexSha256 + ".idx";
}

}  // namespace update
