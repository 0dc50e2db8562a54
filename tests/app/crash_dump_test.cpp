/*
 * Checks the names of crash dumps directly, and the dumps themselves by running the separate
 * crash_probe program, since a real crash would end the test process. Each run gets a fresh
 * directory for its dumps and another for its output. The tests then judge the exit code, the
 * names found and the first bytes of each dump.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/crash_dump.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tests/support/built_programs.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"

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
    // Position 0 makes this a prefix test, so other files in the directory aren't counted.
    if (entry.name.rfind("Dump-", 0) == 0) dumps.push_back(entry.name);
  }
  return dumps;
}

std::string probePath() {
  return testing_support::builtProgram(std::string("crash_probe") + platform::kExecutableSuffix);
}

std::string contentOf(const std::string& path) {
  platform::InputFile file(path);
  std::string text;
  char buffer[4096];
  for (std::ptrdiff_t n; (n = file.read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// A text dump elsewhere, a minidump ("MDMP") on Windows.
bool looksLikeADump(const std::string& content) {
  return content.rfind("signal: ", 0) == 0 || content.rfind("MDMP", 0) == 0;
}

TEST(CrashDump, EveryKindOfCrashLeavesOneDumpAndExitsWithZero) {
  // "fault" matches none of the probe's special modes and falls through to its final fault; the
  // other two crash on a worker thread before that.
  const char* modes[] = {"fault", "terminate", "overflow"};
  for (const char* mode : modes) {
    TempDir where;
    TempDir output;
    const platform::ProcessResult result =
        platform::runProcess({probePath(), where.path(), mode}, output / "out.txt", 120000);
    ASSERT_TRUE(result.started);
    // The probe returns 3 if it survives its fault and 2 without a directory, so 0 shows that the
    // crash was handled.
    EXPECT_EQ(result.exitCode, 0) << mode << ": " << result.output;
    const std::vector<std::string> dumps = dumpsIn(where.path());
    ASSERT_EQ(dumps.size(), 1u) << mode;
    EXPECT_TRUE(std::regex_match(dumps[0], std::regex(R"(Dump-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d+\.dmp)"))) << dumps[0];
    EXPECT_TRUE(looksLikeADump(contentOf(where / dumps[0]))) << mode;
  }
}

TEST(CrashDump, ADumpIsNeverWrittenThroughAnExistingFileOrLink) {
  // Links (or, where links need privileges, files) wait under the names the dump would take in
  // the next seconds: none of them and nothing they lead to is touched; the dump gets a name of
  // its own beside them.
  TempDir where;
  TempDir elsewhere;
  TempDir output;
  const std::string target = elsewhere / "precious.txt";
  ASSERT_TRUE(platform::writeWholeFile(target, "precious"));
  const platform::ProcessResult result =
      platform::runProcess({probePath(), where.path(), "plant", target}, output / "out.txt", 120000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(contentOf(target), "precious");
  std::vector<std::string> made;
  for (const std::string& name : dumpsIn(where.path())) {
    const std::string content = contentOf(where / name);
    // Reading a planted link follows it to the target, and a planted copy has the same text, so
    // both are recognised here.
    if (content == "precious") continue;  // planted
    made.push_back(name);
    EXPECT_TRUE(looksLikeADump(content)) << name;
    // The optional last number allows for a dump whose plain name was already taken by a planted
    // entry.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Dump-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d+(-\d+)?\.dmp)"))) << name;
  }
  EXPECT_EQ(made.size(), 1u);
}

}  // namespace
