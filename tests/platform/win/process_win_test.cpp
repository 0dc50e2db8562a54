#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/eventually.h"
#include "tests/support/built_programs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::builtProgram;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(MarkExecutableIfProgram, NothingToDoOnWindows) {
  TempDir dir;
  std::string path = dir.write("tool.exe", "MZ");
  EXPECT_TRUE(platform::markExecutableIfProgram(path));
  platform::InputFile file(path);
  EXPECT_EQ(file.size(), 2);
}

TEST(StartProcess, SystemAddsTheExeSuffix) {
  // CreateProcess's own rule: a program named without an extension is looked for with ".exe".
  TempDir dir;
  std::string report = dir / "report.txt";
  ScopedEnv reportTo("BRANNOCK_PROBE_REPORT", report);
  std::string probe = builtProgram("process_probe");  // named without its ".exe"
  bool started = platform::startProcess(probe + " x", "");
  ASSERT_TRUE(started);
  // The report appears whole, by a rename, and can't be opened for a moment after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (text.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::InputFile file(report);
    text.assign(4096, '\0');
    std::ptrdiff_t n = file.read(text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  EXPECT_NE(text.find("exe [" + probe + ".exe]"), std::string::npos) << text;
}

// What a program started lives on when the program ends by itself (a launcher's client must),
// and ends with it when the program is killed for overstaying (tests install over it next).
TEST(RunProcess, AKilledProgramTakesWhatItStartedWithIt) {
  TempDir dir;
  const std::string report = dir / "report.txt";
  ScopedEnv reportTo("BRANNOCK_PROBE_REPORT", report);
  const std::string probe = builtProgram("process_probe.exe");
  // The started probe names itself in its arguments; the report is renamed into place whole.
  const auto startedOneReported = [&](std::chrono::seconds within) {
    return testing_support::eventually(
        [&] { return testing_support::fileBytes(report).find("[second]") != std::string::npos; }, within);
  };

  platform::ProcessResult ended = platform::runProcess({probe, "start:sleep:1000 second"}, dir / "out.txt", 30000);
  ASSERT_EQ(ended.exitCode, 0) << ended.output;
  EXPECT_TRUE(startedOneReported(std::chrono::seconds(30)));

  platform::removeFile(report);
  platform::ProcessResult killed =
      platform::runProcess({probe, "start:sleep:3000 second", "sleep:60000"}, dir / "out.txt", 2000);
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_FALSE(startedOneReported(std::chrono::seconds(6)));
}

}  // namespace
