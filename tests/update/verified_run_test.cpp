// The record of verified files in a whole update run: what the run wrote is recorded at the digest
// it was verified at, so that the next start takes it without reading it.
#include <gtest/gtest.h>

#include <map>

#include "files/digest.h"
#include "files/md5.h"
#include "manifest/verified_files.h"
#include "platform/file_identity.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/install_dir.h"
#include "tests/support/update_run.h"
#include "update/update_run.h"

namespace {

using testing_support::HttpServer;
using testing_support::InstallDir;
using testing_support::TempDir;

class VerifiedRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  VerifiedRunTest() : server(site.path()) {
    // An installed game of enough files that a run is an update; all of them as listed.
    for (int i = 0; i < 30; ++i) {
      const std::string path = "data/f" + std::to_string(i) + ".dat";
      d.write(path, path);
      site.write("r/" + path, path);
    }
    d.write("data/changed.pak", "old bytes");
    site.write("r/data/changed.pak", "new bytes, longer");
    site.write("r/tesselFiles.txt", testing_support::publishList(site / "r"));
    site.write("r/marlInstall.exe", "installer");
    site.write("pc-spread-version-update/version/3.6.0.0/updates.txt", server.baseUrl() + "/r/\n");
    // Files written a moment ago are hashed again next time rather than recorded.
    const platform::FileTime written = platform::currentTime();
    EXPECT_TRUE(testing_support::eventually([&] {
      const platform::FileTime now = platform::currentTime();
      return (now.seconds - written.seconds) * 1000000000 + now.nanoseconds - written.nanoseconds >= 150000000;
    }));
  }

  // One run of the launcher's update to its end; the names it fetched.
  std::vector<std::string> run() {
    testing_support::InlineWorkers workers;
    auto run = std::make_shared<update::UpdateRun>(observer, testing_support::loopbackServers(server), workers.starter());
    run->start();
    workers.runAll();
    std::vector<std::string> names;
    for (const update::DownloadItem& item : run->downloads()) names.push_back(item.name);
    return names;
  }

  InstallDir d;
  TempDir site;
  HttpServer server;
  std::shared_ptr<testing_support::RecordingObserver> observer = std::make_shared<testing_support::RecordingObserver>();
};

TEST_F(VerifiedRunTest, AFileTheRunWroteIsTakenAtItsListedDigestNextTime) {
  testing_support::DebugCapture first;
  EXPECT_EQ(run(), std::vector<std::string>{"data/changed.pak"});
  EXPECT_EQ(observer->take().ends, std::vector<std::string>{"finished"});
  EXPECT_NE(first.text().find("verified files: full check, 0 taken from the record, 31 hashed\n"), std::string::npos)
      << first.text();

  manifest::VerifiedFiles record;
  EXPECT_EQ(record.open(d.path(), manifest::VerifySettings{}), manifest::VerifiedFiles::Loaded::record);
  platform::FileIdentity written;
  ASSERT_TRUE(platform::fileIdentity(d / "data/changed.pak", written));
  const manifest::VerifiedFiles::Entry* entry = record.trusted("data/changed.pak", written);
  ASSERT_NE(entry, nullptr) << "recorded as the run left it";
  EXPECT_EQ(files::hexOf(entry->md5), files::getFileMd5(site / "r/data/changed.pak"));

  testing_support::DebugCapture second;
  EXPECT_EQ(run(), std::vector<std::string>{});
  EXPECT_EQ(observer->take().ends, std::vector<std::string>{"finished"});
  EXPECT_NE(second.text().find("verified files: quick check, 31 taken from the record, 0 hashed\n"), std::string::npos)
      << second.text();
}

}  // namespace
