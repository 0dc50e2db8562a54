/*
 * Supplies both ends of an update run under test: the workers it runs on, the observer it reports
 * to, and the published files it fetches. A test hands a starter() to the run, then calls runAll
 * or joinAll to bring the work to its end. The texts recorded on the way can go to
 * expectBarFollowsBytes, which checks the percentages downloadShares finds in them.
 */
#include "tests/support/update_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include "files/fileutil.h"
#include "files/md5.h"
#include "platform/fs.h"
#include "tools/publish/publish.h"
#include "update/release_statement.h"

namespace testing_support {

void RecordingObserver::showTexts(const std::string& tip, const std::string& progress) {
  add(texts, tip + " | " + progress);
}
void RecordingObserver::runFailed(const std::string& text, const std::string& title) {
  add(boxes, title + " | " + text);
}
void RecordingObserver::installerReady() { add(ends, "installer"); }
void RecordingObserver::updateFinished() { add(ends, "finished"); }

RecordingObserver::Reports RecordingObserver::take() {
  // One lock covers all three lists, so a report arriving from a worker falls wholly into this
  // batch or wholly into the next.
  std::lock_guard<std::mutex> lock(m_mutex);
  Reports reports{std::move(texts), std::move(boxes), std::move(ends)};
  texts.clear();
  boxes.clear();
  ends.clear();
  return reports;
}

void RecordingObserver::add(std::vector<std::string>& to, std::string what) {
  std::lock_guard<std::mutex> lock(m_mutex);
  to.push_back(std::move(what));
}

update::UpdateRun::StartThread InlineWorkers::starter() {
  // The returned function holds a pointer to this object, which must outlive every call of it.
  return [this](std::function<void()> work) {
    m_pending.push_back(std::move(work));
    return true;
  };
}

void InlineWorkers::runAll() {
  while (!m_pending.empty()) {
    // The work is moved out and popped before it runs, because it may push more onto the same
    // queue; the loop then picks that up too.
    std::function<void()> work = std::move(m_pending.front());
    m_pending.pop_front();
    work();
  }
}

update::UpdateRun::StartThread JoinedWorkers::starter() {
  return [this](std::function<void()> work) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returning false tells the caller that no thread was started; the work is dropped.
    if (refuse) return false;
    m_workers.emplace_back(std::move(work));
    return true;
  };
}

void JoinedWorkers::joinAll() {
  for (;;) {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The threads are taken out under the lock but joined without it: a worker starting another
      // needs the same mutex, and joining while holding it would deadlock. Whatever a worker
      // started is in m_workers by the time its join returns, so the next round finds it, and an
      // empty round means none is left.
      workers.swap(m_workers);
    }
    if (workers.empty()) return;
    for (auto& t : workers) t.join();
  }
}

std::vector<int> downloadShares(const std::vector<std::string>& texts) {
  const std::string tip = "正在下载资源 | （";
  std::vector<int> shares;
  for (const std::string& text : texts) {
    // The text must begin with the prefix, in the "tip | progress" form showTexts records.
    // std::atoi then stops at the first non-digit, so "42%）" gives 42.
    if (text.rfind(tip, 0) == 0) shares.push_back(std::atoi(text.c_str() + tip.size()));
  }
  return shares;
}

void expectBarFollowsBytes(const std::vector<std::string>& texts, bool endsAtHundred) {
  const std::vector<int> shares = downloadShares(texts);
  // Stops here on an empty list, since front() and back() below need an element.
  ASSERT_FALSE(shares.empty());
  EXPECT_EQ(shares.front(), 0) << "the bar starts empty";
  for (std::size_t i = 1; i < shares.size(); ++i) EXPECT_GE(shares[i], shares[i - 1]) << "the bar stepped back";
  // The last share is left out, so 0, 40, 100 passes when endsAtHundred is set, but 0, 100, 100
  // fails.
  for (std::size_t i = 0; i + 1 < shares.size(); ++i) EXPECT_LT(shares[i], 100) << "full before the end";
  if (!endsAtHundred) {
    EXPECT_LT(shares.back(), 100) << "several items leave 100 to the count-up";
  }
}

update::ServerSettings loopbackServers(const HttpServer& server) {
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  return {host, host};
}

std::string publishList(const std::string& folder) {
  std::ostringstream out, err;
  // EXPECT is used because a failing ASSERT can't return from a function that has a result.
  EXPECT_EQ(runPublish({"build", folder}, PublishIo{out, err, false}), 0) << err.str();
  return out.str();
}

namespace {

// Publishes an index of the file at `path` (its bytes made by `format` from the file's chunks) and
// gives its catalogue line.
update::CatalogueEntry publishIndex(const TempDir& site, const std::string& folder, const std::string& path,
                                    bool withBlocks, std::string (*format)(const update::ChunkIndex&)) {
  const std::string published = site / (folder + "/" + path);
  update::ChunkIndex index;
  EXPECT_TRUE(update::chunkFile(published, index, withBlocks)) << published;
  const std::string bytes = format(index);
  const update::FileDigest digest = update::digestOfText(bytes);
  // The size and MD5 describe the published file, while the digest's length and SHA-256 describe
  // the index text.
  update::CatalogueEntry entry{path, platform::InputFile(published).size(), files::getFileMd5(published), digest.len,
                               digest.sha256};
  // The index's name is derived from the entry, so the entry must be complete before the file can
  // be written.
  site.write(folder + "/" + update::chunkIndexName(entry), bytes);
  return entry;
}

}  // namespace

update::CatalogueEntry publishChunkIndex(const TempDir& site, const std::string& folder, const std::string& path) {
  return publishIndex(site, folder, path, false, update::formatChunkIndex);
}

update::CatalogueEntry publishBlockIndex(const TempDir& site, const std::string& folder, const std::string& path) {
  // The flag and the formatter belong together: blocks are requested from chunkFile only for the
  // block format.
  return publishIndex(site, folder, path, true, update::formatBlockIndex);
}

}  // namespace testing_support
