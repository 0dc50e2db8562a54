// One HTTP GET into a local file: the only way the launcher talks to its servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace update {

inline constexpr int kTransferFailed = 1;

// Progress of a transfer: a name (always empty), bytes received so far, bytes expected in all (0
// while unknown) and a reserved value (always 0). The result is ignored.
using ProgressSink = std::function<int(const char* name, std::uint64_t received, std::uint64_t total, std::int32_t reserved)>;

// What a downloaded game file must be before it may replace the installed one.
struct ExpectedFile {
  std::int64_t len = 0;
  std::string md5;  // empty: only the length is checked
};

// Fetches base + "/" (unless base ends with it) + name + "?" + the current time in seconds into
// localPath. Returns 0 on success and kTransferFailed on failure. The body goes to a hidden file beside
// localPath that replaces it only after a complete transfer with a status below 400 (and, when
// `expected` is given, with the expected length and digest), so a failed or killed download
// never leaves localPath changed. lengthOut receives the announced length, -1 when none.
int downloadFile(const std::string& base, const std::string& name, const std::string& localPath,
                 const ProgressSink& sink = nullptr, std::int64_t* lengthOut = nullptr,
                 const ExpectedFile* expected = nullptr);

// The address downloadFile requests at calendar second `now`.
std::string downloadAddress(const std::string& base, const std::string& name, std::int64_t now);

// Where the body of a download to `localPath` is written until it is complete.
std::string partialPathOf(const std::string& localPath);

// The transfer library's callbacks. `target` is the open output, or null (which aborts); `sink` is
// the caller's ProgressSink, or null.
std::size_t writeToFile(void* data, std::size_t size, std::size_t count, void* target);
int progressThunk(void* sink, double totalToReceive, double received, double totalToSend, double sent);

}  // namespace update
