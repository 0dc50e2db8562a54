// HTTP GETs into a local file or into memory: the only way the launcher talks to its servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace update {

// Progress of a transfer: a name (always empty), bytes received so far, bytes expected in all (0
// while unknown) and a reserved value (always 0). The result is ignored.
using ProgressSink =
    std::function<int(const char* name, std::uint64_t received, std::uint64_t total, std::int32_t reserved)>;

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
  // The handle's last transfer failed: the next one gets a new handle. A handle that failed
  // before it connected may refuse options its next transfer needs (libcurl 7.88 refuses the
  // receive buffer's size then), and a refused option must never cost a request.
  void discardHandle();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// How a transfer ended: whether another try after a pause may go better, and what the run's log
// says of it.
struct TransferOutcome {
  std::string address;  // as asked for
  long status = 0;      // the HTTP status of the last answer; 0: none came
  int error = 0;        // the transfer library's result (a CURLcode); 0: it ran to its end
  // Seconds a 429 or 503 asked the client to wait (Retry-After, either form); -1: none.
  std::int64_t retryAfterSeconds = -1;
  // Why a complete answer was not taken (its length, its digests, a cap); empty otherwise.
  std::string refusal;
  // Given up for staying below the request's floor rate: another server may do better.
  bool tooSlow = false;

  bool succeeded() const { return error == 0 && status > 0 && status < 400 && refusal.empty(); }
  // The server may answer better in a moment: no answer came, or one saying it is busy or failing
  // for now (408, 429, 5xx). Not after a complete answer that was refused, nor a 404.
  bool passing() const;
  // "200", "503 (retry after 2 s)", "connection refused", "404; <refusal>" ... for the log.
  std::string describe() const;
};

// One download: where from, where to, what the file must be, and how it is fetched.
struct DownloadRequest {
  // The address is base + "/" (unless base ends with it) + name + "?" + the time in seconds.
  std::string base;
  std::string name;
  std::string localPath;
  // What the finished file must be (length, MD5, SHA-256); none: any complete body whose status
  // is below 400.
  std::optional<ExpectedFile> expected;
  // A document of unknown length (the server list, an unsigned file list) fails as soon as more
  // than this many bytes arrive; -1: no cap but the expected length. A capped or expected
  // download also has an overall deadline derived from its length (update/limits.h).
  std::int64_t maxBytes = -1;
  ProgressSink progress;
  // An interrupted body is kept beside the file with what continuing it safely needs (the
  // expected length and digest, the server's validator); the next download of the same file,
  // in this run or a later one, asks only for the rest, guarded by If-Range. Without it, any
  // kept part is removed.
  bool resumable = false;
  // Whose connections to use; none: the thread's current session (TransferSession::Scope), else
  // a handle of its own for this download alone.
  TransferSession* session = nullptr;
  // Set to true when the download failed on this side: the partial file could not be made,
  // written (a full disk) or put in place. Left alone otherwise.
  bool* localFault = nullptr;
  // When set, how the transfer ended.
  TransferOutcome* outcome = nullptr;
  // When above 0: the transfer is given up (tooSlow) once fewer than this many bytes a second
  // arrived over a whole floorWindow; what arrived is kept as a cut-off body is. For a file that
  // another server may serve faster. 0: only the stall and deadline rules apply.
  std::int64_t floorBytesPerSecond = 0;
  std::chrono::seconds floorWindow{20};
};

// Fetches the request's address into its local path; true when the file is there. The body goes
// to a hidden file beside the local path that replaces it only after a complete transfer with a
// status below 400 and, when expected, the expected length and digests, so a failed or killed
// download never leaves the local path changed. The digests are computed as the bytes arrive (a
// continued body: over its kept part first), so the finished file is not read again.
[[nodiscard]] bool downloadFile(const DownloadRequest& request);

// A small published document (a release statement, its signature, a chunk catalogue or index),
// fetched into memory: nothing of it touches the disk.
struct DocumentRequest {
  std::string base;
  std::string name;
  // At most this many bytes are received; more fails the fetch.
  std::int64_t maxBytes = 0;
  // When set, the document must have exactly this length and these digests.
  std::optional<ExpectedFile> expected;
  TransferSession* session = nullptr;
  // When set, how the transfer ended.
  TransferOutcome* outcome = nullptr;
};
// The document's bytes (zero bytes included), or nothing when the transfer failed, the status was
// 400 or more, the cap was passed or the expected length and digests don't hold.
[[nodiscard]] std::optional<std::string> fetchDocument(const DocumentRequest& request);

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
// Removes the partial bodies and descriptions of `fetchable` (the local paths of the files this
// run could fetch: the listed ones and the installer) that can't serve one of `wanted`: a part of
// a file not fetched now (installed meanwhile), a part fetched as another length or digest (an
// older list or release), a part without its description and a description without its part.
// What stays is continued by the download of its file. A name that is itself fetchable is never
// removed, and nothing else is looked at: no folder is walked. Returns how many files went.
std::size_t sweepStalePartials(const std::vector<std::string>& fetchable, const std::vector<WantedFile>& wanted);

}  // namespace update
