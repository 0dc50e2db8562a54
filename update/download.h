// One HTTP GET into a local file: the only way the launcher talks to its servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace update {

inline constexpr int kTransferFailed = 1;

// Progress of a transfer: a name (always empty), bytes received so far, bytes expected in all (0
// while unknown) and a reserved value (always 0). The result is ignored.
using ProgressSink = std::function<int(const char* name, std::uint64_t received, std::uint64_t total, std::int32_t reserved)>;

// What a downloaded game file must be before it may replace the installed one.
struct ExpectedFile {
  ExpectedFile() = default;
  ExpectedFile(std::int64_t length, std::string digest, std::string signedDigest = {})
      : len(length), md5(std::move(digest)), sha256(std::move(signedDigest)) {}

  std::int64_t len = 0;
  std::string md5;  // empty: only the length is checked
  // The SHA-256 (64 hexadecimal digits) a signed release gives; empty: not checked.
  std::string sha256;
};

// What the transfers of one run share across threads: name lookups and TLS sessions, so that
// each server is looked up and greeted in full once. Safe to use from any number of threads.
class TransferShare {
 public:
  TransferShare();
  ~TransferShare();
  TransferShare(const TransferShare&) = delete;
  TransferShare& operator=(const TransferShare&) = delete;

 private:
  friend class TransferSession;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// One transfer handle kept across downloads, with the connections it leaves open: the next
// download from the same server goes out on an open connection instead of a new one. A session
// serves one download at a time; it may pass from one thread to another between downloads.
class TransferSession {
 public:
  explicit TransferSession(TransferShare* share = nullptr);
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  // While a Scope lives, the downloads of its thread that name no session use `session`: the
  // version check's downloads share the run's connections without knowing of them.
  class Scope {
   public:
    explicit Scope(TransferSession& session);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TransferSession* m_previous;
  };
  static TransferSession* current();

  // The library's handle for the next download: made on first use, its settings reset on every
  // later one (its connections kept); null when none can be made. The share must outlive it.
  void* handle();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// How one download goes beyond a single self-contained request.
struct TransferOptions {
  // Whose connections to use; none: the thread's current session (Scope), else a handle of its
  // own for this download alone.
  TransferSession* session = nullptr;
  // An interrupted body is kept beside the file with what continuing it safely needs (the
  // expected length and digest, the server's validator); the next download of the same file,
  // in this run or a later one, asks only for the rest, guarded by If-Range. Without it, any
  // kept part is removed.
  bool resumable = false;
  // A document of unknown length (the server list, an unsigned file list, the release statement)
  // fails as soon as more than this many bytes arrive; -1: no cap but a listed length. A capped
  // or listed download also has an overall deadline derived from its length (update/limits.h).
  std::int64_t maxBytes = -1;
};

// Fetches base + "/" (unless base ends with it) + name + "?" + the current time in seconds into
// localPath. Returns 0 on success and kTransferFailed on failure. The body goes to a hidden file beside
// localPath that replaces it only after a complete transfer with a status below 400 (and, when
// `expected` is given, with the expected length and digest), so a failed or killed download
// never leaves localPath changed. The digest is computed as the bytes arrive (a continued body:
// over its kept part first), so the finished file is not read again. lengthOut receives the
// announced length (of the whole file, also when only the rest was sent), -1 when none.
int downloadFile(const std::string& base, const std::string& name, const std::string& localPath,
                 const ProgressSink& sink = nullptr, std::int64_t* lengthOut = nullptr,
                 const ExpectedFile* expected = nullptr, const TransferOptions& options = {});

// The address downloadFile requests at calendar second `now`.
std::string downloadAddress(const std::string& base, const std::string& name, std::int64_t now);

// Where the body of a download to `localPath` is written until it is complete.
std::string partialPathOf(const std::string& localPath);
// Beside a kept partial body: what continuing it needs (a dot name too, never counted as installed).
std::string resumeInfoPathOf(const std::string& localPath);

// A file this run is about to fetch, and what it is fetched as (none: a length and digest unknown,
// as the unsigned installer's).
struct WantedFile {
  std::string localPath;
  const ExpectedFile* expected = nullptr;
};
// Removes every partial body below `root`, and every description of one, that can't serve one of
// `wanted`: a part of a file no longer fetched (no longer listed, or installed meanwhile), a part
// fetched as another length or digest (an older list or release), a part without its description
// and a description without its part. What stays is continued by the download of its file.
// Returns how many files were removed.
std::size_t sweepStalePartials(const std::string& root, const std::vector<WantedFile>& wanted);

// The transfer library's callbacks. `target` is the open output, or null (which aborts); `sink` is
// the caller's ProgressSink, or null.
std::size_t writeToFile(void* data, std::size_t size, std::size_t count, void* target);
int progressThunk(void* sink, double totalToReceive, double received, double totalToSend, double sent);

}  // namespace update
