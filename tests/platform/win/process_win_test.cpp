#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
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

}  // namespace
