// Times one download through the launcher's download path.
// usage: brannock-bench-download <base-url> <name> <local-file> [<length> <digest>]
// With a length and digest the file is fetched as a listed file: both are checked, the digest as
// the bytes arrive. The digest is an MD5 (a listed game file), "sha256:<hex>" (a signed
// installer) or "sha256-after:<hex>": fetched with its length only, then read again for its
// SHA-256, as the release check did before the digest was computed on arrival.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "update/download.h"
#include "update/release_statement.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s <base-url> <name> <local-file> [<length> <digest>]\n", argv[0]);
    return 2;
  }
  update::ExpectedFile listed;
  std::string readAfter;
  if (argc == 6) {
    const std::int64_t length = std::strtoll(argv[4], nullptr, 10);
    const std::string digest = argv[5];
    if (digest.rfind("sha256:", 0) == 0) {
      listed = update::ExpectedFile{length, "", digest.substr(7)};
    } else if (digest.rfind("sha256-after:", 0) == 0) {
      listed = update::ExpectedFile{length, ""};
      readAfter = digest.substr(13);
    } else {
      listed = update::ExpectedFile{length, digest};
    }
  }
  auto start = std::chrono::steady_clock::now();
  update::DownloadRequest request;
  request.base = argv[1];
  request.name = argv[2];
  request.localPath = argv[3];
  if (argc == 6) request.expected = listed;
  int result = update::downloadFile(request) ? 0 : 1;
  const std::int64_t length = result == 0 ? platform::InputFile(argv[3]).size() : -1;
  if (result == 0 && !readAfter.empty() && update::digestOf(argv[3]) != update::FileDigest{listed.len, readAfter})
    result = 1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %lld %.3f\n", result, static_cast<long long>(length), seconds);
  return result;
}
