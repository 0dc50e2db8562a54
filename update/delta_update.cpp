#include "update/delta_update.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/process.h"
#include "files/digest_thread.h"
#include "files/digest.h"

namespace update {

using files::DigestThread;

namespace {

constexpr std::size_t kWriteBlock = std::size_t{1} << 20;
// From this length on the new file's MD5 is computed on a thread of its own.
constexpr std::int64_t kHashedAside = std::int64_t{16} << 20;

struct HashOf {
  std::size_t operator()(ChunkHash hash) const { return static_cast<std::size_t>(hash ^ (hash >> 32)); }
};

void removeQuietly(const std::string& path) {
  platform::setNormalAttributes(path);
  platform::removeFile(path);
}

// The new file as it is written: in order, with its digest growing as it goes.
class Builder {
 public:
  Builder(const DeltaPlan& plan, platform::InputFile& old, platform::OutputFile& out)
      : m_plan(plan), m_old(old), m_out(out) {
    if (files::md5Library()) m_md5.emplace();
    m_pending.reserve(kWriteBlock * 2);
    // A large file is hashed beside the copying and writing, as a large download is.
    if (m_md5 && plan.newLength >= kHashedAside) {
      try {
        m_digestThread = std::make_unique<DigestThread>(
            [this](const std::string& block) { m_md5->update(block.data(), block.size()); });
      } catch (const std::system_error&) {
        m_digestThread.reset();  // no thread to give: hashed inline
      }
    }
  }

  // Writes the local segments before segment `upTo` that are not written yet.
  bool copyLocalUpTo(std::size_t upTo) {
    for (; m_next < upTo; ++m_next) {
      const DeltaSegment& segment = m_plan.segments[m_next];
      if (!segment.local) return false;  // a remote segment whose bytes never came
      if (!copyLocal(segment)) return false;
    }
    return true;
  }

  // Bytes of remote segment `segment`, which starts or continues.
  bool append(std::size_t segment, const char* data, std::size_t size) {
    if (!copyLocalUpTo(segment)) return false;
    if (m_next != segment) return false;
    if (!write(data, size)) return false;
    m_inSegment += static_cast<std::int64_t>(size);
    if (m_inSegment == m_plan.segments[segment].length) {
      m_inSegment = 0;
      ++m_next;
    }
    return true;
  }

  bool finish() { return copyLocalUpTo(m_plan.segments.size()) && flush(); }
  std::int64_t written() const { return m_written; }
  std::string digest() {
    if (m_digestThread) m_digestThread->finish();
    return m_md5 ? m_md5->finish() : std::string();
  }

 private:
  bool copyLocal(const DeltaSegment& segment) {
    std::int64_t at = segment.from;
    std::int64_t left = segment.length;
    while (left > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(kWriteBlock)));
      const std::size_t start = m_pending.size();
      m_pending.resize(start + want);
      const std::ptrdiff_t n = m_old.readAt(at, &m_pending[start], want);
      // The installed copy changed under us (or can't be read): the plan no longer holds.
      if (n <= 0) return false;
      m_pending.resize(start + static_cast<std::size_t>(n));
      m_written += n;
      at += n;
      left -= n;
      if (m_pending.size() >= kWriteBlock && !flush()) return false;
    }
    return true;
  }

  bool write(const char* data, std::size_t size) {
    m_pending.append(data, size);
    m_written += static_cast<std::int64_t>(size);
    return m_pending.size() < kWriteBlock || flush();
  }

  bool flush() {
    if (m_pending.empty()) return true;
    auto block = std::make_shared<std::string>(std::move(m_pending));
    m_pending = std::string();
    m_pending.reserve(kWriteBlock * 2);
    if (m_digestThread) {
      m_digestThread->add(block);
    } else if (m_md5) {
      m_md5->update(block->data(), block->size());
    }
    return m_out.write(block->data(), block->size());
  }

  const DeltaPlan& m_plan;
  platform::InputFile& m_old;
  platform::OutputFile& m_out;
  std::optional<files::Md5> m_md5;
  std::unique_ptr<DigestThread> m_digestThread;  // after m_md5: it goes first
  std::string m_pending;
  std::size_t m_next = 0;        // the first segment not wholly written
  std::int64_t m_inSegment = 0;  // bytes of segment m_next written so far (remote segments)
  std::int64_t m_written = 0;
};

// Appends a stretch to a plan, merging it into the last one when both are of a kind and follow on.
void appendSegment(DeltaPlan& plan, const DeltaSegment& segment) {
  if (!plan.segments.empty()) {
    DeltaSegment& last = plan.segments.back();
    if (last.local == segment.local && last.from + last.length == segment.from) {
      last.length += segment.length;
      return;
    }
  }
  plan.segments.push_back(segment);
}

}  // namespace

std::int64_t DeltaPlan::bytesToFetch() const {
  std::int64_t bytes = 0;
  for (const DeltaSegment& segment : segments) bytes += segment.local ? 0 : segment.length;
  return bytes;
}

std::vector<ByteRange> DeltaPlan::remoteRanges() const {
  std::vector<ByteRange> ranges;
  for (const DeltaSegment& segment : segments) {
    if (!segment.local) ranges.push_back(ByteRange{segment.from, segment.length});
  }
  return ranges;
}

DeltaPlan planDelta(const ChunkIndex& wanted, const ChunkIndex& old, const std::string& oldPath) {
  std::unordered_map<ChunkHash, const Chunk*, HashOf> held;
  held.reserve(old.chunks.size());
  for (const Chunk& chunk : old.chunks) held.emplace(chunk.hash, &chunk);

  DeltaPlan plan;
  plan.oldPath = oldPath;
  plan.newLength = wanted.fileLength;
  for (const Chunk& chunk : wanted.chunks) {
    const auto found = held.find(chunk.hash);
    const bool local = found != held.end() && found->second->length == chunk.length;
    const std::int64_t from = local ? found->second->offset : chunk.offset;
    // Neighbours merge: remote ones into one range, local ones when they lie in a row in the old
    // file too (one read instead of many).
    appendSegment(plan, DeltaSegment{local, from, chunk.length});
  }
  return plan;
}

namespace {

// Reads the installed copy a window at a time: a remote segment's blocks are looked for at
// rising offsets from each of a few places.
class CopyWindow {
 public:
  // The `length` bytes at `at`, or null past the end or when they can't be read.
  const unsigned char* bytesAt(platform::InputFile& file, std::int64_t at, std::uint32_t length) {
    if (at < m_start || at + length > m_start + static_cast<std::int64_t>(m_size)) {
      m_bytes.resize(kWindow);
      const std::ptrdiff_t n = file.readAt(at, m_bytes.data(), kWindow);
      m_start = at;
      m_size = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (length > m_size) return nullptr;
    }
    return m_bytes.data() + (at - m_start);
  }

 private:
  static constexpr std::size_t kWindow = std::size_t{256} << 10;
  std::vector<unsigned char> m_bytes;
  std::int64_t m_start = 0;
  std::size_t m_size = 0;
};

// A remote segment of up to this many chunks has every chunk's blocks looked for at once. Of a
// longer one, first the chunks at its two ends and a sample between: deep inside a long stretch
// of new bytes (a rewritten tail, a new section) the installed copy holds nothing, and records of
// every chunk would add 0.15 % to its bytes. Where the sample finds blocks held (edits scattered
// along the stretch), the rest of the stretch follows.
constexpr std::size_t kWholeStretchChunks = 16;
constexpr std::size_t kStretchEndChunks = 4;
constexpr std::size_t kStretchSampleEvery = 8;

// The chunks of each remote segment, as numbers of `wanted`'s chunks: [first, end).
struct ChunkSpan {
  std::size_t first = 0;
  std::size_t end = 0;
  bool isLong() const { return end - first > kWholeStretchChunks; }
  bool atAnEnd(std::size_t chunk) const {
    return chunk < first + kStretchEndChunks || chunk + kStretchEndChunks >= end;
  }
};

std::vector<ChunkSpan> remoteSpans(const DeltaPlan& plan, const ChunkIndex& wanted) {
  std::vector<ChunkSpan> spans;
  std::size_t chunk = 0;
  std::int64_t at = 0;
  for (const DeltaSegment& segment : plan.segments) {
    const std::int64_t end = at + segment.length;
    const std::size_t first = chunk;
    while (chunk < wanted.chunks.size() && wanted.chunks[chunk].offset < end) ++chunk;
    if (!segment.local) spans.push_back(ChunkSpan{first, chunk});
    at = end;
  }
  return spans;
}

// The byte ranges of the block index that hold the records of `chunks` (ascending).
std::vector<ByteRange> recordRanges(const std::vector<std::size_t>& chunks, const ChunkIndex& wanted) {
  const std::int64_t header = static_cast<std::int64_t>(blockIndexHeader(wanted.fileLength, blockCount(wanted)).size());
  std::vector<ByteRange> ranges;
  std::size_t next = 0;
  std::int64_t block = 0;  // the first block of chunk `c`
  for (std::size_t c = 0; c < wanted.chunks.size() && next < chunks.size(); ++c) {
    const std::int64_t blocks = blocksIn(wanted.chunks[c]);
    if (chunks[next] == c) {
      appendRange(ranges, ByteRange{header + block * kBlockRecordBytes, blocks * kBlockRecordBytes});
      ++next;
    }
    block += blocks;
  }
  return ranges;
}

// Fetches the records of `chunks` into `records`; false when they don't arrive whole.
bool fetchRecords(const std::vector<std::size_t>& chunks, const ChunkIndex& wanted, const BlockRecordFetch& fetch,
                  BlockRecords& records) {
  if (chunks.empty()) return true;
  std::string bytes;
  std::vector<ChunkHash> hashes;
  if (!fetch(recordRanges(chunks, wanted), bytes) || !readBlockRecords(bytes, hashes)) return false;
  std::size_t at = 0;
  for (const std::size_t chunk : chunks) {
    const std::size_t count = static_cast<std::size_t>(blocksIn(wanted.chunks[chunk]));
    if (hashes.size() - at < count) return false;
    records[chunk].assign(hashes.begin() + static_cast<std::ptrdiff_t>(at),
                          hashes.begin() + static_cast<std::ptrdiff_t>(at + count));
    at += count;
  }
  return at == hashes.size();
}

// `plan` narrowed by the records at hand; chunks without records stay whole. `held` (may be null)
// gets the chunks in which a block was found.
std::optional<DeltaPlan> narrowPlan(const DeltaPlan& plan, const ChunkIndex& wanted,
                                    const std::vector<ChunkSpan>& spans, const BlockRecords& records,
                                    std::vector<std::size_t>* held) {
  platform::InputFile old(plan.oldPath);
  if (!old.isOpen()) return std::nullopt;
  const std::int64_t oldLength = old.size();
  DeltaPlan narrowed;
  narrowed.oldPath = plan.oldPath;
  narrowed.newLength = plan.newLength;
  std::size_t remote = 0;
  std::int64_t at = 0;
  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const DeltaSegment& segment = plan.segments[i];
    const std::int64_t end = at + segment.length;
    if (segment.local) {
      appendSegment(narrowed, segment);
      at = end;
      continue;
    }
    // How far the copy's bytes lie from the new file's, for each place worth a look; the last
    // place that held a block is tried first.
    std::vector<std::int64_t> shifts;
    const auto consider = [&shifts](std::int64_t shift) {
      if (std::find(shifts.begin(), shifts.end(), shift) == shifts.end()) shifts.push_back(shift);
    };
    if (i > 0 && plan.segments[i - 1].local) {
      const DeltaSegment& before = plan.segments[i - 1];
      consider(before.from + before.length - at);
    }
    if (i + 1 < plan.segments.size() && plan.segments[i + 1].local) consider(plan.segments[i + 1].from - end);
    consider(0);
    std::vector<CopyWindow> windows(shifts.size());
    std::size_t lastFound = 0;
    if (remote == spans.size()) return std::nullopt;
    const ChunkSpan& span = spans[remote++];
    for (std::size_t chunk = span.first; chunk < span.end; ++chunk) {
      const Chunk& c = wanted.chunks[chunk];
      const auto found = records.find(chunk);
      if (found == records.end()) {
        appendSegment(narrowed, DeltaSegment{false, c.offset, c.length});
        continue;
      }
      const std::vector<ChunkHash>& hashes = found->second;
      std::size_t block = 0;
      bool any = false;
      forEachBlock(c, [&](std::int64_t blockAt, std::uint32_t length) {
        const ChunkHash wantedHash = block < hashes.size() ? hashes[block] : 0;
        ++block;
        for (std::size_t k = 0; k < shifts.size(); ++k) {
          const std::size_t place = (lastFound + k) % shifts.size();
          const std::int64_t from = blockAt + shifts[place];
          if (from < 0 || from + length > oldLength) continue;
          const unsigned char* bytes = windows[place].bytesAt(old, from, length);
          if (bytes && blockHash(bytes, length) == wantedHash) {
            appendSegment(narrowed, DeltaSegment{true, from, length});
            lastFound = place;
            any = true;
            return;
          }
        }
        appendSegment(narrowed, DeltaSegment{false, blockAt, length});
      });
      if (block != hashes.size()) return std::nullopt;
      if (any && held) held->push_back(chunk);
    }
    at = end;
  }
  if (at != plan.newLength) return std::nullopt;
  return narrowed;
}

}  // namespace

DeltaPlan narrowByBlocks(const DeltaPlan& plan, const ChunkIndex& wanted, const BlockRecordFetch& fetch) {
  const std::vector<ChunkSpan> spans = remoteSpans(plan, wanted);
  std::vector<std::size_t> first, sampled;
  for (const ChunkSpan& span : spans) {
    for (std::size_t chunk = span.first; chunk < span.end; ++chunk) {
      if (!span.isLong() || span.atAnEnd(chunk)) {
        first.push_back(chunk);
      } else if ((chunk - span.first) % kStretchSampleEvery == 0) {
        first.push_back(chunk);
        sampled.push_back(chunk);
      }
    }
  }
  BlockRecords records;
  if (!fetchRecords(first, wanted, fetch, records)) return plan;
  std::vector<std::size_t> held;
  std::optional<DeltaPlan> narrowed = narrowPlan(plan, wanted, spans, records, &held);
  if (!narrowed) return plan;

  // The rest of each long stretch whose sample held blocks.
  std::vector<std::size_t> rest;
  for (const ChunkSpan& span : spans) {
    if (!span.isLong()) continue;
    const bool sampleHeld = std::any_of(held.begin(), held.end(), [&](std::size_t chunk) {
      return chunk >= span.first && chunk < span.end && std::binary_search(sampled.begin(), sampled.end(), chunk);
    });
    for (std::size_t chunk = span.first; sampleHeld && chunk < span.end; ++chunk) {
      if (records.count(chunk) == 0) rest.push_back(chunk);
    }
  }
  if (rest.empty() || !fetchRecords(rest, wanted, fetch, records)) return *narrowed;
  std::optional<DeltaPlan> wider = narrowPlan(plan, wanted, spans, records, nullptr);
  return wider ? *wider : *narrowed;
}

bool buildFromPlan(const DeltaPlan& plan, const std::string& address, const std::string& localPath,
                   const ExpectedFile& expected, TransferSession* session,
                   const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  if (plan.newLength != expected.len || expected.md5.empty()) return false;
  const std::string partial = partialPathOf(localPath);
  // Whatever lies under the partial names (an interrupted download, a link) goes first, and the
  // partial file is made new, as a download makes it.
  removeQuietly(partial);
  removeQuietly(resumeInfoPathOf(localPath));
  bool ok = false;
  std::int64_t written = -1;
  std::string digest;
  {
    platform::InputFile old(plan.oldPath);
    platform::OutputFile out(partial, platform::OutputFile::Create::newOnly);
    if (old.isOpen() && out.isOpen()) {
      Builder builder(plan, old, out);
      const std::vector<ByteRange> ranges = plan.remoteRanges();
      // Segment number of each range, so that the builder knows where its bytes belong.
      std::vector<std::size_t> segmentOf;
      for (std::size_t i = 0; i < plan.segments.size(); ++i) {
        if (!plan.segments[i].local) segmentOf.push_back(i);
      }
      const std::uint64_t total = static_cast<std::uint64_t>(plan.bytesToFetch());
      std::uint64_t before = 0;
      ok = true;
      // Several ranges a request; a server that won't answer several at once is asked one by one.
      std::size_t perRequest = kRangesPerRequest;
      for (std::size_t first = 0; ok && first < ranges.size();) {
        const std::size_t count = std::min(perRequest, ranges.size() - first);
        const std::vector<ByteRange> batch(ranges.begin() + static_cast<std::ptrdiff_t>(first),
                                           ranges.begin() + static_cast<std::ptrdiff_t>(first + count));
        std::uint64_t batchBytes = 0;
        bool wroteAny = false;
        const RangeAnswer answer = fetchRanges(
            address, batch, plan.newLength, session,
            [&](std::size_t index, const char* data, std::size_t size) {
              wroteAny = true;
              return builder.append(segmentOf[first + index], data, size);
            },
            [&](std::uint64_t received) {
              batchBytes = received;
              if (progress) progress(before + received, total);
            });
        if (answer == RangeAnswer::notHonoured && !wroteAny && perRequest > 1) {
          perRequest = 1;
          continue;
        }
        ok = answer == RangeAnswer::delivered;
        before += batchBytes;
        first += count;
      }
      ok = ok && builder.finish() && out.close();
      written = builder.written();
      digest = builder.digest();
    }
  }
  ok = ok && written == expected.len && files::sameDigest(digest, expected.md5);
  if (ok) {
    platform::setNormalAttributes(localPath);
    ok = platform::replaceFile(partial, localPath);
    if (ok) platform::markExecutableIfProgram(localPath);
  }
  if (!ok) removeQuietly(partial);
  return ok;
}

}  // namespace update
