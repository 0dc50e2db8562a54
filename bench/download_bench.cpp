// Times one download through the launcher's download path.
// usage: brannock-bench-download <base-url> <name> <local-file> [<length> <md5>]
// With a length and digest the file is fetched as a listed file: both are checked, the digest as
// the bytes arrive.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "update/download.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s <base-url> <name> <local-file> [<length> <md5>]\n", argv[0]);
    return 2;
  }
  update::ExpectedFile listed;
  if (argc == 6) listed = update::ExpectedFile{std::strtoll(argv[4], nullptr, 10), argv[5]};
  auto start = std::chrono::steady_clock::now();
  std::int64_t length = 0;
  int result = update::downloadFile(argv[1], argv[2], argv[3], nullptr, &length, argc == 6 ? &listed : nullptr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %lld %.3f\n", result, static_cast<long long>(length), seconds);
  return result;
}
