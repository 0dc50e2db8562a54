#include <gtest/gtest.h>

#include <regex>

#include "app/crash_dump.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tests/support/temp_dir.h"
#include "update/fileutil.h"

namespace {

using testing_support::TempDir;

TEST(CrashDump, NameCarriesTheLocalTimeAndTheProcess) {
  struct Case {
    platform::LocalTime time;
    std::uint32_t pid;
    const char* name;
  } cases[] = {
      {{2024, 5, 27, 9, 5, 3}, 4321, "Dump-2024-05-27-09-05-03-4321.dmp"},
      {{1999, 12, 31, 23, 59, 59}, 7, "Dump-1999-12-31-23-59-59-7.dmp"},
  };
  for (const Case& c : cases) {
    char buffer[128];
    crashDumpName(c.time, c.pid, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.name);
  }
}

std::vector<std::string> dumpsIn(const std::string& dir) {
  std::vector<std::string> dumps;
  platform::DirectoryReader reader(dir);
  platform::DirectoryEntry entry;
  while (reader.next(entry)) {
    if (entry.name.rfind("Dump-", 0) == 0) dumps.push_back(entry.name);
  }
  return dumps;
}

TEST(CrashDump, AFaultLeavesADumpInTheCurrentDirectoryAndExitsWithZero) {
  TempDir where;
  TempDir output;
  std::string exe = platform::executablePath();
  exe = exe.substr(0, exe.find_last_of("/\\") + 1) + "crash_probe" + platform::kExecutableSuffix;
  const platform::ProcessResult result = platform::runProcess({exe, where.path()}, output / "out.txt", 120000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::vector<std::string> dumps = dumpsIn(where.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::regex_match(dumps[0], std::regex(R"(Dump-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d+\.dmp)"))) << dumps[0];
  platform::InputFile dump(where / dumps[0]);
  EXPECT_GT(dump.size(), 0);
}

}  // namespace
