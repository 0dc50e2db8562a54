// Runs against a release that publishes chunk indices: a small change inside a large pack is
// built from the installed copy instead of sending the player through the installer, and every
// way the indices or the server can let that down ends in the whole file, never a wrong one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "files/fileutil.h"
#include "files/md5.h"
#include "tests/support/http_server.h"
#include "tests/support/release_paths.h"
#include "tests/support/install_dir.h"
#include "tests/support/update_run.h"
#include "update/chunk_index.h"
#include "update/release_statement.h"
#include "update/transfer_settings.h"
#include "update/update_run.h"

namespace {

using testing_support::HttpServer;
using testing_support::InstallDir;
using testing_support::TempDir;

// Just above the installer threshold: without indices this change is a reinstall.
constexpr std::size_t kPackSize = 52428800 + 4096;

std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = (state ^ (state >> 30)) * 0xbf58476d1ce4e5b9ull;
    z ^= z >> 27;
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(z >> (8 * j));
  }
  return bytes;
}

class DeltaRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  DeltaRunTest() : server(site.path()) {
    server.setRanges(HttpServer::Ranges::honoured);
    oldPack = noise(kPackSize, 1);
  }

  // Installs `installed` and publishes `published` (with chunk indices of its large files unless
  // told otherwise) under the folder "r".
  void prepare(const std::map<std::string, std::string>& installed, const std::map<std::string, std::string>& published,
               bool indices = true) {
    std::filesystem::remove_all(std::filesystem::u8path(site / "r"));
    // An installed game (enough files of it): an update, not a fresh install.
    for (int i = 0; i < 30; ++i) {
      const std::string path = "data/f" + std::to_string(i) + ".dat";
      d.write(path, path);
      site.write("r/" + path, path);
    }
    for (const auto& [path, content] : installed) d.write(path, content);
    for (const auto& [path, content] : published) site.write("r/" + path, content);
    site.write("r/tesselFiles.txt", testing_support::publishList(site / "r"));
    site.write("r/marlInstall.exe", "installer");
    site.write(testing_support::serverListPath(), server.baseUrl() + "/r/\n");
    if (!indices) return;
    std::vector<update::CatalogueEntry> entries, blocks;
    for (const auto& [path, content] : published) {
      if (static_cast<std::int64_t>(content.size()) < update::kChunkedFileThreshold) continue;
      entries.push_back(testing_support::publishChunkIndex(site, "r", path));
      blocks.push_back(testing_support::publishBlockIndex(site, "r", path));
    }
    entries.insert(entries.end(), blocks.begin(), blocks.end());
    site.write("r/tesselChunks.txt", update::formatChunkCatalogue(entries));
  }

  std::vector<std::string> run() {
    auto run =
        std::make_shared<update::UpdateRun>(observer, testing_support::loopbackServers(server), workers.starter());
    run->start();
    workers.runAll();
    std::vector<std::string> names;
    for (const update::DownloadItem& item : run->downloads())
      names.push_back(item.name + (item.plan ? " (planned)" : ""));
    return names;
  }

  // Publishes `bytes` as the index of catalogue line `line`, the line changed to name them.
  void republish(std::size_t line, const std::string& bytes) {
    std::vector<update::CatalogueEntry> entries;
    ASSERT_TRUE(update::parseChunkCatalogue(files::readWholeFile(site / "r/tesselChunks.txt"), entries));
    ASSERT_LT(line, entries.size());
    const update::FileDigest digest = update::digestOfText(bytes);
    entries[line].indexLength = digest.len;
    entries[line].indexSha256 = digest.sha256;
    site.write("r/" + update::chunkIndexName(entries[line]), bytes);
    site.write("r/tesselChunks.txt", update::formatChunkCatalogue(entries));
  }

  // The bytes that requests for `prefix...` asked for by range, and how many asked without one.
  std::pair<std::int64_t, int> rangedBytes(const std::string& prefix) const {
    std::int64_t bytes = 0;
    int whole = 0;
    for (const HttpServer::Request& request : server.requests()) {
      if (request.target.rfind(prefix, 0) != 0) continue;
      const std::string range = request.header("Range");
      if (range.empty()) ++whole;
      std::istringstream in(range.empty() ? std::string() : range.substr(range.find('=') + 1));
      std::int64_t first = 0, last = 0;
      char dash = 0, comma = 0;
      while (in >> first >> dash >> last) {
        bytes += last - first + 1;
        in >> comma;
      }
    }
    return {bytes, whole};
  }

  // Requests for the pack, and how many of them asked for ranges.
  std::pair<int, int> packRequests() const {
    int all = 0, ranged = 0;
    for (const HttpServer::Request& request : server.requests()) {
      if (request.target.rfind("/r/pack.bin?", 0) != 0) continue;
      ++all;
      ranged += request.header("Range").empty() ? 0 : 1;
    }
    return {all, ranged};
  }

  InstallDir d;
  TempDir site;
  HttpServer server;
  std::shared_ptr<testing_support::RecordingObserver> observer = std::make_shared<testing_support::RecordingObserver>();
  testing_support::InlineWorkers workers;
  std::string oldPack;
};

TEST_F(DeltaRunTest, AChangeInsideALargePackTravelsAloneInsteadOfTheInstaller) {
  std::string newPack = oldPack.substr(0, kPackSize / 3) + noise(1 << 20, 2) + oldPack.substr(kPackSize / 3);
  newPack.replace(2 * newPack.size() / 3, 65536, noise(65536, 3));
  prepare({{"pack.bin", oldPack}, {"small.dat", "old"}}, {{"pack.bin", newPack}, {"small.dat", "old"}});

  EXPECT_EQ(run(), std::vector<std::string>{"pack.bin (planned)"});
  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  EXPECT_TRUE(testing_support::fileBytes(d / "pack.bin") == newPack);
  EXPECT_EQ(packRequests(), std::make_pair(1, 1)) << "every range in one request";
  // The change and at most a block on each side of each of its two places; of the block index
  // (over 80 KB for this pack) only the records of the chunks that changed, by range.
  EXPECT_LE(rangedBytes("/r/pack.bin?").first, (1 << 20) + 65536 + 4 * update::kBlockLength);
  const std::pair<std::int64_t, int> records = rangedBytes("/r/tesselChunks/");
  EXPECT_GT(records.first, 0);
  EXPECT_LT(records.first, 16384);
  EXPECT_EQ(records.second, 1) << "the chunk index whole, the block index by range";
  // Documents, indices and ranges name the launcher as whole files do.
  for (const HttpServer::Request& request : server.requests())
    EXPECT_EQ(request.header("User-Agent"), update::userAgent()) << request.target;
  // One item: the bar follows the bytes that travel, up to all of them.
  ASSERT_FALSE(observer->texts.empty());
  EXPECT_EQ(observer->texts.back(), "正在下载资源 | （100%）");
}

TEST_F(DeltaRunTest, WithoutIndicesTheListedLengthsDecideAsAlways) {
  const std::string newPack = oldPack + "appended";
  prepare({{"pack.bin", oldPack}}, {{"pack.bin", newPack}}, false);
  EXPECT_EQ(run(), std::vector<std::string>{"marlInstall.exe"});
}

// An index is only a plan: a server that won't send ranges, or an index that lies about the file,
// costs the whole file, never a wrong one.
TEST_F(DeltaRunTest, WhenBuildingFailsThePackComesWhole) {
  const std::string tail = noise(200000, 4);
  const std::string newPack = noise(100000, 5) + oldPack.substr(100000, kPackSize - 200000) + tail;
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"a server that ignores Range", [&] { server.setRanges(HttpServer::Ranges::ignored); }},
      {"an index of other bytes than the listed file's",
       [&] {
         // It claims the pack still begins as the installed copy does; the listed pack does not.
         site.write("other.bin", oldPack.substr(0, kPackSize - 100000) + tail);
         update::ChunkIndex other;
         ASSERT_TRUE(update::chunkFile(site / "other.bin", other));
         republish(0, update::formatChunkIndex(other));
       }},
      {"a block index that claims the installed copy's bytes for every block",
       [&] {
         update::ChunkIndex lying;
         ASSERT_TRUE(update::chunkFile(site / "r/pack.bin", lying, true));
         std::size_t block = 0;
         for (const update::Chunk& chunk : lying.chunks) {
           update::forEachBlock(chunk, [&](std::int64_t at, std::uint32_t length) {
             if (at + length <= static_cast<std::int64_t>(oldPack.size()))
               lying.blocks[block] =
                   update::blockHash(reinterpret_cast<const unsigned char*>(oldPack.data()) + at, length);
             ++block;
           });
         }
         republish(1, update::formatBlockIndex(lying));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setRanges(HttpServer::Ranges::honoured);
    server.clearLog();
    prepare({{"pack.bin", oldPack}}, {{"pack.bin", newPack}});
    c.spoil();
    EXPECT_EQ(run(), std::vector<std::string>{"pack.bin (planned)"});
    EXPECT_TRUE(testing_support::fileBytes(d / "pack.bin") == newPack);
    EXPECT_EQ(observer->ends.back(), "finished");
    EXPECT_GE(packRequests().first - packRequests().second, 1) << "one whole download";
  }
}

// Indices that can't be trusted are not used: the release is then weighed by its listed lengths.
TEST_F(DeltaRunTest, IndicesThatDoNotHoldAreLeftAside) {
  const std::string newPack = oldPack + noise(100000, 6);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"an index whose bytes differ from the catalogue's digest",
       [&] {
         std::vector<update::CatalogueEntry> entries;
         ASSERT_TRUE(update::parseChunkCatalogue(files::readWholeFile(site / "r/tesselChunks.txt"), entries));
         std::string bytes = testing_support::fileBytes(site / ("r/" + update::chunkIndexName(entries[0])));
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         site.write("r/" + update::chunkIndexName(entries[0]), bytes);
       }},
      {"a catalogue that can't be read", [&] { site.write("r/tesselChunks.txt", "<html>not here</html>"); }},
      {"a catalogue entry of an older pack",
       [&] {
         std::vector<update::CatalogueEntry> entries;
         ASSERT_TRUE(update::parseChunkCatalogue(files::readWholeFile(site / "r/tesselChunks.txt"), entries));
         entries[0].fileMd5 = files::getFileMd5(d / "pack.bin");
         site.write("r/tesselChunks.txt", update::formatChunkCatalogue(entries));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare({{"pack.bin", oldPack}}, {{"pack.bin", newPack}});
    c.spoil();
    EXPECT_EQ(run(), std::vector<std::string>{"marlInstall.exe"});
  }
}

// Unsigned, the catalogue's length of an index is all that bounds what arrives for it. An index
// can't be longer than its file allows (a record per 8 KiB and the header); a catalogue that claims
// more is not believed, and nothing is asked for.
TEST_F(DeltaRunTest, AnIndexClaimedLongerThanItsFileAllowsIsNeverAskedFor) {
  const std::string newPack = oldPack + noise(100000, 7);
  for (const std::int64_t claimed :
       {update::longestChunkIndex(static_cast<std::int64_t>(newPack.size())) + 1, std::int64_t{64} << 20}) {
    SCOPED_TRACE(claimed);
    prepare({{"pack.bin", oldPack}}, {{"pack.bin", newPack}});
    std::vector<update::CatalogueEntry> entries;
    ASSERT_TRUE(update::parseChunkCatalogue(files::readWholeFile(site / "r/tesselChunks.txt"), entries));
    const std::string index = "/r/" + update::chunkIndexName(entries[0]);
    entries[0].indexLength = claimed;
    site.write("r/tesselChunks.txt", update::formatChunkCatalogue(entries));
    server.on(index, HttpServer::Behaviour::endless());
    server.clearLog();
    EXPECT_EQ(run(), std::vector<std::string>{"marlInstall.exe"});
    EXPECT_EQ(server.hits(index), 0);
  }
}

TEST_F(DeltaRunTest, APackCutShortAndAFileEmptiedArriveWithLittleOfThePackFetched) {
  const std::string newPack = oldPack.substr(0, kPackSize / 2);
  prepare({{"pack.bin", oldPack}, {"gone.dat", noise(5 << 20, 6)}}, {{"pack.bin", newPack}, {"gone.dat", ""}});
  const std::vector<std::string> items = run();
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  EXPECT_TRUE(testing_support::fileBytes(d / "pack.bin") == newPack);
  EXPECT_EQ(files::readWholeFile(d / "gone.dat"), "");
  // The chunk the cut falls in ends elsewhere now, but its blocks are all in the installed copy:
  // nothing of the pack travels.
  EXPECT_EQ(packRequests(), std::make_pair(0, 0));
}

}  // namespace
