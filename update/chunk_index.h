// Chunk indices: the published form of a large file's chunks (files/chunking.h), so that a
// launcher holding an older copy can tell which parts it already has and fetch only the rest.
// The publisher writes one index per large file and a catalogue of them (bound by the signed
// release statement); format and choices: docs/releases.md.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/chunking.h"

namespace update {

// Published by a file server beside the file list when the release has chunk indices; each index
// sits below kChunkFolder under its own SHA-256 (so no listed name reaches an address).
inline constexpr const char* kChunkCatalogueName = "tesselChunks.txt";
inline constexpr const char* kChunkFolder = "tesselChunks/";
// The catalogue of an unsigned release is capped while it arrives (a signed one: its length).
inline constexpr std::int64_t kChunkCatalogueCap = std::int64_t{16} << 20;

// How files are cut and hashed (files/chunking.h), under the names the published format uses.
using files::blockHash;
using files::blocksIn;
using files::Chunk;
using files::chunkFile;
using files::ChunkHash;
using files::chunkHash;
using files::ChunkIndex;
using files::forEachBlock;
using files::kAverageChunk;
using files::kBlockLength;
using files::kChunkedFileThreshold;
using files::kMaxChunk;
using files::kMinChunk;

// The index's published bytes, and reading them back (exactly that form; false for anything else).
std::string formatChunkIndex(const ChunkIndex& index);
// The most bytes a valid index of a file of `fileLength` bytes can have: its header and one record
// per kMinChunk bytes of the file, plus one for a shorter last chunk. A catalogue that claims a
// longer index is not believed: nothing longer is fetched (0 for a negative length).
std::int64_t longestChunkIndex(std::int64_t fileLength);
bool parseChunkIndex(const std::string& bytes, ChunkIndex& index);

// A block index: the hashes of a file's blocks (files/chunking.h) in the order of its chunk index,
// after a header; a record is the block's hash (files::blockHash) in 6 bytes, little-endian. Everything about
// it but the hashes follows from the chunk index, so a launcher can ask for the records of the
// chunks it lacks by range, and needs nothing else.
inline constexpr std::int64_t kBlockRecordBytes = 6;
std::int64_t blockCount(const ChunkIndex& index);
std::string blockIndexHeader(std::int64_t fileLength, std::int64_t blockCount);
std::int64_t blockIndexLength(const ChunkIndex& index);
// The published bytes for `index`, which must carry its blocks (chunkFile with blocks).
std::string formatBlockIndex(const ChunkIndex& index);
// True when `bytes` is the whole block index of the file that `index` describes: its header and a
// record per block.
bool isBlockIndexOf(const std::string& bytes, const ChunkIndex& index);
// Records as they arrive by range (a whole number of them), appended to `hashes`.
bool readBlockRecords(const std::string& bytes, std::vector<ChunkHash>& hashes);

// One line of the catalogue: a listed file (as the file list gives its length and MD5) and its
// index (length and SHA-256 of the index's bytes). A path's first line names its chunk index; a
// second line, after every first one, its block index. (Launchers before block indices take the
// first line of a path and pass over the rest.)
struct CatalogueEntry {
  std::string path;
  std::int64_t fileLength = 0;
  std::string fileMd5;  // lower-case hexadecimal
  std::int64_t indexLength = 0;
  std::string indexSha256;
};

std::string formatChunkCatalogue(const std::vector<CatalogueEntry>& entries);
bool parseChunkCatalogue(const std::string& text, std::vector<CatalogueEntry>& entries);
// A file's lines of the catalogue: its chunk index, and its block index when it has one.
struct IndexedFile {
  const CatalogueEntry* chunks = nullptr;
  const CatalogueEntry* blocks = nullptr;
};
std::unordered_map<std::string, IndexedFile> indicesByPath(const std::vector<CatalogueEntry>& entries);
// Where an index is published, relative to the file server's folder.
std::string chunkIndexName(const CatalogueEntry& entry);

}  // namespace update
