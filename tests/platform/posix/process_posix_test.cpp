/*
 * Checks how programs are marked executable, started and waited for. The start tests run a helper,
 * process_probe, which writes what it received to the file named in BRANNOCK_PROBE_REPORT. That
 * variable has to be set before the start, because the child inherits the environment; the test
 * then waits for the report and searches its text.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// Permission bits of the name itself, not of a link's target; 0 when it cannot be examined.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string probePath() { return builtProgram("process_probe"); }

// When marked is true the mode must become 0755, otherwise it must stay at the 0640 set
// beforehand.
struct ModeCase {
  const char* name;
  std::string content;
  bool marked;
};

TEST(MarkExecutableIfProgram, MarksElfAndScriptsOnly) {
  TempDir dir;
  // The literals are split after \x7f because E is a hex digit and would be taken into the escape.
  // The near misses are one byte short: three of the four ELF bytes, and "#" without "!".
  const ModeCase cases[] = {
      {"elf",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(64, '\0'),
       true},
      {"script", "#!/bin/sh\necho hi\n", true},
      {"bare-shebang", "#!", true},
      {"text", "hello\n", false},
      {"almost-elf",
       "\x7f"
       "EL",
       false},
      {"hash", "#", false},
      {"empty", "", false},
  };
  for (const ModeCase& c : cases) {
    std::string path = dir.write(c.name, c.content);
    chmod(path.c_str(), 0640);
    // True also for a file that needs no marking; false is kept for a missing file, a directory or
    // a link.
    EXPECT_TRUE(platform::markExecutableIfProgram(path)) << c.name;
    EXPECT_EQ(modeOf(path), c.marked ? 0755u : 0640u) << c.name;
  }
  EXPECT_FALSE(platform::markExecutableIfProgram(dir / "missing"));
  EXPECT_FALSE(platform::markExecutableIfProgram(dir.path())) << "a directory";
}

TEST(MarkExecutableIfProgram, LeavesTheTargetOfALinkAlone) {
  TempDir dir;
  std::string target = dir.write("target", "#!/bin/sh\n");
  chmod(target.c_str(), 0600);
  std::string link = dir / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // chmod follows links, so the link has to be refused before its target's mode can change.
  EXPECT_FALSE(platform::markExecutableIfProgram(link));
  EXPECT_EQ(modeOf(target), 0600u);
}

// The probe writes its report to a file; we wait for it.
std::string waitForFile(const std::string& path) {
  // If no report appears in time the stream does not open and the result is an empty string, which
  // the callers' searches then report.
  testing_support::eventually([&] { return platform::fileKind(path) == platform::FileKind::file; },
                              std::chrono::seconds(20));
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Children of ours that have ended but were not collected.
int zombieChildren() {
  int zombies = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const std::string self = std::to_string(getpid());
  while (const dirent* d = readdir(proc)) {
    // Only the folders with numeric names stand for processes.
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + d->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; comm may hold blanks, so read from the last ')'.
    size_t close = line.rfind(')');
    // A process may end between the listing and the reading, which leaves the line empty. In "42
    // (a b) Z 7" the last ')' is at 7, so the state is at 9 and the parent's pid starts at 11; a
    // line too short for that is skipped.
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = line[close + 2];
    std::string rest = line.substr(close + 4);
    std::string ppid = rest.substr(0, rest.find(' '));
    if (ppid == self && state == 'Z') ++zombies;
  }
  closedir(proc);
  return zombies;
}

TEST(StartProcess, ChildGetsOnlyTheStandardStreamsAndIsCollected) {
  TempDir dir;
  std::string report = dir / "report.txt";
  ScopedEnv reportTo("BRANNOCK_PROBE_REPORT", report);
  int open = ::open(dir.write("held", "x").c_str(), O_RDONLY);  // inheritable, deliberately
  ASSERT_GE(open, 0);
  // A fixed number gives the report something definite to be searched for. dup2 leaves the copy
  // inheritable, so it reaches the child unless startProcess prevents it.
  ASSERT_EQ(dup2(open, 100), 100);
  bool started = platform::startProcess(probePath() + " fds", "");
  std::string text = started ? waitForFile(report) : "";
  // Closed before the assertions, which may leave the test early.
  close(100);
  close(open);
  ASSERT_TRUE(started);
  // Shows that the report does list descriptors; without this the absence of 100 would prove
  // nothing.
  ASSERT_NE(text.find("fd [0]"), std::string::npos) << text;
  EXPECT_EQ(text.find("fd [100]"), std::string::npos) << text;

  EXPECT_TRUE(testing_support::eventually([] { return zombieChildren() == 0; }, std::chrono::seconds(10)));
}

TEST(StartProcess, RelativeProgramIsFoundFromOurDirectoryNotTheChilds) {
  TempDir dir;
  std::string here = std::filesystem::current_path().string();
  std::string other = dir.makeDirectory("other");
  std::string report = dir / "report.txt";
  ScopedEnv reportTo("BRANNOCK_PROBE_REPORT", report);
  // Relative to our directory while the child runs in "other", so looking it up after the change
  // of directory would miss it. The child still sees the relative spelling as its own name.
  std::string relative = std::filesystem::relative(probePath(), here).string();
  bool started = platform::startProcess(relative + " x", other);
  std::string text = started ? waitForFile(report) : "";
  ASSERT_TRUE(started) << relative;
  EXPECT_NE(text.find("[" + relative + "]\n[x]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cwd [" + other + "]"), std::string::npos) << text;
}

TEST(StartProcess, BareNameIsLookedUpAlongPath) {
  EXPECT_TRUE(platform::startProcess("true", ""));
  // A program that cannot be found has to be reported to the caller, not merely end a child.
  EXPECT_FALSE(platform::startProcess("brannock-no-such-program-anywhere", ""));
}

TEST(RunProcess, DeathBySignalIsReportedLikeAShell) {
  TempDir dir;
  // The shell puts its own pid for $$ and so kills itself; signal 9 is reported as 137.
  platform::ProcessResult result = platform::runProcess({"/bin/sh", "-c", "kill -9 $$"}, dir / "out.txt", 30000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 128 + 9);
}

}  // namespace
