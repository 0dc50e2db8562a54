// Which changed files can be built from their installed copies, and what that leaves to fetch.
// Only for releases that publish chunk indices; with release keys, only for indices the signed
// statement vouches for (through the catalogue's digest).
#include <algorithm>
#include <ctime>
#include <optional>
#include <unordered_map>

#include "files/fileutil.h"
#include "manifest/manifest.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "update/release_statement.h"
#include "update/range_fetch.h"
#include "update/update_run.h"

namespace update {

namespace {

// A published document of at most `cap` bytes (exactly `digest`'s length and SHA-256 when it is
// given), into memory.
std::optional<std::string> fetchPublished(const std::string& server, const std::string& name, std::int64_t cap,
                                          const FileDigest* digest) {
  DocumentRequest request;
  request.base = server;
  request.name = name;
  request.maxBytes = cap;
  if (digest) request.expected = ExpectedFile{digest->len, "", digest->sha256};
  return fetchDocument(request);
}

// The plan narrowed by the file's block index: only the records of the chunks the plan fetches
// travel, by range. They can't be checked against the catalogue's SHA-256 the way a whole index
// is, and need not be: a record that lies makes a block look held that is not, the built file
// fails its MD5, and the file comes whole. The plan stays as it is when anything does not fit.
void narrowWithBlockIndex(const std::string& server, const CatalogueEntry& entry, const ChunkIndex& wanted,
                          DeltaPlan& plan) {
  if (entry.indexLength != blockIndexLength(wanted)) {
    debugLine("block index of %s unused: its length does not fit its chunk index\n", entry.path.c_str());
    return;
  }
  const std::string header = blockIndexHeader(wanted.fileLength, blockCount(wanted));
  const std::string address =
      downloadAddress(server, chunkIndexName(entry), static_cast<std::int64_t>(std::time(nullptr)));
  bool headerChecked = false;
  const auto fetch = [&](const std::vector<ByteRange>& records, std::string& bytes) {
    std::vector<ByteRange> ranges;
    // The header travels with the first records, so that an index of another form is told apart.
    if (!headerChecked) ranges.push_back(ByteRange{0, static_cast<std::int64_t>(header.size())});
    for (const ByteRange& range : records) appendRange(ranges, range);
    std::string arrived;
    for (std::size_t first = 0; first < ranges.size(); first += kRangesPerRequest) {
      const std::vector<ByteRange> batch(
          ranges.begin() + static_cast<std::ptrdiff_t>(first),
          ranges.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.size(), first + kRangesPerRequest)));
      const RangeAnswer answer = fetchRanges(address, batch, entry.indexLength, nullptr,
                                             [&arrived](std::size_t, const char* data, std::size_t size) {
                                               arrived.append(data, size);
                                               return true;
                                             });
      if (answer != RangeAnswer::delivered) {
        debugLine("block index of %s unused: its ranges did not arrive\n", entry.path.c_str());
        return false;
      }
    }
    if (!headerChecked) {
      if (arrived.compare(0, header.size(), header) != 0) {
        debugLine("block index of %s unused: it is not the index of this file\n", entry.path.c_str());
        return false;
      }
      arrived.erase(0, header.size());
      headerChecked = true;
    }
    bytes = std::move(arrived);
    return true;
  };
  plan = narrowByBlocks(plan, wanted, fetch);
}

}  // namespace

UpdateRun::PlannedTravel UpdateRun::planChangedFiles(const std::string& server, const manifest::diff_map& diff,
                                                     std::int64_t listedBytes) {
  m_plans.clear();
  const PlannedTravel unplanned{listedBytes, false};
  if (listedBytes <= 0) return unplanned;
  std::optional<std::string> text;
  if (releasesVerified()) {
    // Signed: the statement names the catalogue, or the release has none.
    if (!m_release || m_release->chunks.len < 0) return unplanned;
    text = fetchPublished(server, kChunkCatalogueName, m_release->chunks.len, &m_release->chunks);
    if (!text) {
      debugLine("chunk indices unused: the catalogue does not match the release statement\n");
      return unplanned;
    }
  } else {
    text = fetchPublished(server, kChunkCatalogueName, kChunkCatalogueCap, nullptr);
    if (!text) return unplanned;  // a release without indices
  }
  std::vector<CatalogueEntry> entries;
  if (!parseChunkCatalogue(*text, entries)) {
    debugLine("chunk indices unused: the catalogue can't be read\n");
    return unplanned;
  }
  const std::unordered_map<std::string, IndexedFile> byPath = indicesByPath(entries);

  std::int64_t travelling = 0;
  for (const auto& [key, changed] : diff) {
    const manifest::ManifestAsset& asset = changed.asset;
    travelling += asset.len;
    const auto found = byPath.find(asset.path);
    // The index must describe the very file the list gives, and an installed copy must be there.
    if (found == byPath.end() || found->second.chunks->fileLength != asset.len ||
        found->second.chunks->fileMd5 != asset.md5) {
      continue;
    }
    const std::string local = localPathOf(DownloadItem{asset.path, DownloadItem::pending, std::nullopt});
    if (manifest::localFileSize(local) <= 0) continue;

    const CatalogueEntry& entry = *found->second.chunks;
    // Unsigned, the catalogue's length is the only bound on what arrives (and is kept in memory):
    // it may claim no more than an index of this file can hold.
    if (entry.indexLength > longestChunkIndex(asset.len)) {
      debugLine("chunk index of %s unused: the catalogue gives it more bytes than the file allows\n",
                asset.path.c_str());
      continue;
    }
    const FileDigest indexDigest{entry.indexLength, entry.indexSha256};
    ChunkIndex wanted, old;
    const std::optional<std::string> bytes =
        fetchPublished(server, chunkIndexName(entry), entry.indexLength, &indexDigest);
    if (!bytes || !parseChunkIndex(*bytes, wanted) || wanted.fileLength != asset.len) {
      debugLine("chunk index of %s unused: it does not match the catalogue\n", asset.path.c_str());
      continue;
    }
    // The comparison cut the installed copy already when its length changed; else it is cut now.
    if (changed.installedChunks) {
      old = *changed.installedChunks;
    } else if (!chunkFile(local, old)) {
      continue;
    }
    auto plan = std::make_shared<DeltaPlan>(planDelta(wanted, old, local));
    const CatalogueEntry* blocks = found->second.blocks;
    if (blocks && blocks->fileLength == asset.len && blocks->fileMd5 == asset.md5 && plan->bytesToFetch() > 0) {
      narrowWithBlockIndex(server, *blocks, wanted, *plan);
    }
    const std::int64_t fetch = plan->bytesToFetch();
    // Nothing gained: the whole file comes as any other.
    if (fetch >= asset.len) continue;
    debugLine("%s: %lld of %lld bytes to fetch, the rest from the installed copy\n", asset.path.c_str(),
              static_cast<long long>(fetch), static_cast<long long>(asset.len));
    travelling -= asset.len - fetch;
    m_plans.emplace(asset.path, std::move(plan));
  }
  return PlannedTravel{travelling, true};
}

}  // namespace update
