// What a server may send is bounded while it arrives: a capped document, a listed length that
// can't be met, and the deadline that a transfer of known length gets.
#include <gtest/gtest.h>

#include "files/fileutil.h"
#include "tests/support/fetch.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "update/download.h"
#include "update/limits.h"

namespace {

using testing_support::fileBytes;
using testing_support::HttpServer;
using testing_support::TempDir;
using Behaviour = HttpServer::Behaviour;

TEST(BoundedInput, ACappedDocumentFailsWhileItArrivesAndLeavesNothing) {
  TempDir site, local;
  site.write("doc.txt", std::string(100, 'x'));
  HttpServer server(site.path());
  server.on("/endless.txt", Behaviour::endless(std::uint64_t{1} << 40));
  const std::string target = local / "doc.dat";
  struct Case {
    const char* what;
    const char* name;
    std::int64_t cap;
    bool fetched;
  };
  const Case cases[] = {
      {"exactly the cap", "doc.txt", 100, true},
      {"no cap", "doc.txt", -1, true},
      {"one byte over the cap", "doc.txt", 99, false},
      {"a body without end", "endless.txt", 4096, false},
  };
  for (const Case& c : cases) {
    update::DownloadRequest options;
    options.maxBytes = c.cap;
    platform::removeFile(target);
    EXPECT_EQ(update::downloadFile(testing_support::Fetch(server.baseUrl(), c.name, target).like(options)), c.fetched)
        << c.what;
    EXPECT_EQ(files::isFile(target), c.fetched) << c.what;
    EXPECT_EQ(files::listAllFiles(local.path()).size(), c.fetched ? 1u : 0u) << c.what << ": no partial stays";
  }
}

TEST(BoundedInput, ANegativeListedLengthFailsWithoutATransfer) {
  TempDir site, local;
  site.write("a.bin", "abc");
  HttpServer server(site.path());
  const update::ExpectedFile listed{-1, ""};
  EXPECT_FALSE(
      update::downloadFile(testing_support::Fetch(server.baseUrl(), "a.bin", local / "a.bin").expecting(&listed)));
  EXPECT_EQ(server.hits("/a.bin"), 0);
  EXPECT_FALSE(files::isFile(local / "a.bin"));
}

// The deadline never refuses a real release: the largest installer over a slow line fits, and a
// document without a known length has none (only the low-speed abort).
TEST(BoundedInput, DeadlinesLeaveSlowLinesTheirTime) {
  const std::int64_t fourGiB = std::int64_t{4} << 30;
  const double seconds = static_cast<double>(update::transferDeadlineMs(fourGiB)) / 1000;
  EXPECT_GE(seconds, static_cast<double>(fourGiB) / 8192) << "4 GiB at 8 KiB/s";
  EXPECT_EQ(update::transferDeadlineMs(-1), 0);
  EXPECT_GT(update::transferDeadlineMs(std::int64_t{1} << 50), 0) << "no overflow into 'no deadline'";
}

}  // namespace
