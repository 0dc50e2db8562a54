// The log for support: one per run, the run before kept, bounded, its owner's alone, and never
// written through something planted at its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files/fileutil.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "update/download.h"
#include "update/run_log.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using testing_support::TempDir;

std::string logOf(const TempDir& dir, const char* name = update::kRunLogName) {
  return files::readWholeFile(dir / name);
}

TEST(RunLog, EachRunWritesItsOwnAndKeepsTheOneBefore) {
  TempDir dir;
  const std::string directory = dir.path() + platform::kPathSeparator;
  {
    update::RunLog log;
    log.begin(directory);
    log.line("first run");
  }
  {
    update::RunLog log;
    log.begin(directory);
    log.line("second run\nforged line");
    update::TransferOutcome outcome;
    outcome.address = "https://user:secret@files.example:8443/r/a%23b.pak?1797558209";
    outcome.status = 503;
    outcome.retryAfterSeconds = 2;
    log.transfer("a#b.pak", outcome);
  }
  const std::string now = logOf(dir);
  EXPECT_NE(now.find(" second run forged line\n"), std::string::npos) << "a line stays one line: " << now;
  EXPECT_NE(now.find(" a#b.pak: https://files.example:8443/r/a%23b.pak -> 503 (retry after 2 s)\n"),
            std::string::npos)
      << now;
  EXPECT_EQ(now.find("secret"), std::string::npos) << "no password, no query";
  EXPECT_EQ(now.find("first run"), std::string::npos);
  EXPECT_NE(logOf(dir, update::kPreviousRunLogName).find(" first run\n"), std::string::npos);
  // Lines begin with the time.
  EXPECT_EQ(now.size() > 20 && now[4] == '-' && now[13] == ':', true) << now;

#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat((dir / update::kRunLogName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the owner's alone";
#endif
}

TEST(RunLog, StopsAtItsSize) {
  TempDir dir;
  update::RunLog log;
  log.begin(dir.path() + platform::kPathSeparator);
  const std::string line(1000, 'x');
  for (int i = 0; i < 2000; ++i) log.line(line);
  const std::string written = logOf(dir);
  EXPECT_LE(static_cast<std::int64_t>(written.size()), update::kRunLogCap);
  EXPECT_GT(static_cast<std::int64_t>(written.size()), update::kRunLogCap - 2000);
  EXPECT_NE(written.find("the log stops here"), std::string::npos);
}

TEST(RunLog, NothingPlantedAtItsNameIsWrittenThrough) {
  TempDir dir, elsewhere;
  const std::string target = elsewhere.write("victim.txt", "keep");
  std::error_code error;
  std::filesystem::create_directory(std::filesystem::u8path(dir / update::kRunLogName), error);
  std::filesystem::create_symlink(std::filesystem::u8path(target),
                                  std::filesystem::u8path(dir / update::kPreviousRunLogName), error);
  update::RunLog log;
  log.begin(dir.path() + platform::kPathSeparator);
  log.line("written nowhere");
  EXPECT_EQ(files::readWholeFile(target), "keep");
  EXPECT_EQ(platform::fileKind(dir / update::kRunLogName), platform::FileKind::directory);
}

TEST(LoggableAddress, KeepsServerAndPathOnly) {
  struct Case {
    const char* address;
    const char* logged;
  } cases[] = {
      {"http://127.0.0.1:8080/r/a.pak?123", "http://127.0.0.1:8080/r/a.pak"},
      {"https://u:p@cdn.example/r/tesselFiles.txt?time=202612180101?123", "https://cdn.example/r/tesselFiles.txt"},
      {"https://token@cdn.example/", "https://cdn.example/"},
      {"https://cdn.example/r/mail@host.pak", "https://cdn.example/r/mail@host.pak"},
      {"http://cdn.example/r/x#frag", "http://cdn.example/r/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(update::loggableAddress(c.address), c.logged) << c.address;
}

}  // namespace
