#include "update/range_fetch.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "update/transfer_settings.h"
#include "update/text_fields.h"

namespace update {

namespace {

// What a part's head, or junk between parts, may take before the answer counts as not ours.
constexpr std::size_t kPartHeadCap = 16 * 1024;

// "bytes a-b/len" (the header's value): the range it gives.
bool readContentRange(const std::string& value, ByteRange& range) {
  if (!startsWithIgnoringCase(value, 0, "bytes ")) return false;
  const char* text = value.c_str() + 6;
  char* end = nullptr;
  const long long first = std::strtoll(text, &end, 10);
  if (end == text || *end != '-') return false;
  text = end + 1;
  const long long last = std::strtoll(text, &end, 10);
  if (end == text || *end != '/' || last < first || first < 0) return false;
  range.offset = first;
  range.length = last - first + 1;
  return true;
}

// The boundary of a multipart/byteranges Content-Type; empty when it is not one.
std::string boundaryOf(const std::string& contentType) {
  if (!startsWithIgnoringCase(contentType, 0, "multipart/byteranges")) return {};
  std::size_t at = 0;
  while ((at = contentType.find(';', at)) != std::string::npos) {
    std::string parameter = trimmed(contentType.substr(++at));
    if (!startsWithIgnoringCase(parameter, 0, "boundary=")) continue;
    std::string value = parameter.substr(9);
    const std::size_t end = value.find(';');
    if (end != std::string::npos) value = trimmed(value.substr(0, end));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value.size() <= 70 ? value : std::string();
  }
  return {};
}

struct Transfer {
  const std::vector<ByteRange>* ranges = nullptr;
  const RangeSink* sink = nullptr;
  const std::function<void(std::uint64_t)>* received = nullptr;

  // The head of the answer that carries the body (a redirect's head is replaced).
  long status = 0;
  std::string contentType;
  ByteRange single;
  bool hasSingle = false;

  bool begun = false;
  bool notOurs = false;     // the answer is not the ranges asked for
  bool endedEarly = false;  // reading stopped at the closing delimiter, the rest unread
  std::string boundary;     // multipart only

  enum class State { seekDelimiter, partHead, partBody, done } state = State::seekDelimiter;
  std::string held;            // bytes of a delimiter or a part's head not yet understood
  std::size_t next = 0;        // the range whose bytes come next
  std::int64_t remaining = 0;  // of the current part's body
  std::uint64_t delivered = 0;

  bool begin() {
    begun = true;
    if (status != 206) return !(notOurs = true);
    boundary = boundaryOf(contentType);
    if (!boundary.empty()) {
      state = State::seekDelimiter;
      return true;
    }
    // One part, without a multipart body: only right when exactly that one range was asked for.
    const ByteRange& first = ranges->front();
    if (ranges->size() != 1 || !hasSingle || single.offset != first.offset || single.length != first.length) {
      return !(notOurs = true);
    }
    state = State::partBody;
    remaining = first.length;
    return true;
  }

  bool deliver(const char* data, std::size_t size) {
    if (!(*sink)(next, data, size)) return false;
    delivered += size;
    if (received && *received) (*received)(delivered);
    remaining -= static_cast<std::int64_t>(size);
    if (remaining == 0) {
      ++next;
      state = boundary.empty() ? State::done : State::seekDelimiter;
    }
    return true;
  }

  // Consumes what `held` holds as far as it can; false when the answer is not ours.
  bool parseHeld() {
    for (;;) {
      if (state == State::seekDelimiter) {
        const std::string delimiter = "--" + boundary;
        const std::size_t at = held.find(delimiter);
        if (at == std::string::npos) return held.size() <= kPartHeadCap || !(notOurs = true);
        // The delimiter is followed by "--" at the end, else by the next part's head.
        if (held.size() < at + delimiter.size() + 2) return true;
        if (held.compare(at + delimiter.size(), 2, "--") == 0) {
          state = State::done;
          held.clear();
          return next == ranges->size() || !(notOurs = true);
        }
        held.erase(0, at + delimiter.size());
        state = State::partHead;
      }
      if (state == State::partHead) {
        const std::size_t end = held.find("\r\n\r\n");
        if (end == std::string::npos) return held.size() <= kPartHeadCap || !(notOurs = true);
        ByteRange part;
        bool hasRange = false;
        for (std::size_t line = 0; line < end;) {
          std::size_t lineEnd = held.find("\r\n", line);
          if (lineEnd == std::string::npos || lineEnd > end) lineEnd = end;
          if (startsWithIgnoringCase(held, line, "content-range:")) {
            hasRange = readContentRange(trimmed(held.substr(line + 14, lineEnd - line - 14)), part);
          }
          line = lineEnd + 2;
        }
        // Each part must be the next range asked for, exactly: a server that merged or reordered
        // them is asked otherwise.
        if (!hasRange || next >= ranges->size() || part.offset != (*ranges)[next].offset ||
            part.length != (*ranges)[next].length) {
          return !(notOurs = true);
        }
        held.erase(0, end + 4);
        state = State::partBody;
        remaining = part.length;
      }
      if (state == State::partBody) {
        if (held.empty()) return true;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(held.size())));
        if (!deliver(held.data(), take)) return false;
        held.erase(0, take);
        continue;
      }
      // After the closing delimiter (or the single part) nothing more is of use.
      held.clear();
      return true;
    }
  }

  bool take(const char* data, std::size_t size) {
    if (state == State::partBody && held.empty()) {
      // The usual case: body bytes straight through, without copying.
      const std::size_t direct =
          static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(size)));
      if (!deliver(data, direct)) return false;
      data += direct;
      size -= direct;
      if (size == 0) return true;
    }
    // Bytes after the single part are not ours; after the closing delimiter nothing more is read,
    // so a server that goes on can't hold the run until the transfer's deadline.
    if (state == State::done) return boundary.empty() ? !(notOurs = true) : !(endedEarly = true);
    held.append(data, size);
    return parseHeld();
  }
};

std::size_t onHead(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::string line(data, size * count);
  if (startsWithIgnoringCase(line, 0, "HTTP/")) {
    transfer->status = 0;
    transfer->contentType.clear();
    transfer->hasSingle = false;
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) transfer->status = std::strtol(line.c_str() + space + 1, nullptr, 10);
  } else if (startsWithIgnoringCase(line, 0, "content-type:")) {
    transfer->contentType = trimmed(line.substr(13));
  } else if (startsWithIgnoringCase(line, 0, "content-range:")) {
    transfer->hasSingle = readContentRange(trimmed(line.substr(14)), transfer->single);
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  if (!transfer->begun && !transfer->begin()) return 0;
  return transfer->take(data, size * count) ? size * count : 0;
}

// Called about once a second also while nothing arrives: a server that holds the connection open
// after the closing delimiter is left there.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(userdata);
  if (transfer->state != Transfer::State::done || transfer->boundary.empty()) return 0;
  transfer->endedEarly = true;
  return 1;
}

}  // namespace

std::string rangeHeaderOf(const std::vector<ByteRange>& ranges) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) header += ',';
    header += std::to_string(ranges[i].offset) + "-" + std::to_string(ranges[i].offset + ranges[i].length - 1);
  }
  return header;
}

RangeAnswer fetchRanges(const std::string& address, const std::vector<ByteRange>& ranges, std::int64_t fileLength,
                        TransferSession* session, const RangeSink& sink,
                        const std::function<void(std::uint64_t)>& received) {
  if (ranges.empty()) return RangeAnswer::delivered;
  std::int64_t bytes = 0;
  for (const ByteRange& range : ranges) {
    if (range.length <= 0 || range.offset < 0 || range.offset + range.length > fileLength) return RangeAnswer::failed;
    bytes += range.length;
  }
  TransferHandle handle(session);
  CURL* curl = static_cast<CURL*>(handle.get());
  if (!curl) return RangeAnswer::failed;

  Transfer transfer;
  transfer.ranges = &ranges;
  transfer.sink = &sink;
  transfer.received = &received;
  const std::string range = rangeHeaderOf(ranges).substr(6);
  // The parts' heads and delimiters travel too: a little per range on top of the bytes.
  const std::int64_t expected = bytes + static_cast<std::int64_t>(ranges.size()) * 256;
  const bool ok = configureTransfer(curl, address, expected) &&
                  curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str()) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHead) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  const CURLcode result = ok ? curl_easy_perform(curl) : CURLE_FAILED_INIT;
  handle.settle(result);
  if (transfer.notOurs || (result == CURLE_OK && !transfer.begun && transfer.status != 206))
    return RangeAnswer::notHonoured;
  const bool complete =
      transfer.next == ranges.size() && (transfer.boundary.empty() || transfer.state == Transfer::State::done);
  if (result != CURLE_OK && !(transfer.endedEarly && complete)) return RangeAnswer::failed;
  return complete ? RangeAnswer::delivered : RangeAnswer::failed;
}

}  // namespace update
