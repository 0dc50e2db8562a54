/*
 * Builds made-up releases and judges an installation after a launcher run. A test makes two file
 * sets with release() and changed() and hands them to prepare(), which installs one, publishes the
 * other and stores the digests of both in `before` and `listed`. The expect functions compare
 * later snapshots with those two maps, so prepare() has to come before the run. The others search
 * the installation for leftovers by file name, or count game file requests in the server's log.
 */
#include "tests/reliability/update_fixture.h"

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "files/fileutil.h"
#include "files/md5.h"
#include "platform/fs.h"
#include "update/chunk_index.h"
#include "update/release_switch.h"
#include "tests/support/update_run.h"

namespace reliability {

using testing_support::builtProgram;
using testing_support::fileBytes;
namespace fs = std::filesystem;

// Compared whole with the lines boxesOf() picks from a run's output, so the "box: " prefix is part
// of each text.
const char* const kDownloadBox = "box: 系统错误 | 下载遇到问题，请检查网络后重试！";
const char* const kFileListBox = "box: 提示 | 获取更新配置文件失败！请检查网络后重试！";
const char* const kDiskBox = "box: 提示 | 磁盘空间不足，请清理磁盘后重试！";
const char* const kVersionCheckBox = "box: 提示 | 获取升级配置文件失败！请检查网络后重试！";

namespace {

// Bytes that differ from flavour to flavour and from file to file, and don't compress to nothing.
std::string contentOf(const std::string& seed, std::size_t size) {
  // The seed is folded into the state byte by byte, then shifts and xors step the state once per
  // output byte. The same seed and size give the same bytes every time.
  std::uint64_t state = 1469598103934665603ULL;
  for (unsigned char c : seed) state = (state ^ c) * 1099511628211ULL;
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

}  // namespace

// The version and the client don't depend on `flavour`: release("a") and release("b") differ in
// `count` + 2 files, 32 by default.
Files release(const std::string& flavour, int count, std::size_t size, bool realClient) {
  Files files;
  for (int i = 0; i < count; ++i) {
    const std::string name = "data/f" + std::to_string(i) + ".pak";
    files[name] = contentOf(flavour + name, size);
  }
  files["maps/sea reef.dat"] = "reef " + flavour;
  files["资源/角色.pak"] = "角色 " + flavour;
  files["VERSION"] = "3.6.0.0\n";
  files["Tessel.exe"] = realClient ? fileBytes(builtProgram("Tessel.exe")) : "not a program";
  return files;
}

Files changed(Files files, const std::vector<std::string>& paths) {
  // at() throws for a path the release lacks, so a misspelt name fails the test instead of adding
  // a file. The suffix makes the file 10 bytes longer.
  for (const std::string& path : paths) files.at(path) += " (patched)";
  return files;
}

UpdateFixture::UpdateFixture() {
  // The client stand-in leaves the family at once; nothing of it outlives a run for long.
  setenv("BRANNOCK_CLIENT_STAY_MS", "0");
}

// The digests are taken here once. A test that rewrites the published list afterwards is still
// judged by the list as it was at this point.
void UpdateFixture::prepare(const Files& old, const Files& fresh) {
  install(old);
  publish(fresh, "r/", false);
  serverList(filesUrl() + "\n");
  before = installed();
  listed = listedDigests();
}

void UpdateFixture::expectOldOrNew(const Files& now, const std::string& failing) const {
  for (const auto& [path, digest] : now) {
    const auto old = before.find(path);
    const auto fresh = listed.find(path);
    // A path missing from a map counts as no match there, so a file in neither map fails the check
    // below.
    const bool asBefore = old != before.end() && old->second == digest;
    const bool asListed = fresh != listed.end() && fresh->second == digest;
    EXPECT_TRUE(asBefore || asListed) << path << " is neither the installed nor the listed file";
    if (path == failing) {
      EXPECT_TRUE(asBefore) << path << " must keep its old bytes";
    }
    if (old == before.end() && !asListed) {
      ADD_FAILURE() << path << " appeared";
    }
  }
  // Between moving the installed copy aside and the new one in, a file is absent for a moment; a
  // kill there leaves the journal, and the next start completes the switch first.
  for (const auto& [path, digest] : before) {
    EXPECT_TRUE(now.count(path) || switchUnderWay()) << path << " went missing";
  }
}

void UpdateFixture::expectUnchanged() const { EXPECT_EQ(installed(), before); }

// The listed digests go over the earlier ones: {a:1, b:2} before and {b:3, c:4} listed give {a:1,
// b:3, c:4}.
Files UpdateFixture::updatedDigests() const {
  Files expected = before;
  for (const auto& [path, digest] : listed) expected[path] = digest;
  return expected;
}

bool UpdateFixture::isUpdated(const Files& now) const { return now == updatedDigests(); }

void UpdateFixture::expectUpdated() const { EXPECT_EQ(installed(), updatedDigests()); }

void UpdateFixture::expectNoPartials() const {
  EXPECT_EQ(testing_support::partialFilesBelow(d.path()), std::vector<std::string>{});
}

void UpdateFixture::expectNoSwitchLeftovers() const {
  std::vector<std::string> left;
  std::error_code error;
  const fs::path root = fs::u8path(d.path());
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().u8string();
    const auto endsWith = [&](const std::string& suffix) {
      return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (name == update::kSwitchJournalName || name == update::kRetiredListName || endsWith(".staged") ||
        endsWith(".retired")) {
      left.push_back(it->path().lexically_relative(root).u8string());
    }
  }
  // Comparing with an empty list makes a failure print the names that were found.
  EXPECT_EQ(left, std::vector<std::string>{});
}

void UpdateFixture::forgetStagedCopies() const {
  std::vector<fs::path> staged;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(fs::u8path(d.path()), error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().u8string();
    if (name.size() > 8 && name.compare(name.size() - 7, 7, ".staged") == 0) staged.push_back(it->path());
  }
  // Removal waits until the walk is over, because deleting entries under a running directory
  // iterator may or may not change what it still visits.
  for (const fs::path& path : staged) fs::remove(path, error);
}

// Compares the start of the raw target: "/r/data/f3.pak" counts, "/r/tesselFiles.txt" doesn't. A
// file asked for twice counts twice.
int UpdateFixture::gameFileRequests() const {
  int count = 0;
  for (const auto& request : server.requests()) {
    const std::string& target = request.target;
    if (target.rfind("/r/", 0) == 0 && target.rfind("/r/tesselFiles", 0) != 0 &&
        target.rfind("/r/tesselChunks", 0) != 0) {
      ++count;
    }
  }
  return count;
}

bool UpdateFixture::switchUnderWay() const { return files::isFile(d / update::kSwitchJournalName); }

void UpdateFixture::publishChunkIndex(const std::string& path) {
  // The index is made first because the catalogue is formatted from the entry it returns.
  const update::CatalogueEntry entry = testing_support::publishChunkIndex(site, "r", path);
  site.write("r/" + std::string(update::kChunkCatalogueName), update::formatChunkCatalogue({entry}));
}

std::vector<std::string> boxesOf(const platform::ProcessResult& run) {
  return testing_support::linesStarting(run.output, "box:");
}

}  // namespace reliability
