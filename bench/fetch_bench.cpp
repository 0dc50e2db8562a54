// Times the download phase of an update run: the version check and the file-list comparison
// first (not timed), then the download thread over the whole list.
// usage: brannock-bench-fetch        (servers from BRANNOCK_VERSION_SERVER / BRANNOCK_FILE_SERVER,
//                                     the installation from the usual place)
// Prints: <items> <arrived> <seconds> <end>, the end being "finished", "installer" or "box".
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "files/md5.h"
#include "update/update_run.h"

namespace {

class Quiet : public update::RunObserver {
 public:
  void showTexts(const std::string&, const std::string&) override {}
  void runFailed(const std::string&, const std::string&) override { end = "box"; }
  void installerReady() override { end = "installer"; }
  void updateFinished() override { end = "finished"; }
  std::string end = "none";
};

}  // namespace

int main() {
  if (!files::Md5Hasher::instance().load()) return 2;
  auto observer = std::make_shared<Quiet>();
  auto run = std::make_shared<update::UpdateRun>(observer, update::ServerSettings::fromEnvironment(),
                                                 [](std::function<void()> work) {
                                                   work();
                                                   return true;
                                                 });
  std::optional<manifest::ModuleManifest> list = run->checkVersion();
  if (!list) {
    std::fprintf(stderr, "no valid file list\n");
    return 1;
  }
  const int items = run->syncFileList(*list) == update::UpdateRun::FileListSync::toFetch ? run->downloadTotal() : 0;
  const auto start = std::chrono::steady_clock::now();
  if (items > 0) run->downloadThread();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %d %.3f %s\n", items, run->downloadDone(), seconds, items > 0 ? observer->end.c_str() : "finished");
  return 0;
}
