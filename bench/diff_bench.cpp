// Times one diff of a file list against a directory.
// usage: brannock-bench-diff <file-list> <root-with-trailing-separator> [threads]
//        brannock-bench-diff --record <file-list> <root/>     the launcher's comparison: with the
//            record of verified files (BRANNOCK_VERIFY* as for the launcher), which it saves
//        brannock-bench-diff --stat-walk <file-list> <root/>  only the identity of every listed file:
//            the floor of a comparison that reads nothing
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/fileutil.h"
#include "manifest/manifest.h"
#include "manifest/verified_files.h"
#include "platform/debug.h"
#include "platform/file_identity.h"
#include "files/md5.h"

namespace {
// Swallows debug lines, so that writing them adds nothing to the measured time.
void quiet(const char*) {}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int statWalk(manifest::ModuleManifest& manifest, const std::string& root) {
  // Pointers into the manifest: they hold only while its assets stay unchanged. Gathering them
  // before the clock starts keeps the walk over the maps out of the result.
  std::vector<const std::string*> paths;
  for (const auto& [key, asset] : manifest.assets) {
    // A compressed asset adds only the paths of its content, not its own.
    if (!asset.compressed) paths.push_back(&asset.path);
    for (const auto& [name, content] : asset.content) paths.push_back(&content.path);
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t files = 0;
  for (const std::string* path : paths) {
    platform::FileIdentity identity;
    // A directory or other non-regular entry at a listed path doesn't count as found, so the exit
    // code becomes 1.
    if (platform::fileIdentity(files::withNativeSeparators(root + *path), identity) && identity.regularFile) ++files;
  }
  std::fprintf(stderr, "stat walk: %zu listed, %zu files, %.3f s\n", paths.size(), files, secondsSince(start));
  return files == paths.size() ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  const bool record = argc > 1 && std::strcmp(argv[1], "--record") == 0;
  const bool walk = argc > 1 && std::strcmp(argv[1], "--stat-walk") == 0;
  // Index of the file list: with a flag the list, root and thread count are arguments 2, 3 and 4,
  // without one 1, 2 and 3.
  const int first = record || walk ? 2 : 1;
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: %s [--record | --stat-walk] <file-list> <root/> [threads]\n", argv[0]);
    return 2;
  }
  // An omitted count and text that is no number both give 0.
  unsigned threads = argc > first + 2 ? static_cast<unsigned>(std::strtoul(argv[first + 2], nullptr, 10)) : 0;
  if (!files::Md5Hasher::instance().load()) return 2;
  manifest::ModuleManifest manifest(argv[first]);
  if (!manifest.isValid()) return 1;
  const std::string root = argv[first + 1];
  if (walk) return statWalk(manifest, root);
  platform::setDebugSink(quiet);
  // The clock covers opening and saving the record as well as the diff; loading the list, sorting
  // and printing stay outside.
  auto start = std::chrono::steady_clock::now();
  manifest::VerifiedFiles verified;
  if (record) verified.open(root, manifest::VerifySettings::fromEnvironment());
  // Without --record the diff gets a null pointer, and the unopened record is neither used nor
  // saved.
  manifest::diff_map diff = manifest.genDiff(root, threads, record ? &verified : nullptr);
  if (record) verified.save();
  double seconds = secondsSince(start);
  std::vector<std::string> keys;
  for (const auto& e : diff) keys.push_back(e.first);
  // Sorted, so that the printed order doesn't depend on the map's and two runs can be compared
  // line by line.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) std::printf("%s\n", k.c_str());
  std::printf("total %lld\n", static_cast<long long>(manifest.totalDiffBytes));
  // Timings go to stderr: they change from run to run, while stdout holds just the keys and the
  // total.
  std::fprintf(stderr, "diff: %zu assets, %zu differ, %.3f s", manifest.assets.size(), diff.size(), seconds);
  if (record) {
    std::fprintf(stderr, "; %s check, %zu taken from the record, %zu hashed, %zu recorded",
                 verified.fullCheck() ? "full" : "quick", verified.taken(), verified.hashed(), verified.size());
  }
  std::fprintf(stderr, "\n");
  return 0;
}
