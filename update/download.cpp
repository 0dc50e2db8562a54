// The progress callback in use is the double-based one: its counts are what the window shows, and
// newer libcurl headers mark it deprecated.
#define CURL_DISABLE_DEPRECATION
#include "update/download.h"

#include <curl/curl.h>

#include <cctype>
#include <ctime>
#include <memory>

#include "platform/fs.h"
#include "platform/process.h"
#include "files/md5.h"

namespace update {

namespace {

constexpr long kReceiveBlock = 512L * 1024;

// The open output of one transfer, with the cap on what a listed file may grow to.
struct WriteTarget {
  platform::OutputFile* file = nullptr;
  std::int64_t written = 0;
  std::int64_t limit = -1;  // bytes; -1: no cap
  // The library hands over 16 KiB at a time; gathering them saves most of the write calls.
  std::string pending;

  bool flush() {
    bool ok = file->write(pending.data(), pending.size());
    pending.clear();
    return ok;
  }
};

constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

struct EasyHandle {
  CURL* curl = curl_easy_init();
  ~EasyHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// Verbose output stays on, so that a debugger's hook can see the transfer, but leads nowhere: on
// Linux stderr carries the launcher's own unattended lines.
int discardDebug(CURL*, curl_infotype, char*, size_t, void*) { return 0; }

bool sameDigest(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool matches(const std::string& path, const ExpectedFile& expected) {
  platform::InputFile file(path);
  if (!file.isOpen() || file.size() != expected.len) return false;
  return expected.md5.empty() || sameDigest(files::getFileMd5(path), expected.md5);
}

}  // namespace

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

std::size_t writeToFile(void* data, std::size_t size, std::size_t count, void* target) {
  auto* out = static_cast<WriteTarget*>(target);
  if (!out || !out->file) return 0;
  const std::int64_t bytes = static_cast<std::int64_t>(size * count);
  // A server that sends more than the list announced is not sending the listed file; stop it
  // before it fills the disk.
  if (out->limit >= 0 && out->written + bytes > out->limit) return 0;
  out->pending.append(static_cast<const char*>(data), size * count);
  if (out->pending.size() >= kWriteBlock && !out->flush()) return 0;
  out->written += bytes;
  return count;
}

int progressThunk(void* sink, double totalToReceive, double received, double, double) {
  if (sink) {
    const auto& report = *static_cast<const ProgressSink*>(sink);
    if (report) report("", static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(totalToReceive), 0);
  }
  return 0;
}

int downloadFile(const std::string& base, const std::string& name, const std::string& localPath, const ProgressSink& sink,
                 std::int64_t* lengthOut, const ExpectedFile* expected) {
  EasyHandle easy;
  if (!easy.curl) return kTransferFailed;
  CURL* curl = easy.curl;

  const std::string address = downloadAddress(base, name, static_cast<std::int64_t>(std::time(nullptr)));
  bool settingsOk = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_URL, address.c_str()) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 5L) == CURLE_OK;

  const std::string partial = partialPathOf(localPath);
  // A leftover (or a link planted) under the partial name goes first, and the partial file is
  // made new: never opened through a link that would truncate a file outside the installation.
  platform::setNormalAttributes(partial);
  platform::removeFile(partial);
  platform::OutputFile file(partial, platform::OutputFile::Create::newOnly);
  if (!settingsOk || !file.isOpen()) {
    file.close();
    platform::removeFile(partial);
    return kTransferFailed;
  }

  WriteTarget target;
  target.file = &file;
  target.pending.reserve(kWriteBlock + CURL_MAX_WRITE_SIZE);
  if (expected) target.limit = expected->len;
  bool ok = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, discardDebug) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, progressThunk) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, const_cast<ProgressSink*>(&sink)) == CURLE_OK &&
            // Addresses come from server lists; only web addresses may be fetched, also after a
            // redirect (no file://, no other protocols).
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            // This libcurl follows redirects without end by default; a loop would hang the run.
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L) == CURLE_OK &&
            // Larger receive blocks: fewer calls per byte on fast links. Behaviour is unchanged.
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBlock) == CURLE_OK;

  ok = ok && curl_easy_perform(curl) == CURLE_OK;

  // An error status brings an error page, not the document.
  long status = 0;
  ok = ok && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status < 400;

  double announced = 0.0;
  ok = ok && curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &announced) == CURLE_OK;

  ok = target.flush() && file.close() && ok;
  ok = ok && (!expected || matches(partial, *expected));
  if (ok) {
    platform::setNormalAttributes(localPath);
    ok = platform::replaceFile(partial, localPath);
    // Programs arrive without the execute permission where the system keeps one.
    if (ok) platform::markExecutableIfProgram(localPath);
  }
  if (!ok) {
    platform::removeFile(partial);
    return kTransferFailed;
  }
  if (lengthOut) *lengthOut = static_cast<std::int64_t>(announced);
  return 0;
}

}  // namespace update
