// A changed large file built from the parts of its installed copy that it still holds, plus the
// byte ranges of the new file that only the server has.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "update/chunk_index.h"
#include "update/download.h"
#include "update/range_fetch.h"

namespace update {

// One stretch of the new file, in its order: bytes of the installed copy (at `from` there), or
// bytes of the new file the server must send (at `from` in the new file).
struct DeltaSegment {
  bool local = false;
  std::int64_t from = 0;
  std::int64_t length = 0;
};

struct DeltaPlan {
  std::string oldPath;  // the installed copy
  std::int64_t newLength = 0;
  std::vector<DeltaSegment> segments;  // cover the new file without gap; neighbours of a kind merged

  std::int64_t bytesToFetch() const;
  // The server's part: one range per remote segment, in order.
  std::vector<ByteRange> remoteRanges() const;
};

// The plan for making the file `wanted` describes out of the one `old` describes: every chunk of
// the new file found in the old one is taken from there, the rest is fetched.
DeltaPlan planDelta(const ChunkIndex& wanted, const ChunkIndex& old, const std::string& oldPath);

// The hashes of the blocks (update/chunk_index.h) of some of a file's chunks, by chunk number.
using BlockRecords = std::unordered_map<std::size_t, std::vector<ChunkHash>>;
// Brings the given byte ranges of the block index (ascending), their bytes one after another;
// false when they don't arrive.
using BlockRecordFetch = std::function<bool(const std::vector<ByteRange>& ranges, std::string& bytes)>;

// `plan` (planDelta's for `wanted`) with its remote segments narrowed to the blocks the installed
// copy does not hold. A segment's blocks are looked for where its neighbours say the copy may hold
// them: continuing the piece before it (an overwrite, the end of a moved piece), leading into the
// piece after it (an insertion, the start of a moved piece), or at the same offset. Records are
// fetched for every chunk of a short segment; of a long one first its ends and a sample between,
// and the rest only where the sample found blocks held. The plan comes back as it was when the
// records don't arrive or don't add up, or the copy can't be read.
DeltaPlan narrowByBlocks(const DeltaPlan& plan, const ChunkIndex& wanted, const BlockRecordFetch& fetch);

// Writes the planned file into localPath's partial file, from the installed copy and from
// `address` (ranges fetched with as few requests as the server allows), then checks it against
// `expected` (length and MD5) and puts it in place as a whole download does. False, with the
// installed file untouched, when anything differs: the caller then fetches the file whole.
// `progress` gets the fetched bytes so far and bytesToFetch().
bool buildFromPlan(const DeltaPlan& plan, const std::string& address, const std::string& localPath,
                   const ExpectedFile& expected, TransferSession* session,
                   const std::function<void(std::uint64_t received, std::uint64_t total)>& progress = nullptr);

}  // namespace update
