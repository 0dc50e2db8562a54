// Diagnostic lines carry texts from outside (listed paths, server answers): whatever those hold,
// a line stays one line and never steers the terminal it reaches.
#include "platform/debug.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::DebugCapture;

TEST(DebugLineEscapes, OutsideTextCanNeitherStartALineNorSteerATerminal) {
  struct Case {
    const char* what;
    std::string text;
    std::string written;
  } cases[] = {
      {"a forged line of the unattended output", "a.txt\nbox: 提示 | done", "a.txt\\nbox: 提示 | done"},
      {"carriage return and tab", "x\ry\tz", "x\\ry\\tz"},
      {"terminal escape", "\x1b[2Jgone", "\\x1b[2Jgone"},
      {"other control bytes and DEL", std::string("a\x01\x07\x08\x7f", 5) + "b", "a\\x01\\x07\\x08\\x7fb"},
      {"C1 control as UTF-8 (CSI)",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"UTF-8 text passes unchanged", "正在下载资源 é \xc2\xa0", "正在下载资源 é \xc2\xa0"},
      {"backslashes of Windows paths stay single", "C:\\QEVDON\\a.txt", "C:\\QEVDON\\a.txt"},
  };
  for (const Case& c : cases) {
    DebugCapture capture;
    debugLine("path: %s\n", c.text.c_str());
    EXPECT_EQ(capture.text(), "path: " + c.written + "\n") << c.what;
  }
}

TEST(DebugLineEscapes, OnlyTheLineBreaksThatEndTheLineStay) {
  struct Case {
    std::string format;
    std::string written;
  } cases[] = {
      {"one\n", "one\n"},
      {"one", "one"},
      {"one\n\n", "one\n\n"},  // a line that ends in a blank one
      {"one\ntwo\n", "one\\ntwo\n"},
      {"one\n\nbox: x", "one\\n\\nbox: x"},
      {"\n", "\n"},
  };
  for (const Case& c : cases) {
    DebugCapture capture;
    debugLine("%s", c.format.c_str());
    EXPECT_EQ(capture.text(), c.written);
  }
}

TEST(DebugLineEscapes, ALineOfControlBytesIsWrittenWhole) {
  // 1,023 bytes that each become four: nothing is cut after the escaping.
  DebugCapture capture;
  debugLine("%s", std::string(2000, '\x1b').c_str());
  std::string expected;
  for (int i = 0; i < 1023; ++i) expected += "\\x1b";
  EXPECT_EQ(capture.text(), expected);
}

}  // namespace
