// Parts of a file from its server: one GET with a Range of several byte ranges, answered with
// the parts one after the other (a multipart/byteranges body, or a single part).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/download.h"

namespace update {

struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;  // above 0
};

// Appends `range` to ascending `ranges`, joining it to the last one when they touch (fetchRanges
// takes no touching ranges).
inline void appendRange(std::vector<ByteRange>& ranges, const ByteRange& range) {
  if (!ranges.empty() && ranges.back().offset + ranges.back().length == range.offset) {
    ranges.back().length += range.length;
  } else {
    ranges.push_back(range);
  }
}

// A request asks for at most this many ranges: a long Range header is refused by some servers,
// and a failed request costs only its own ranges.
inline constexpr std::size_t kRangesPerRequest = 64;

enum class RangeAnswer {
  delivered,    // every range, in order, each exactly as asked
  notHonoured,  // the server sent something else (the whole file, other ranges): ask otherwise
  failed,       // the transfer failed, or the sink stopped it
};

// Receives the bytes of ranges[index] in order, piece by piece; false stops the transfer.
using RangeSink = std::function<bool(std::size_t index, const char* data, std::size_t size)>;

// GETs `address` (the address downloadFile would use) asking for `ranges` (ascending, disjoint,
// not touching) of a file of `fileLength` bytes, on `session`'s connections. `sink` sees each
// range's bytes exactly once, in order; a range is never reported before the ones before it.
// `received` (may be null) is told the range bytes received so far in this call.
RangeAnswer fetchRanges(const std::string& address, const std::vector<ByteRange>& ranges, std::int64_t fileLength,
                        TransferSession* session, const RangeSink& sink,
                        const std::function<void(std::uint64_t)>& received = nullptr);

// The value of a Range header asking for `ranges` ("bytes=0-9,20-29").
std::string rangeHeaderOf(const std::vector<ByteRange>& ranges);

}  // namespace update
