/*
 * Pins the text forms of a process stamp, which is a process id with a count of seconds. One form
 * is the JSON status message, which is written exactly and read back leniently; the other is the
 * pid-seconds argument on the client's command line. The tables run from ordinary values to
 * overflowing, malformed and deeply nested input, and the writers' own output is fed to the reader
 * and the command-line check.
 */
#include "ipc/status.h"

#include <gtest/gtest.h>

#include "ipc/handoff.h"
#include "platform/process_info.h"

namespace {

TEST(StatusMessage, IsExactlyTheTwoNumbers) {
  // The last row takes both fields to their limits: the pid prints as unsigned, up to 4294967295,
  // and the seconds as signed, down to -2147483648.
  const struct {
    ipc::ProcessStamp stamp;
    const char* text;
  } cases[] = {
      {{4321, 98765}, "{\"pid\":4321, \"time\":98765}"},
      {{1, 0}, "{\"pid\":1, \"time\":0}"},
      {{4294967295u, -2147483647 - 1}, "{\"pid\":4294967295, \"time\":-2147483648}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::statusMessage(c.stamp), c.text);
  // The size counts the characters between and including the braces, with no terminator or line
  // end.
  EXPECT_EQ(ipc::statusMessage({4321, 98765}).size(), 26u);
  EXPECT_EQ(ipc::stampArgument({4321, 98765}), "4321-98765");
}

TEST(StatusMessage, StampIsThisProcessNow) {
  const ipc::ProcessStamp now = ipc::currentProcessStamp();
  EXPECT_EQ(now.pid, platform::currentProcessId());
  // The counter is cut to its low 32 bits and read as signed so that it can be compared with the
  // stamp's seconds.
  const auto later = static_cast<std::int32_t>(platform::performanceCounterSeconds() & 0xFFFFFFFF);
  EXPECT_GT(now.seconds, 0);
  EXPECT_LE(later - now.seconds, 1) << "a second may pass between the two looks";
  EXPECT_GE(later, now.seconds);
}

TEST(StatusMessage, ParseReadsIntegersAndNothingElse) {
  // Numbers that fit 64 signed bits keep their low 32, so 4294967297 reads as 1 and -1 as
  // 0xFFFFFFFF. One more than the 64-bit maximum reads as 0, as do fractions, strings and missing
  // fields, while the other field is still read. Text after a NUL is ignored, but other trailing
  // text spoils the whole message.
  const struct {
    std::string text;
    bool isObject;
    std::uint32_t pid;
    std::uint32_t time;
  } cases[] = {
      {ipc::statusMessage({4321, 98765}), true, 4321, 98765},
      {"{\"time\":5,\"pid\":7}", true, 7, 5},
      {"  {\"pid\":7, \"time\":5, \"extra\":[1,2]}  ", true, 7, 5},
      {"{\"pid\":7}", true, 7, 0},
      {"{}", true, 0, 0},
      {"{\"pid\":7.0, \"time\":5}", true, 0, 5},
      {"{\"pid\":\"7\", \"time\":true}", true, 0, 0},
      {"{\"pid\":-1, \"time\":-2}", true, 0xFFFFFFFFu, 0xFFFFFFFEu},
      {"{\"pid\":4294967296, \"time\":4294967297}", true, 0, 1},
      {"{\"pid\":9223372036854775807, \"time\":1}", true, 0xFFFFFFFFu, 1},
      {"{\"pid\":9223372036854775808, \"time\":1}", true, 0, 1},
      {"", false, 0, 0},
      {"hello", false, 0, 0},
      {"[4321, 5]", false, 0, 0},
      {"4321", false, 0, 0},
      {"{\"pid\":4321, \"time\":5", false, 0, 0},
      {"{\"pid\":4321, \"time\":5} trailing", false, 0, 0},
      {std::string("{\"pid\":1, \"time\":2}") + '\0' + "garbage", true, 1, 2},
      {std::string(10000, '[') + std::string(10000, ']'), false, 0, 0},
      {"{\"pid\":" + std::string(5000, '[') + std::string(5000, ']') + ", \"time\":3}", true, 0, 3},
      {"{\"pid\":4321, \"time\":" + std::string(10000, '{'), false, 0, 0},
  };
  for (const auto& c : cases) {
    // Some inputs run past 10000 characters, so the trace shows only their start.
    SCOPED_TRACE(c.text.substr(0, 60));
    const ipc::StatusFields fields = ipc::parseStatusMessage(c.text);
    EXPECT_EQ(fields.isObject, c.isObject);
    EXPECT_EQ(fields.pid, c.pid);
    EXPECT_EQ(fields.time, c.time);
  }
}

TEST(ClientCommandLine, CarriesTheStampAfterTheProgram) {
  const std::string line = ipc::clientCommandLine("C:\\Program Files (x86)\\QEVDON\\", {4321, 98765});
  EXPECT_EQ(line, "C:\\Program Files (x86)\\QEVDON\\Tessel.exe 4321-98765");
  EXPECT_TRUE(ipc::clientAcceptsCommandLine(line));
  EXPECT_TRUE(ipc::clientAcceptsCommandLine(
      ipc::clientCommandLine("/home/p/.local/share/QEVDON/", ipc::currentProcessStamp())));
}

TEST(ClientCommandLine, CheckWantsTwoNonZeroNumbers) {
  const std::string exe = "C:\\Program Files (x86)\\QEVDON\\Tessel.exe";
  // The check is looser than the writer: quotes, a prefix such as --stamp=, a third number or one
  // too big for 64 bits all pass. A zero on either side of the dash fails, and so does a program
  // name without .exe, even with a good stamp behind it.
  const struct {
    std::string line;
    bool accepted;
  } cases[] = {
      {exe + " 4321-98765", true},
      {exe + " \"4321-98765\"", true},
      {exe + " --stamp=4321-98765 --windowed", true},
      {exe + " 4321-98765-7", true},
      {exe + " 99999999999999999999-1", true},
      {exe + " 0-98765", false},
      {exe + " 4321-0", false},
      {exe + " 000-000", false},
      {exe + " 432198765", false},
      {exe + " 4321-x98765", false},
      {exe + " -98765", false},
      {exe, false},
      {exe + " ", false},
      {"C:\\QEVDON\\Tessel 4321-98765", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::clientAcceptsCommandLine(c.line), c.accepted) << c.line;
}

}  // namespace
