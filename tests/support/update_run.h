// What a test needs to drive an update::UpdateRun to its end against servers on 127.0.0.1: an
// observer that records every report, workers the test runs or joins itself (so that nothing of a
// run outlives its test), the servers as the run is given them, and a release folder published
// as the publisher does it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "update/chunk_index.h"
#include "update/update_run.h"

namespace testing_support {

// Every report of a run, in order: "tip | progress" texts, "title | text" boxes, and the ends
// ("installer", "finished"). Reports come from the run's workers: read the lists once the run is
// over.
class RecordingObserver : public update::RunObserver {
 public:
  void showTexts(const std::string& tip, const std::string& progress) override;
  void runFailed(const std::string& text, const std::string& title) override;
  void installerReady() override;
  void updateFinished() override;

  struct Reports {
    std::vector<std::string> texts, boxes, ends;
  };
  // What was reported so far, leaving the lists empty for the next run.
  Reports take();

  std::vector<std::string> texts;
  std::vector<std::string> boxes;
  std::vector<std::string> ends;

 protected:
  mutable std::mutex m_mutex;

 private:
  void add(std::vector<std::string>& to, std::string what);
};

// Work the run starts, queued and done on the test's own thread, one piece after the other, when
// runAll is called (work may queue more). Deterministic, and a run's threads can't outlive it.
class InlineWorkers {
 public:
  update::UpdateRun::StartThread starter();
  void runAll();

 private:
  std::deque<std::function<void()>> m_pending;
};

// Work the run starts, on threads of its own as in the launcher, joined by the test.
class JoinedWorkers {
 public:
  ~JoinedWorkers() { joinAll(); }
  update::UpdateRun::StartThread starter();
  // A worker may start the next one (the driver starts the download thread): until none is left.
  void joinAll();

  bool refuse = false;  // as a system out of threads would; set before the run starts

 private:
  std::mutex m_mutex;
  std::vector<std::thread> m_workers;
};

// The shares of the download texts ("正在下载资源 | （N%）") among `texts`, in order.
std::vector<int> downloadShares(const std::vector<std::string>& texts);
// The bar as a player must see it: it starts at 0, never steps back, and reaches 100 only once the
// last byte is in (`endsAtHundred`: one item's bar may; several items leave 100 to the count-up).
void expectBarFollowsBytes(const std::vector<std::string>& texts, bool endsAtHundred);

// The run's version and file hosts, both the test server.
update::ServerSettings loopbackServers(const HttpServer& server);

// The file list of the release in `folder`, as the publisher builds it (a failure fails the test).
std::string publishList(const std::string& folder);

// Writes the chunk index of `site`/`folder`/`path` beside it, as the publisher names it, and
// returns the catalogue's entry for it (a failure fails the test).
update::CatalogueEntry publishChunkIndex(const TempDir& site, const std::string& folder, const std::string& path);
// The same file's block index; its catalogue line goes after every chunk index's.
update::CatalogueEntry publishBlockIndex(const TempDir& site, const std::string& folder, const std::string& path);

}  // namespace testing_support
