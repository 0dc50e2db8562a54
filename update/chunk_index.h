// Chunk indices: how a large file of a release is cut into content-defined chunks, so that a
// launcher holding an older copy can tell which parts it already has and fetch only the rest.
//
// Chunk borders depend on the bytes around them, not on offsets: an insertion moves the borders
// after it along with the data, and only the chunks it touches change. The publisher writes one
// index per large file and a catalogue of them (bound by the signed release statement); format
// and choices: docs/releases.md.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace update {

// Published by a file server beside the file list when the release has chunk indices; each index
// sits below kChunkFolder under its own SHA-256 (so no listed name reaches an address).
inline constexpr const char* kChunkCatalogueName = "tesselChunks.txt";
inline constexpr const char* kChunkFolder = "tesselChunks/";
// Files from this length on get an index: below it a whole download costs a few round trips.
inline constexpr std::int64_t kChunkedFileThreshold = std::int64_t{4} << 20;
// The catalogue of an unsigned release is capped while it arrives (a signed one: its length).
inline constexpr std::int64_t kChunkCatalogueCap = std::int64_t{16} << 20;

// Chunk lengths: none below kMinChunk (but the last), none above kMaxChunk, about kAverageChunk
// on average.
inline constexpr std::uint32_t kMinChunk = 8 * 1024;
inline constexpr std::uint32_t kAverageChunk = 32 * 1024;
inline constexpr std::uint32_t kMaxChunk = 128 * 1024;

using ChunkHash = std::array<unsigned char, 16>;

struct Chunk {
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  ChunkHash hash{};
};

struct ChunkIndex {
  std::int64_t fileLength = 0;
  std::vector<Chunk> chunks;  // in file order, covering it without gap
};

// The length of the chunk that starts at `data`, given `available` bytes from there; 0 when more
// bytes are needed to tell (fewer than kMaxChunk available and not `atEnd`).
std::size_t chunkLength(const unsigned char* data, std::size_t available, bool atEnd);

// Cuts a file into chunks with their hashes, reading it once. False when it can't be read.
bool chunkFile(const std::string& path, ChunkIndex& index);
ChunkHash chunkHash(const unsigned char* data, std::size_t size);

// The index's published bytes, and reading them back (exactly that form; false for anything else).
std::string formatChunkIndex(const ChunkIndex& index);
bool parseChunkIndex(const std::string& bytes, ChunkIndex& index);

// One line of the catalogue: a listed file (as the file list gives its length and MD5) and its
// index (length and SHA-256 of the index's bytes).
struct CatalogueEntry {
  std::string path;
  std::int64_t fileLength = 0;
  std::string fileMd5;  // lower-case hexadecimal
  std::int64_t indexLength = 0;
  std::string indexSha256;
};

std::string formatChunkCatalogue(const std::vector<CatalogueEntry>& entries);
bool parseChunkCatalogue(const std::string& text, std::vector<CatalogueEntry>& entries);
// Where an index is published, relative to the file server's folder.
std::string chunkIndexName(const CatalogueEntry& entry);

}  // namespace update
