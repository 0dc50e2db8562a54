// The progress callback in use is the double-based one: its counts are what the window shows, and
// newer libcurl headers mark it deprecated.
#define CURL_DISABLE_DEPRECATION
#include "update/download.h"
#include "files/digest_thread.h"
#include "files/digest.h"
#include "update/limits.h"
#include "update/transfer_settings.h"

#include <curl/curl.h>
#include <array>
#include <cstring>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <type_traits>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "update/text_fields.h"

namespace update {

using files::DigestThread;
using files::sameDigest;

namespace {

constexpr std::size_t kWriteBlock = std::size_t{1} << 20;
// Files from this size on are hashed on a thread of their own while they arrive.
constexpr std::int64_t kBackgroundDigestSize = std::int64_t{16} << 20;

void removeQuietly(const std::string& path) {
  platform::setNormalAttributes(path);
  platform::removeFile(path);
}

// What a kept partial body was fetched as: the listed length (-1 unknown) and digest, and the
// server's validator of that body (an ETag, or a Last-Modified date).
struct ResumeInfo {
  std::int64_t len = -1;
  std::string md5;
  std::string validator;
  std::string sha256;  // a fourth line, only for a body fetched with one

  std::string text() const {
    std::string text = std::to_string(len) + "\n" + md5 + "\n" + validator + "\n";
    if (!sha256.empty()) text += sha256 + "\n";
    return text;
  }

  // Whether a body fetched as this one was may be continued toward `wanted`.
  bool describes(const ResumeInfo& wanted) const {
    return len == wanted.len && sameDigest(md5, wanted.md5) && sameDigest(sha256, wanted.sha256);
  }

  static std::optional<ResumeInfo> read(const std::string& path) {
    platform::InputFile file(path);
    if (!file.isOpen() || file.size() < 0 || file.size() > 4096) return std::nullopt;
    std::string text(static_cast<size_t>(file.size()), '\0');
    if (!text.empty() && file.read(text.data(), text.size()) != static_cast<std::ptrdiff_t>(text.size()))
      return std::nullopt;
    ResumeInfo info;
    size_t first = text.find('\n');
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    size_t third = second == std::string::npos ? second : text.find('\n', second + 1);
    if (third == std::string::npos) return std::nullopt;
    // Whatever the file holds (it may be damaged), reading it never throws: a length that is not
    // a whole number in range describes nothing to continue.
    const std::string len = text.substr(0, first);
    if (len.empty() || len.size() > 19 || len.find_first_not_of("-0123456789") != std::string::npos)
      return std::nullopt;
    char* end = nullptr;
    errno = 0;
    info.len = std::strtoll(len.c_str(), &end, 10);
    if (errno != 0 || end != len.c_str() + len.size()) return std::nullopt;
    info.md5 = text.substr(first + 1, second - first - 1);
    info.validator = text.substr(second + 1, third - second - 1);
    if (info.validator.empty()) return std::nullopt;
    const size_t fourth = text.find('\n', third + 1);
    if (fourth != std::string::npos) info.sha256 = text.substr(third + 1, fourth - third - 1);
    return info;
  }

  // Made new (never through a link of that name), like the partial file it describes.
  bool write(const std::string& path) const {
    removeQuietly(path);
    platform::OutputFile file(path, platform::OutputFile::Create::newOnly);
    const std::string content = text();
    return file.isOpen() && file.write(content.data(), content.size()) && file.close();
  }
};
// Kept installers pass 4 GiB: the listed length is 64-bit in the 32-bit build too (as text in the
// file, the same digits from either build).
static_assert(std::is_same_v<decltype(ResumeInfo::len), std::int64_t>, "a kept body's listed length is 64-bit");

// The head of the response that carries the body (redirects are passed by).
struct ResponseHead {
  long status = 0;
  std::string etag;
  std::string lastModified;
  std::int64_t rangeStart = -1;  // Content-Range's first byte, -1 when none

  // A validator If-Range may carry: a strong ETag, else the date.
  std::string validator() const {
    if (!etag.empty() && etag.compare(0, 2, "W/") != 0) return etag;
    return lastModified;
  }
};

// The open output of one transfer: the partial file, the digest of what it holds, the cap on
// what a listed file may grow to, and how to continue or restart a kept body.
struct WriteTarget {
  std::unique_ptr<platform::OutputFile> file;
  std::string partialPath;
  std::string infoPath;
  std::int64_t written = 0;  // bytes in the partial file, a kept part included
  std::int64_t limit = -1;   // bytes; -1: no cap
  std::int64_t kept = 0;     // bytes kept from an earlier attempt, asked to be continued
  std::optional<ResumeInfo> keptInfo;
  bool resumable = false;
  bool infoWritten = false;
  bool begun = false;
  bool refused = false;      // the answer can't continue the kept part, nor be the file
  bool writeFailed = false;  // the partial file could not be made or written
  ResponseHead head;
  std::optional<files::Md5> md5;
  std::optional<files::Sha256> sha256;
  // For a large file: its digests grow on a thread of their own, block by block.
  std::unique_ptr<DigestThread> digestThread;
  bool digestThreadTried = false;
  ResumeInfo wanted;  // what the file is fetched as
  const ProgressSink* progress = nullptr;
  // The floor rate: the bytes received when the current window began, and when it began.
  std::int64_t floorBytesPerSecond = 0;
  std::chrono::seconds floorWindow{20};
  std::chrono::steady_clock::time_point windowStart = std::chrono::steady_clock::now();
  double receivedAtWindowStart = 0;
  bool tooSlow = false;
  // The library hands over 16 KiB at a time; gathering them saves most of the write calls.
  std::string pending;

  // Writes the gathered block, and adds it to the digests: so the finished file is never read
  // again.
  bool flush() {
    if (pending.empty()) return true;
    if ((md5 || sha256) && !digestThreadTried && wanted.len >= kBackgroundDigestSize) {
      digestThreadTried = true;
      try {
        digestThread =
            std::make_unique<DigestThread>([this](const std::string& block) { digest(block.data(), block.size()); });
      } catch (const std::system_error&) {
        // No thread to be had: the digests grow on this one.
      }
    }
    if (digestThread) {
      auto block = std::make_shared<const std::string>(std::move(pending));
      pending = std::string();
      pending.reserve(kWriteBlock + CURL_MAX_WRITE_SIZE);
      digestThread->add(block);
      return !file || file->write(block->data(), block->size());
    }
    digest(pending.data(), pending.size());
    bool ok = !file || file->write(pending.data(), pending.size());
    pending.clear();
    return ok;
  }

  // Every written block is in the digests once this returns.
  void finishDigests() {
    if (digestThread) digestThread->finish();
  }

  void restartDigest() {
    digestThread.reset();
    digestThreadTried = false;
    md5.reset();
    sha256.reset();
    // Without the libraries a wanted digest stays unset, and the file is refused at the end.
    if (!wanted.md5.empty() && files::md5Library()) md5.emplace();
    if (!wanted.sha256.empty() && files::Sha256::available()) sha256.emplace();
  }

  void digest(const void* data, std::size_t size) {
    if (md5) md5->update(data, size);
    if (sha256) sha256->update(data, size);
  }

  // At the first byte of the body: continue the kept part, or start the file over.
  bool begin() {
    begun = true;
    // An error page is never any part of the file; the transfer stops here.
    if (head.status >= 400) return false;
    if (kept > 0) {
      if (head.status == 206) {
        // The rest of the same body, or nothing of ours.
        const std::string& ours = keptInfo->validator;
        const bool isTag = ours[0] == '"' || ours.compare(0, 2, "W/") == 0;
        const std::string& theirs = isTag ? head.etag : head.lastModified;
        const bool sameBody = head.rangeStart == kept && (theirs.empty() || theirs == ours);
        if (!sameBody) {
          refused = true;
          return false;
        }
        infoWritten = true;  // the kept description still holds
        return true;
      }
      // The whole body (the server ignored the range, or the file changed): start over.
      file.reset();
      removeQuietly(partialPath);
      file = std::make_unique<platform::OutputFile>(partialPath, platform::OutputFile::Create::newOnly);
      if (!file->isOpen()) {
        writeFailed = true;
        return false;
      }
      written = 0;
      kept = 0;
      restartDigest();
    }
    if (resumable && head.status == 200 && !head.validator().empty()) {
      ResumeInfo info = wanted;
      info.validator = head.validator();
      infoWritten = info.write(infoPath);
    } else {
      removeQuietly(infoPath);
    }
    return true;
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* target = static_cast<WriteTarget*>(userdata);
  const std::string line(data, size * count);
  ResponseHead& head = target->head;
  if (startsWithIgnoringCase(line, 0, "HTTP/")) {
    // Each response of a redirect chain starts afresh; the last one carries the body.
    head = ResponseHead{};
    size_t space = line.find(' ');
    if (space != std::string::npos) head.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  const std::string name = line.substr(0, colon);
  const std::string value = trimmed(line.substr(colon + 1));
  auto is = [&](const char* wanted) {
    return name.size() == std::strlen(wanted) && startsWithIgnoringCase(name, 0, wanted);
  };
  if (is("ETag")) {
    head.etag = value;
  } else if (is("Last-Modified")) {
    head.lastModified = value;
  } else if (is("Content-Range") && startsWithIgnoringCase(value, 0, "bytes ")) {
    const std::string range = value.substr(6);
    if (!range.empty() && range[0] >= '0' && range[0] <= '9')
      head.rangeStart = std::strtoll(range.c_str(), nullptr, 10);
  }
  return size * count;
}

// Whether the transfer stayed below its floor rate over a whole window (windows follow each
// other, so a transfer that speeds up gets a fresh chance each time).
bool belowFloor(WriteTarget& target, double received) {
  if (target.floorBytesPerSecond <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - target.windowStart < target.floorWindow) return false;
  const double seconds = std::chrono::duration<double>(now - target.windowStart).count();
  const bool slow = received - target.receivedAtWindowStart < static_cast<double>(target.floorBytesPerSecond) * seconds;
  target.windowStart = now;
  target.receivedAtWindowStart = received;
  return slow;
}

// The caller's sink, with the kept part counted: a continued file reports its whole length. Ends
// the transfer (tooSlow) when it stays below its floor.
int onProgress(void* userdata, double totalToReceive, double received, double, double) {
  auto* target = static_cast<WriteTarget*>(userdata);
  if (belowFloor(*target, received)) {
    target->tooSlow = true;
    return 1;
  }
  if (!target->progress || !*target->progress) return 0;
  const std::uint64_t offset = target->kept > 0 && totalToReceive > 0 ? static_cast<std::uint64_t>(target->kept) : 0;
  (*target->progress)("", static_cast<std::uint64_t>(received) + offset,
                      static_cast<std::uint64_t>(totalToReceive) + offset, 0);
  return 0;
}

// A kept partial body that may be continued toward `wanted`, with its digest so far; nothing
// when there is none or it describes another file (an older list, another length or digest).
bool continueKept(WriteTarget& target) {
  std::optional<ResumeInfo> info = ResumeInfo::read(target.infoPath);
  if (!info || !info->describes(target.wanted)) return false;
  std::int64_t size = -1;
  {  // closed before the file is opened to append
    platform::InputFile kept(target.partialPath);
    size = kept.isOpen() ? kept.size() : -1;
    if (size <= 0 || (info->len >= 0 && size >= info->len)) return false;
    target.restartDigest();
    if (target.md5 || target.sha256) {
      std::string block(kWriteBlock, '\0');
      std::int64_t read = 0;
      for (std::ptrdiff_t n; (n = kept.read(block.data(), block.size())) > 0; read += n) {
        target.digest(block.data(), static_cast<std::size_t>(n));
      }
      if (read != size) return false;
    }
  }
  target.file =
      std::make_unique<platform::OutputFile>(target.partialPath, platform::OutputFile::Create::appendExisting);
  if (!target.file->isOpen()) return false;
  target.kept = size;
  target.written = size;
  target.keptInfo = info;
  return true;
}

}  // namespace

struct TransferShare::Impl {
  CURLSH* share = curl_share_init();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].unlock();
  }

  Impl() {
    // Connections are not shared: the library does not support that between threads. Each
    // session keeps its own.
    if (share && (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock) != CURLSHE_OK ||
                  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) != CURLSHE_OK ||
                  curl_share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
                  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
                  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
};

TransferShare::TransferShare() : m_impl(std::make_unique<Impl>()) {}
TransferShare::~TransferShare() = default;

struct TransferSession::Impl {
  TransferShare* share = nullptr;
  CURL* curl = nullptr;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {
thread_local TransferSession* t_currentSession = nullptr;
}  // namespace

TransferSession::TransferSession(TransferShare* share) : m_impl(std::make_unique<Impl>()) { m_impl->share = share; }
TransferSession::~TransferSession() = default;

void* TransferSession::handle() {
  if (!m_impl->curl) {
    m_impl->curl = curl_easy_init();
  } else {
    // Settings go; open connections, looked-up names and TLS sessions stay.
    curl_easy_reset(m_impl->curl);
  }
  if (m_impl->curl && m_impl->share && m_impl->share->m_impl->share) {
    curl_easy_setopt(m_impl->curl, CURLOPT_SHARE, m_impl->share->m_impl->share);
  }
  return m_impl->curl;
}

void TransferSession::discardHandle() {
  if (m_impl->curl) curl_easy_cleanup(m_impl->curl);
  m_impl->curl = nullptr;
}

TransferSession::Scope::Scope(TransferSession& session) : m_previous(t_currentSession) { t_currentSession = &session; }
TransferSession::Scope::~Scope() { t_currentSession = m_previous; }
TransferSession* TransferSession::current() { return t_currentSession; }

std::string downloadAddress(const std::string& base, const std::string& name, std::int64_t now) {
  std::string address = base;
  if (!address.empty() && address.back() != '/') address += '/';
  address += name;
  address += '?';
  address += std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(now)));
  return address;
}

std::string partialPathOf(const std::string& localPath) {
  size_t cut = localPath.find_last_of(std::string("/") + platform::kPathSeparator);
  size_t start = cut == std::string::npos ? 0 : cut + 1;
  // A dot name: the walk that counts installed files skips it, so a leftover never counts.
  return localPath.substr(0, start) + "." + localPath.substr(start) + ".part";
}

std::string resumeInfoPathOf(const std::string& localPath) { return partialPathOf(localPath) + ".resume"; }

namespace {

// Listed names are compared without regard to ASCII case: on Windows two spellings name one
// file, and elsewhere the only cost is a stale part left in place.
std::string folded(std::string path) {
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

}  // namespace

std::size_t sweepStalePartials(const std::vector<std::string>& fetchable, const std::vector<WantedFile>& wanted) {
  std::unordered_set<std::string> named;
  for (const std::string& path : fetchable) named.insert(folded(path));
  std::unordered_map<std::string, const WantedFile*> byPath;
  for (const WantedFile& file : wanted) byPath[file.localPath] = &file;
  std::size_t removed = 0;
  // Only the two names a download of a fetchable file uses are looked at: nothing is walked, so
  // no link leads the sweep elsewhere, and a file of the player's that merely looks like a part
  // is never touched.
  for (const std::string& owner : fetchable) {
    for (const std::string& path : {partialPathOf(owner), resumeInfoPathOf(owner)}) {
      // A listed file that happens to be named like a part is the release's own.
      if (named.count(folded(path)) != 0 || platform::fileKind(path) != platform::FileKind::file) continue;
      const auto it = byPath.find(owner);
      const WantedFile* match = it == byPath.end() ? nullptr : it->second;
      bool keep = false;
      if (match && platform::fileKind(partialPathOf(owner)) == platform::FileKind::file) {
        ResumeInfo wantedInfo;
        if (match->expected)
          wantedInfo = ResumeInfo{match->expected->len, match->expected->md5, {}, match->expected->sha256};
        const std::optional<ResumeInfo> kept = ResumeInfo::read(resumeInfoPathOf(owner));
        keep = kept && kept->describes(wantedInfo);
      }
      if (keep) continue;
      platform::setNormalAttributes(path);
      if (platform::removeFile(path)) ++removed;
    }
  }
  return removed;
}

namespace {

std::size_t writeToFile(void* data, std::size_t size, std::size_t count, void* userdata) {
  auto* out = static_cast<WriteTarget*>(userdata);
  if (!out || !out->file) return 0;
  if (!out->begun && !out->begin()) return 0;
  const std::int64_t bytes = static_cast<std::int64_t>(size * count);
  // A server that sends more than the list announced is not sending the listed file; stop it
  // before it fills the disk.
  if (out->limit >= 0 && out->written + bytes > out->limit) return 0;
  out->pending.append(static_cast<const char*>(data), size * count);
  if (out->pending.size() >= kWriteBlock && !out->flush()) {
    out->writeFailed = true;
    return 0;
  }
  out->written += bytes;
  return count;
}

// Opens the partial file: the kept part of an earlier attempt when it may be continued, else a
// new file. False when no partial file can be made.
bool openPartial(WriteTarget& target, const DownloadRequest& request) {
  target.partialPath = partialPathOf(request.localPath);
  target.infoPath = resumeInfoPathOf(request.localPath);
  target.resumable = request.resumable;
  target.limit = request.expected ? request.expected->len : request.maxBytes;
  target.progress = &request.progress;
  target.floorBytesPerSecond = request.floorBytesPerSecond;
  target.floorWindow = request.floorWindow;
  if (request.expected)
    target.wanted = ResumeInfo{request.expected->len, request.expected->md5, {}, request.expected->sha256};
  if (request.resumable && continueKept(target)) return true;
  // A leftover (or a link planted) under the partial name goes first, and the partial file is
  // made new: never opened through a link that would truncate a file outside the installation.
  target.file.reset();
  target.kept = 0;
  target.written = 0;
  removeQuietly(target.partialPath);
  removeQuietly(target.infoPath);
  target.restartDigest();
  target.file = std::make_unique<platform::OutputFile>(target.partialPath, platform::OutputFile::Create::newOnly);
  if (target.file->isOpen()) return true;
  target.file.reset();
  removeQuietly(target.partialPath);
  return false;
}

// Request headers that outlive the option that points at them.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// The callbacks of a download into `target`, and the rest of a kept body asked for only if it is
// still the body it was (If-Range); otherwise the server sends the whole file, and the kept part
// is dropped.
bool attachTarget(CURL* curl, WriteTarget& target, std::string& range, HeaderList& headers) {
  target.pending.reserve(kWriteBlock + CURL_MAX_WRITE_SIZE);
  bool ok = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &target) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, onProgress) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, &target) == CURLE_OK;
  if (ok && target.kept > 0) {
    range = std::to_string(target.kept) + "-";
    headers.list = curl_slist_append(nullptr, ("If-Range: " + target.keptInfo->validator).c_str());
    ok = headers.list && curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  }
  return ok;
}

// Why the finished partial file is not the file expected (its length, and the digests that grew
// with the bytes, a kept part's first); empty when it is.
std::string refusalOfFile(WriteTarget& target, const ExpectedFile& expected) {
  platform::InputFile written(target.partialPath);
  if (!written.isOpen() || written.size() != expected.len || target.written != expected.len) {
    return std::to_string(target.written) + " bytes arrived, " + std::to_string(expected.len) + " expected";
  }
  if (!expected.md5.empty() && !(target.md5 && sameDigest(target.md5->finish(), expected.md5)))
    return "its MD5 is not the listed one";
  // A signed file is taken only at the digest its statement gives.
  if (!expected.sha256.empty() && !(target.sha256 && sameDigest(target.sha256->finish(), expected.sha256)))
    return "its SHA-256 is not the signed one";
  return {};
}

// The library's side of an outcome: the last answer's status and what it asked of a retry.
void noteTransfer(CURL* curl, CURLcode result, TransferOutcome& outcome) {
  outcome.error = result;
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) outcome.status = status;
  curl_off_t retryAfter = 0;
  if ((status == 429 || status == 503) && curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK &&
      retryAfter > 0) {
    outcome.retryAfterSeconds = static_cast<std::int64_t>(retryAfter);
  }
}

// After a failed transfer: only a body the network cut short is kept, and only with what
// continuing it safely needs. A refused answer, an error status, a finished body that is not the
// file and a body this side stopped (longer than listed, or a write that failed: a full disk must
// not stay full) start over.
void keepOrDropPartial(const WriteTarget& target, CURLcode result, bool writtenOut) {
  const bool performed = result == CURLE_OK;
  // A transfer given up for its slowness is cut short, not stopped for what it brought.
  const bool stoppedHere =
      result == CURLE_WRITE_ERROR || (result == CURLE_ABORTED_BY_CALLBACK && !target.tooSlow) || !writtenOut;
  const bool cutShort = !performed && !stoppedHere && target.begun && !target.refused && target.head.status < 400 &&
                        target.written > 0 && (target.wanted.len < 0 || target.written < target.wanted.len);
  if (target.resumable && target.infoWritten && cutShort) return;
  removeQuietly(target.partialPath);
  removeQuietly(target.infoPath);
}

}  // namespace

bool downloadFile(const DownloadRequest& request) {
  // A negative expected length can't be met, and would otherwise read as "no cap": no transfer.
  if (request.expected && request.expected->len < 0) return false;
  TransferHandle handle(request.session);
  CURL* curl = static_cast<CURL*>(handle.get());
  WriteTarget target;
  if (!curl) return false;
  if (!openPartial(target, request)) {
    if (request.localFault) *request.localFault = true;
    return false;
  }

  TransferOutcome outcome;
  outcome.address = downloadAddress(request.base, request.name, static_cast<std::int64_t>(std::time(nullptr)));
  std::string range;
  HeaderList headers;
  const bool configured =
      configureTransfer(curl, outcome.address, target.limit) && attachTarget(curl, target, range, headers);
  const CURLcode result = configured ? curl_easy_perform(curl) : CURLE_FAILED_INIT;
  noteTransfer(curl, result, outcome);
  outcome.tooSlow = target.tooSlow;
  handle.settle(result);
  // An error status brings an error page, not the document.
  bool ok = result == CURLE_OK && outcome.status > 0 && outcome.status < 400;
  // An empty body never reached the write callback: settle what it continues or replaces now.
  if (ok && !target.begun) ok = target.begin();
  // A kept handle outlives this call: it must not keep pointing at this call's headers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  const bool flushed = target.flush();
  target.finishDigests();
  const bool closed = target.file->close();
  if (ok && request.expected) {
    outcome.refusal = refusalOfFile(target, *request.expected);
    ok = outcome.refusal.empty();
  }
  ok = ok && flushed && closed;
  if (ok) {
    platform::setNormalAttributes(request.localPath);
    ok = platform::replaceFile(target.partialPath, request.localPath);
    // Programs arrive without the execute permission where the system keeps one.
    if (ok) platform::markExecutableIfProgram(request.localPath);
    if (!ok) target.writeFailed = true;
  }
  if (!ok && (target.writeFailed || !flushed || !closed)) {
    outcome.refusal = "it could not be written to the disk";
    if (request.localFault) *request.localFault = true;
  }
  if (request.outcome) *request.outcome = outcome;
  if (!ok) {
    keepOrDropPartial(target, result, flushed && closed);
    return false;
  }
  removeQuietly(target.infoPath);
  return true;
}

namespace {

// A document as it arrives: in memory, never past its cap, never an error page.
struct DocumentTarget {
  CURL* curl = nullptr;
  std::int64_t cap = 0;
  std::string bytes;
};

std::size_t writeToMemory(void* data, std::size_t size, std::size_t count, void* userdata) {
  auto* target = static_cast<DocumentTarget*>(userdata);
  long status = 0;
  if (curl_easy_getinfo(target->curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status >= 400) return 0;
  const std::size_t bytes = size * count;
  if (static_cast<std::int64_t>(target->bytes.size() + bytes) > target->cap) return 0;
  target->bytes.append(static_cast<const char*>(data), bytes);
  return count;
}

}  // namespace

std::optional<std::string> fetchDocument(const DocumentRequest& request) {
  const ExpectedFile* expected = request.expected ? &*request.expected : nullptr;
  if (expected && (expected->len < 0 || expected->len > request.maxBytes)) return std::nullopt;
  TransferHandle handle(request.session);
  DocumentTarget target;
  target.curl = static_cast<CURL*>(handle.get());
  if (!target.curl) return std::nullopt;
  target.cap = expected ? expected->len : request.maxBytes;
  TransferOutcome outcome;
  outcome.address = downloadAddress(request.base, request.name, static_cast<std::int64_t>(std::time(nullptr)));
  const bool configured = configureTransfer(target.curl, outcome.address, target.cap) &&
                          curl_easy_setopt(target.curl, CURLOPT_WRITEFUNCTION, writeToMemory) == CURLE_OK &&
                          curl_easy_setopt(target.curl, CURLOPT_WRITEDATA, &target) == CURLE_OK;
  const CURLcode result = configured ? curl_easy_perform(target.curl) : CURLE_FAILED_INIT;
  noteTransfer(target.curl, result, outcome);
  handle.settle(result);
  if (result == CURLE_OK && outcome.status > 0 && outcome.status < 400 && expected) {
    if (static_cast<std::int64_t>(target.bytes.size()) != expected->len) {
      outcome.refusal = std::to_string(target.bytes.size()) + " bytes arrived, " + std::to_string(expected->len) +
                        " expected";
    } else if (!expected->sha256.empty() && !sameDigest(files::sha256Of(target.bytes), expected->sha256)) {
      outcome.refusal = "its SHA-256 is not the signed one";
    } else if (!expected->md5.empty()) {
      files::Md5 md5;
      md5.update(target.bytes.data(), target.bytes.size());
      if (!sameDigest(md5.finish(), expected->md5)) outcome.refusal = "its MD5 is not the listed one";
    }
  }
  if (request.outcome) *request.outcome = outcome;
  if (!outcome.succeeded()) return std::nullopt;
  return std::move(target.bytes);
}

bool TransferOutcome::passing() const {
  if (!refusal.empty()) return false;
  if (tooSlow) return true;
  if (status == 408 || status == 429 || status >= 500) return true;
  if (status >= 300) return false;
  // No answer, or one cut short: the server was down, unreachable or dropped the connection, or
  // this side gave up on it (too slow). What this side stopped (a body past its length, a disk
  // that refused) and an address the library won't fetch go the same way next time.
  return error != CURLE_OK && error != CURLE_UNSUPPORTED_PROTOCOL && error != CURLE_URL_MALFORMAT &&
         error != CURLE_FAILED_INIT && error != CURLE_WRITE_ERROR && error != CURLE_ABORTED_BY_CALLBACK &&
         error != CURLE_TOO_MANY_REDIRECTS;
}

std::string TransferOutcome::describe() const {
  std::string text;
  if (status > 0) {
    text = std::to_string(status);
    if (retryAfterSeconds >= 0) text += " (retry after " + std::to_string(retryAfterSeconds) + " s)";
  }
  // An error status's page is refused by this side's writer: the status says it all.
  if (error != CURLE_OK && !(status >= 400 && error == CURLE_WRITE_ERROR)) {
    if (!text.empty()) text += "; ";
    text += curl_easy_strerror(static_cast<CURLcode>(error));
  }
  if (!refusal.empty()) {
    if (!text.empty()) text += "; ";
    text += "refused: " + refusal;
  }
  if (tooSlow) text += " (given up: slower than the floor rate)";
  return text.empty() ? "no transfer" : text;
}

}  // namespace update
