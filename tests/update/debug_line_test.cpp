/*
 * Checks through captured output that debugLine expands printf formats, cuts text at 1023
 * characters and keeps lines from concurrent threads unbroken.
 */
#include "platform/debug.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::DebugCapture;

TEST(DebugLine, FormatsLikePrintf) {
  DebugCapture capture;
  debugLine("ModuleManifest::genDiff path: %s len: %lld\n", "a.txt", -5LL);
  EXPECT_EQ(capture.text(), "ModuleManifest::genDiff path: a.txt len: -5\n");
}

TEST(DebugLine, CutsAt1023Characters) {
  DebugCapture capture;
  // The longest text that still arrives uncut.
  std::string exact(1023, 'x');
  debugLine("%s", exact.c_str());
  EXPECT_EQ(capture.text(), exact);

  DebugCapture longer;
  debugLine("%s\n", std::string(5000, 'y').c_str());
  EXPECT_EQ(longer.text(), std::string(1023, 'y')) << "cut, terminated, and the line end lost with the rest";
}

TEST(DebugLine, LinesFromManyThreadsArriveWhole) {
  DebugCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied, as the loop goes on changing it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) debugLine("thread %d line %03d\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::string text = capture.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
  for (int t = 0; t < 4; ++t) {
    EXPECT_NE(text.find("thread " + std::to_string(t) + " line 099\n"), std::string::npos);
  }
}

}  // namespace
