// Times one download through the launcher's download path.
// usage: brannock-bench-download <base-url> <name> <local-file>
#include <chrono>
#include <cstdio>

#include "update/download.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <base-url> <name> <local-file>\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  std::int64_t length = 0;
  int result = update::downloadFile(argv[1], argv[2], argv[3], nullptr, &length);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %lld %.3f\n", result, static_cast<long long>(length), seconds);
  return result;
}
