// A changed file built from its installed copy and ranges of the new one, against a server on
// 127.0.0.1: the result is the new file byte for byte, only what changed travels, and anything
// unexpected leaves the installed copy as it was.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "files/md5.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "update/chunk_index.h"
#include "update/delta_update.h"

namespace {

using testing_support::HttpServer;
using testing_support::TempDir;

std::string randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

std::string md5Of(const std::string& path) { return files::getFileMd5(path); }

constexpr std::size_t kSize = 3 << 20;

struct Change {
  const char* name;
  std::function<std::string(const std::string&)> apply;
  std::int64_t changedBytes;  // what a perfect plan would fetch
  int places = 1;             // where the new file stops following the old one
};

// Pieces of the old file in a new order: the new file, and the places where one piece follows
// another that did not follow it before (the file's ends count when they changed).
std::pair<std::string, int> reordered(const std::string& old, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, length
  for (std::size_t at = 0; at < old.size();) {
    const std::size_t length = std::min<std::size_t>(old.size() - at, 96 * 1024 + random() % (320 * 1024));
    pieces.emplace_back(at, length);
    at += length;
  }
  std::vector<std::size_t> order(pieces.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A third of the pieces move elsewhere.
  for (std::size_t moved = 0; moved < pieces.size() / 3; ++moved) {
    const std::size_t from = random() % order.size(), to = random() % order.size();
    const std::size_t piece = order[from];
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(from));
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(to), piece);
  }
  std::string fresh;
  int places = (order.front() != 0) + (order.back() != order.size() - 1);
  for (std::size_t i = 0; i < order.size(); ++i) {
    fresh += old.substr(pieces[order[i]].first, pieces[order[i]].second);
    if (i + 1 < order.size() && order[i + 1] != order[i] + 1) ++places;
  }
  return {fresh, places};
}

// `count` stretches of `length` bytes overwritten at random places (apart from each other).
std::string overwritten(const std::string& old, int count, std::size_t length, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string fresh = old;
  const std::size_t slots = old.size() / (2 * length);
  std::vector<bool> taken(slots);
  for (int i = 0; i < count;) {
    const std::size_t slot = random() % slots;
    if (taken[slot]) continue;
    taken[slot] = true;
    ++i;
    // Anywhere inside its slot's first half, so that no two touch.
    const std::size_t at = slot * 2 * length + random() % length;
    fresh.replace(at, length, randomBytes(length, seed + static_cast<std::uint32_t>(at)));
  }
  return fresh;
}

const Change kChanges[] = {
    {"insertion at a third",
     [](const std::string& old) { return old.substr(0, kSize / 3) + randomBytes(100000, 7) + old.substr(kSize / 3); },
     100000},
    {"overwrite at two thirds",
     [](const std::string& old) {
       return old.substr(0, 2 * kSize / 3) + randomBytes(65536, 8) + old.substr(2 * kSize / 3 + 65536);
     },
     65536},
    {"append", [](const std::string& old) { return old + randomBytes(200000, 9); }, 200000},
    {"truncation", [](const std::string& old) { return old.substr(0, kSize / 2); }, 0},
    {"removal from the middle", [](const std::string& old) { return old.substr(0, kSize / 4) + old.substr(kSize / 2); },
     0},
    {"blocks moved", [](const std::string& old) { return old.substr(kSize / 2) + old.substr(0, kSize / 2); }, 0, 2},
    {"small overwrites scattered", [](const std::string& old) { return overwritten(old, 24, 4096, 10); }, 24 * 4096,
     24},
    {"a third rewritten in 64 KiB stretches",
     [](const std::string& old) { return overwritten(old, kSize / 65536 / 2 * 2 / 3, 65536, 11); },
     kSize / 65536 / 2 * 2 / 3 * 65536, kSize / 65536 / 2 * 2 / 3},
    {"the tail of a compressed stream",
     [](const std::string& old) { return old.substr(0, kSize - kSize / 5) + randomBytes(kSize / 5 + 3000, 12); },
     kSize / 5 + 3000},
    {"pieces of random lengths moved", [](const std::string& old) { return reordered(old, 13).first; }, 0,
     reordered(std::string(kSize, 'x'), 13).second},
};

class DeltaUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  DeltaUpdateTest() : server(site.path()) { server.setRanges(HttpServer::Ranges::honoured); }

  // Publishes `fresh` on the server and `old` as the installed copy; the plan between them.
  update::DeltaPlan prepare(const std::string& old, const std::string& fresh) {
    oldPath = local.write("pack.bin", old);
    const std::string served = site.write("pack.bin", fresh);
    update::ChunkIndex wanted, held;
    EXPECT_TRUE(update::chunkFile(served, wanted));
    EXPECT_TRUE(update::chunkFile(oldPath, held));
    expected = update::ExpectedFile{static_cast<std::int64_t>(fresh.size()), md5Of(served)};
    return update::planDelta(wanted, held, oldPath);
  }

  // The served file's chunks with their blocks, and its block index as published.
  std::string publishedBlockIndex(update::ChunkIndex& wanted) {
    EXPECT_TRUE(update::chunkFile(site / "pack.bin", wanted, true));
    return update::formatBlockIndex(wanted);
  }

  bool build(const update::DeltaPlan& plan) {
    return update::buildFromPlan(plan, server.url("/pack.bin?1"), oldPath, expected, nullptr);
  }

  TempDir site, local;
  HttpServer server;
  std::string oldPath;
  update::ExpectedFile expected;
};

TEST_F(DeltaUpdateTest, EachKindOfChangeBuildsTheNewFileFetchingLittleMoreThanTheChange) {
  const std::string old = randomBytes(kSize, 1);
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    const std::string fresh = change.apply(old);
    const update::DeltaPlan plan = prepare(old, fresh);
    // A change costs at most the chunks it touches: one on each side of it.
    EXPECT_LE(plan.bytesToFetch(), change.changedBytes + 2 * change.places * std::int64_t{update::kMaxChunk});
    server.clearLog();
    ASSERT_TRUE(build(plan));
    EXPECT_TRUE(testing_support::fileBytes(oldPath) == fresh);
    EXPECT_FALSE(platform::fileKind(update::partialPathOf(oldPath)) == platform::FileKind::file);
    // Every range of the plan in one request (of up to 64 ranges), or none when the old copy
    // holds everything.
    const std::size_t ranges = plan.remoteRanges().size();
    EXPECT_EQ(server.hits("/pack.bin"),
              static_cast<int>((ranges + update::kRangesPerRequest - 1) / update::kRangesPerRequest));
  }
}

// The block index as published, served from memory; `asked` counts the bytes asked for.
update::BlockRecordFetch servedFrom(const std::string& index, std::int64_t& asked) {
  return [&index, &asked](const std::vector<update::ByteRange>& ranges, std::string& bytes) {
    for (const update::ByteRange& range : ranges) {
      if (range.offset + range.length > static_cast<std::int64_t>(index.size())) return false;
      bytes += index.substr(static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.length));
      asked += range.length;
    }
    return true;
  };
}

// Within the chunks a plan fetches, the installed copy's blocks are found again: each place where
// the new file stops following the old one costs at most a block on each side.
TEST_F(DeltaUpdateTest, BlocksNarrowEachChangeToItselfAndABlockOnEachSide) {
  const std::string old = randomBytes(kSize, 1);
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    const std::string fresh = change.apply(old);
    const update::DeltaPlan plan = prepare(old, fresh);
    update::ChunkIndex wanted;
    const std::string index = publishedBlockIndex(wanted);
    ASSERT_TRUE(update::isBlockIndexOf(index, wanted));
    std::int64_t asked = 0;
    const update::DeltaPlan narrowed = update::narrowByBlocks(plan, wanted, servedFrom(index, asked));
    EXPECT_LE(narrowed.bytesToFetch(), change.changedBytes + 2 * change.places * update::kBlockLength);
    EXPECT_LE(narrowed.bytesToFetch(), plan.bytesToFetch());
    ASSERT_TRUE(build(narrowed));
    EXPECT_TRUE(testing_support::fileBytes(oldPath) == fresh);
  }
}

// Records that don't arrive, or not whole, leave the plan as it was.
TEST_F(DeltaUpdateTest, RecordsThatDoNotAddUpLeaveThePlanAsItWas) {
  const std::string old = randomBytes(kSize, 7);
  const update::DeltaPlan plan = prepare(old, overwritten(old, 5, 4096, 8));
  update::ChunkIndex wanted;
  const std::string index = publishedBlockIndex(wanted);
  std::int64_t asked = 0;
  const update::BlockRecordFetch whole = servedFrom(index, asked);
  const update::BlockRecordFetch cases[] = {
      [](const std::vector<update::ByteRange>&, std::string&) { return false; },
      [&](const std::vector<update::ByteRange>& ranges, std::string& bytes) {
        return whole(ranges, bytes) && (bytes.pop_back(), true);
      },
      [&](const std::vector<update::ByteRange>& ranges, std::string& bytes) {
        return whole(ranges, bytes) && (bytes.append(std::string(update::kBlockRecordBytes, 'x')), true);
      },
  };
  for (const update::BlockRecordFetch& fetch : cases) {
    const update::DeltaPlan same = update::narrowByBlocks(plan, wanted, fetch);
    EXPECT_EQ(same.bytesToFetch(), plan.bytesToFetch());
    EXPECT_EQ(same.segments.size(), plan.segments.size());
  }
  EXPECT_LT(update::narrowByBlocks(plan, wanted, whole).bytesToFetch(), plan.bytesToFetch());
}

// A long stretch of changed chunks costs the records of its ends and a sample between when it is
// all new bytes (not the whole stretch's), and every chunk's when its edits are scattered along it.
TEST_F(DeltaUpdateTest, ALongStretchIsNarrowedWhereItsSampleFindsBlocksHeld) {
  const std::string old = randomBytes(kSize, 5);
  const std::size_t stretch = 2 << 20;
  std::string edited = old;
  int edits = 0;
  for (std::size_t at = kSize - stretch; at + 4096 <= kSize; at += 20 * 1024, ++edits)
    edited.replace(at, 4096, randomBytes(4096, static_cast<std::uint32_t>(at)));
  const struct {
    const char* name;
    std::string fresh;
    std::int64_t fetched;  // at most
    std::int64_t asked;    // records, at most
  } cases[] = {
      {"new bytes", old.substr(0, kSize - stretch) + randomBytes(stretch, 6),
       static_cast<std::int64_t>(stretch + update::kBlockLength),
       static_cast<std::int64_t>(stretch / update::kBlockLength * update::kBlockRecordBytes / 2)},
      {"scattered edits", edited, edits * (4096 + 2 * std::int64_t{update::kBlockLength}),
       static_cast<std::int64_t>(2 * stretch / update::kBlockLength * update::kBlockRecordBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const update::DeltaPlan plan = prepare(old, c.fresh);
    update::ChunkIndex wanted;
    const std::string index = publishedBlockIndex(wanted);
    std::int64_t asked = 0;
    const update::DeltaPlan narrowed = update::narrowByBlocks(plan, wanted, servedFrom(index, asked));
    EXPECT_GT(plan.remoteRanges().size(), 0u);
    EXPECT_LE(narrowed.bytesToFetch(), c.fetched);
    EXPECT_LE(asked, c.asked);
    ASSERT_TRUE(build(narrowed));
    EXPECT_TRUE(testing_support::fileBytes(oldPath) == c.fresh);
  }
}

TEST_F(DeltaUpdateTest, AServerThatAnswersOneRangeAtATimeIsAskedOneByOne) {
  server.setRanges(HttpServer::Ranges::singleOnly);
  const std::string old = randomBytes(kSize, 2);
  std::string fresh = old;
  for (std::size_t at : {kSize / 5, kSize / 2, 4 * kSize / 5})
    fresh.replace(at, 1000, randomBytes(1000, static_cast<std::uint32_t>(at)));
  const update::DeltaPlan plan = prepare(old, fresh);
  const std::size_t ranges = plan.remoteRanges().size();
  ASSERT_EQ(ranges, 3u);
  ASSERT_TRUE(build(plan));
  EXPECT_EQ(testing_support::fileBytes(oldPath), fresh);
  EXPECT_EQ(server.hits("/pack.bin"), 1 + 3) << "the request for all three was answered whole";
}

// Once the closing delimiter has come the ranges are all there: a server that holds the answer
// open after it (or goes on sending) must not hold the build until the transfer gives up, nor cost
// the ranges that arrived.
TEST_F(DeltaUpdateTest, AMultipartAnswerIsReadNoFurtherThanItsClosingDelimiter) {
  const std::string old = randomBytes(kSize, 4);
  std::string fresh = old;
  for (std::size_t at : {kSize / 4, 3 * kSize / 4})
    fresh.replace(at, 1000, randomBytes(1000, static_cast<std::uint32_t>(at) + 1));
  const update::DeltaPlan plan = prepare(old, fresh);
  ASSERT_EQ(plan.remoteRanges().size(), 2u);
  server.on("/pack.bin", HttpServer::Behaviour::holdAfterBody());
  ASSERT_TRUE(build(plan));
  EXPECT_EQ(testing_support::fileBytes(oldPath), fresh);
  EXPECT_EQ(server.hits("/pack.bin"), 1);
}

TEST_F(DeltaUpdateTest, WhateverGoesWrongTheInstalledCopyStaysAsItWas) {
  const std::string old = randomBytes(kSize, 3);
  const std::string fresh = kChanges[0].apply(old);
  struct Case {
    const char* name;
    std::function<void(update::DeltaPlan&)> spoil;
  } cases[] = {
      {"a server that ignores Range", [&](update::DeltaPlan&) { server.setRanges(HttpServer::Ranges::ignored); }},
      {"an index that does not match its file",
       [&](update::DeltaPlan&) { site.write("pack.bin", kChanges[1].apply(old)); }},
      {"a plan that no longer fits the installed copy",
       [&](update::DeltaPlan& plan) { plan.segments.back().from += 1; }},
      {"an error page", [&](update::DeltaPlan&) { server.on("/pack.bin", HttpServer::Behaviour::status(500)); }},
      {"a body cut off", [&](update::DeltaPlan&) { server.on("/pack.bin", HttpServer::Behaviour::resetMidBody()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setRanges(HttpServer::Ranges::honoured);
    server.forgetAll();
    update::DeltaPlan plan = prepare(old, fresh);
    c.spoil(plan);
    EXPECT_FALSE(build(plan));
    EXPECT_EQ(testing_support::fileBytes(oldPath), old);
    EXPECT_NE(platform::fileKind(update::partialPathOf(oldPath)), platform::FileKind::file) << "no partial is left";
  }
}

// Borders and hashes are part of the published format: indices published by earlier releases of
// the publisher must still match what this launcher cuts, however the bytes are handed over.
TEST(ChunkIndex, CutsAndHashesAsPublishedIndicesExpect) {
  std::mt19937 random(20261218);
  std::string bytes(1 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  // A long run of one byte: chunks of the maximum length.
  bytes.replace(300000, 200000, std::string(200000, 'a'));
  const std::vector<std::uint32_t> lengths = {49323, 70064, 61878, 64792, 131072, 131072, 18790, 20675,
                                              79068, 37298, 21815, 21883, 8310,   54669,  41915, 15309,
                                              34532, 37347, 38169, 22883, 32772,  54940};
  for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{7} << 10, std::size_t{200001}}) {
    SCOPED_TRACE(piece);
    files::ChunkCutter cutter;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      cutter.add(reinterpret_cast<const unsigned char*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
    }
    const update::ChunkIndex index = cutter.finish();
    std::vector<std::uint32_t> cut;
    std::uint64_t all = 0;
    for (const update::Chunk& chunk : index.chunks) {
      cut.push_back(chunk.length);
      all ^= chunk.hash;
    }
    EXPECT_EQ(cut, lengths);
    ASSERT_FALSE(index.chunks.empty());
    EXPECT_EQ(index.chunks[0].hash, 0xefa84d5fd60abea3ull);
    EXPECT_EQ(all, 0x708bf22b3c0719b4ull);
  }
}

// A large file is cut in two halves at once; the chunks must be those of one cut from the start,
// whether the halves meet soon after the middle or (in a long run of one byte, where borders fall
// only every maximum length) not before the first half's cut has gone on alone.
TEST(ChunkIndex, AFileCutInTwoHalvesHasTheChunksOfOneCut) {
  TempDir dir;
  const std::size_t size = 70 << 20;
  std::string bytes = randomBytes(size, 21);
  for (const bool runAtTheMiddle : {false, true}) {
    SCOPED_TRACE(runAtTheMiddle);
    if (runAtTheMiddle) bytes.replace(size / 2 - (2 << 20) + 5, 4 << 20, std::string(4 << 20, 'z'));
    const std::string path = dir.write("big.bin", bytes);
    update::ChunkIndex halves;
    ASSERT_TRUE(update::chunkFile(path, halves));
    files::ChunkCutter cutter;
    cutter.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const update::ChunkIndex whole = cutter.finish();
    EXPECT_EQ(halves.fileLength, whole.fileLength);
    ASSERT_EQ(halves.chunks.size(), whole.chunks.size());
    for (std::size_t i = 0; i < whole.chunks.size(); ++i) {
      ASSERT_EQ(halves.chunks[i].offset, whole.chunks[i].offset) << i;
      ASSERT_EQ(halves.chunks[i].length, whole.chunks[i].length) << i;
      ASSERT_EQ(halves.chunks[i].hash, whole.chunks[i].hash) << i;
    }
  }
}

// The comparison hashes a large resized file and cuts it in the same read: the chunks must be
// those a read of its own gives, whatever the block size of either read.
TEST(ChunkIndex, TheComparisonCutsAResizedLargeFileAsAReadOfItsOwnDoes) {
  ASSERT_TRUE(files::Md5Hasher::instance().load());
  TempDir dir;
  const std::string path = dir.write("f.bin", randomBytes((5 << 20) + 12345, 5));
  update::ChunkIndex own, fused;
  ASSERT_TRUE(update::chunkFile(path, own));
  EXPECT_EQ(files::Md5Hasher::instance().fileMd5(path, fused), files::getFileMd5(path));
  EXPECT_EQ(fused.fileLength, own.fileLength);
  ASSERT_EQ(fused.chunks.size(), own.chunks.size());
  for (std::size_t i = 0; i < own.chunks.size(); ++i) {
    EXPECT_EQ(fused.chunks[i].offset, own.chunks[i].offset);
    EXPECT_EQ(fused.chunks[i].hash, own.chunks[i].hash);
  }

  // Only a file whose length changed is cut: an equal length says nothing before the digest.
  manifest::ModuleManifest list("");
  const std::string len = std::to_string(own.fileLength);
  list.loadFromText(R"({"assets":{"r":{"len":)" + std::to_string(own.fileLength + 1) +
                    R"(,"md5":"0123456789abcdef0123456789abcdef","path":"f.bin"},)"
                    R"("s":{"len":)" +
                    len + R"(,"md5":"0123456789abcdef0123456789abcdef","path":"f.bin"}}})");
  ASSERT_TRUE(list.isValid());
  const manifest::diff_map diff = list.genDiff(dir.root());
  ASSERT_EQ(diff.size(), 2u);
  ASSERT_TRUE(diff.at("r").installedChunks);
  EXPECT_EQ(diff.at("r").installedChunks->chunks.size(), own.chunks.size());
  EXPECT_FALSE(diff.at("s").installedChunks);
}

TEST(ChunkIndex, PublishedFormsReadBackAndDamagedOnesAreRefused) {
  TempDir dir;
  const std::string path = dir.write("f.bin", randomBytes(1 << 20, 4));
  update::ChunkIndex index;
  ASSERT_TRUE(update::chunkFile(path, index));
  ASSERT_GT(index.chunks.size(), 4u);
  const std::string bytes = update::formatChunkIndex(index);
  update::ChunkIndex read;
  ASSERT_TRUE(update::parseChunkIndex(bytes, read));
  EXPECT_EQ(read.fileLength, index.fileLength);
  ASSERT_EQ(read.chunks.size(), index.chunks.size());
  EXPECT_EQ(read.chunks.back().offset, index.chunks.back().offset);

  std::string zeroLength = bytes;
  zeroLength.replace(bytes.size() - 12, 4, std::string(4, '\0'));
  std::string tooLong = bytes;
  tooLong.replace(bytes.size() - 12, 4, std::string("\xff\xff\xff\x00", 4));
  // A count whose records would wrap a 32-bit size around to the bytes that are there.
  std::string wrapping = bytes;
  const std::string count = "count " + std::to_string(index.chunks.size()) + "\n";
  const std::uint64_t wrapped = index.chunks.size() + (std::uint64_t{1} << 32) / 4;
  wrapping.replace(wrapping.find(count), count.size(), "count " + std::to_string(wrapped) + "\n");
  const std::string length = "length " + std::to_string(index.fileLength) + "\n";
  wrapping.replace(wrapping.find(length), length.size(),
                   "length " + std::to_string(wrapped * update::kMinChunk) + "\n");
  for (const std::string& damaged : {bytes.substr(0, bytes.size() - 1), bytes + "x", zeroLength, tooLong, wrapping,
                                     std::string("brannock-chunks 2\n") + bytes.substr(18)}) {
    EXPECT_FALSE(update::parseChunkIndex(damaged, read));
  }

  // The chunk hash is XXH64 with seed 0, as its published test values give it.
  const auto xxh64 = [](const std::string& text) {
    return update::chunkHash(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  EXPECT_EQ(xxh64(""), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64("abc"), 0x44BC2CF5AD770999ull);
  // Inputs of 32 bytes and more go through the four-lane main loop, then the tail.
  EXPECT_EQ(xxh64("The quick brown fox jumps over the lazy dog"), 0x0B242D361FDA71BCull);
  EXPECT_EQ(xxh64(std::string(100, 'a')), 0x375041E8B1DECFB3ull);

  const std::vector<update::CatalogueEntry> entries{
      {"data/sea reef.pak", 5 << 20, std::string(32, 'a'), 1234, std::string(64, 'b')}};
  std::vector<update::CatalogueEntry> back;
  ASSERT_TRUE(update::parseChunkCatalogue(update::formatChunkCatalogue(entries), back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].path, "data/sea reef.pak");
  EXPECT_EQ(update::chunkIndexName(back[0]), "tesselChunks/" + std::string(64, 'b') + ".idx");
  EXPECT_FALSE(update::parseChunkCatalogue("brannock-chunk-catalogue 1\n12 ../x 5 y z\n", back));
}

}  // namespace
