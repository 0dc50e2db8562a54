// Times one diff of a file list against a directory.
// usage: brannock-bench-diff <file-list> <root-with-trailing-separator> [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "platform/debug.h"
#include "files/md5.h"

namespace {
void quiet(const char*) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <file-list> <root/> [threads]\n", argv[0]);
    return 2;
  }
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
  if (!files::Md5Hasher::instance().load()) return 2;
  manifest::ModuleManifest manifest(argv[1]);
  if (!manifest.isValid()) return 1;
  platform::setDebugSink(quiet);
  auto start = std::chrono::steady_clock::now();
  manifest::diff_map diff = manifest.genDiff(argv[2], threads);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::string> keys;
  for (const auto& e : diff) keys.push_back(e.first);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) std::printf("%s\n", k.c_str());
  std::printf("total %lld\n", static_cast<long long>(manifest.totalDiffBytes));
  std::fprintf(stderr, "diff: %zu assets, %zu differ, %.3f s\n", manifest.assets.size(), diff.size(), seconds);
  return 0;
}
