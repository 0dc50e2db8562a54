#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "tests/support/built_programs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::builtProgram;
using testing_support::fileBytes;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// ---------------------------------------------------------------------------------------------
// Helpers

// ".exe" where programs carry it, taken from our own name rather than decided at compile time.
std::string programSuffix() {
  std::string self = platform::executablePath();
  return self.size() > 4 && self.compare(self.size() - 4, 4, ".exe") == 0 ? ".exe" : "";
}

std::string probePath() { return builtProgram("process_probe" + programSuffix()); }

// Puts a copy of the probe where a download would put a program, with the same treatment.
std::string installProbeAs(const std::string& path) {
  std::string bytes = fileBytes(probePath());
  EXPECT_FALSE(bytes.empty()) << probePath();
  EXPECT_TRUE(platform::writeWholeFile(path, bytes)) << path;
  EXPECT_TRUE(platform::markExecutableIfProgram(path)) << path;
  return path;
}

struct ProbeReport {
  std::vector<std::string> args;
  std::string exe;
  std::string cwd;
  std::vector<std::string> env;
  std::vector<std::string> fds;
};

ProbeReport parseReport(const std::string& text) {
  ProbeReport report;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode output on Windows
    if (line.size() < 2 || line.back() != ']') continue;
    auto value = [&](size_t open) { return line.substr(open + 1, line.size() - open - 2); };
    if (line[0] == '[')
      report.args.push_back(value(0));
    else if (line.rfind("exe [", 0) == 0)
      report.exe = value(4);
    else if (line.rfind("cwd [", 0) == 0)
      report.cwd = value(4);
    else if (line.rfind("env [", 0) == 0)
      report.env.push_back(value(4));
    else if (line.rfind("fd [", 0) == 0)
      report.fds.push_back(value(3));
  }
  return report;
}

// A probe started by startProcess writes its report to a file, since nothing waits for it.
class ReportFile {
 public:
  explicit ReportFile(const TempDir& dir) : m_path(dir / "report.txt"), m_env("BRANNOCK_PROBE_REPORT", m_path) {}

  bool wait(ProbeReport& report) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a cold wine is slow
    for (;;) {
      // The report appears whole, by a rename; on Windows it can't be opened for a moment after,
      // while the renaming handle is still open.
      std::string text = platform::fileKind(m_path) == platform::FileKind::file ? fileBytes(m_path) : "";
      if (!text.empty()) {
        report = parseReport(text);
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string m_path;
  ScopedEnv m_env;
};

std::string withoutTrailingSeparator(std::string path) {
  if (!path.empty() && path.back() == platform::kPathSeparator) path.pop_back();
  return path;
}

std::string join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

// A started program sees its path, then its arguments. Elsewhere than Windows the path is one
// argument. Windows hands the child the line as it stands, and the child's splitter ends the
// program name at the first blank, so an unquoted path with blanks reaches the program as several
// words; wine instead quotes the program it found, giving one word. Joined, they are the path.
void expectProgramAndArguments(const ProbeReport& seen, const std::string& program,
                               const std::vector<std::string>& arguments) {
  EXPECT_EQ(seen.exe, program);
  ASSERT_GT(seen.args.size(), arguments.size());
  size_t head = seen.args.size() - arguments.size();
  EXPECT_EQ(std::vector<std::string>(seen.args.begin() + static_cast<std::ptrdiff_t>(head), seen.args.end()),
            arguments);
  EXPECT_EQ(join(std::vector<std::string>(seen.args.begin(), seen.args.begin() + static_cast<std::ptrdiff_t>(head))),
            program);
  if (platform::kPathSeparator == '/') {
    EXPECT_EQ(head, 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Splitting: the same table on every system. On Windows the system's own splitter answers, so
// this also checks the table against Windows.

struct SplitCase {
  const char* line;
  std::vector<std::string> words;
};

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  const SplitCase cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b c", {"a", "b", "c"}},
      {"  a\t b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d e", {"ab cd", "e"}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"\"", {""}},
      // Backslashes are literal unless a quote follows them.
      {R"(C:\Games\x \\server\share)", {R"(C:\Games\x)", R"(\\server\share)"}},
      {R"(a\)", {R"(a\)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"(a\\\\"b c")", {R"(a\\b c)"}},
      {R"("a\"b" c)", {R"(a"b)", "c"}},
      {R"("a\" b)", {R"(a" b)"}},
      // A doubled quote inside a group is a literal quote and ends the group.
      {R"("a""b")", {R"(a"b)"}},
      {R"("a""b c")", {R"(a"b)", "c"}},
      {R"("""a""")", {R"("a")"}},
      {R"(x"""y z)", {R"(x"y)", "z"}},
      // The installer's arguments: with a directory ending in "/" the quotes just group ...
      {R"(/SILENT /DIR="/home/u/.local/share/QEVDON/" /LOG="R")",
       {"/SILENT", "/DIR=/home/u/.local/share/QEVDON/", "/LOG=R"}},
      // ... but a directory ending in "\" escapes the closing quote: the group runs on to the
      // next quote and takes /LOG with it.
      {R"(/SILENT /DIR="C:\Program Files (x86)\QEVDON\" /LOG="R")",
       {"/SILENT", R"(/DIR=C:\Program Files (x86)\QEVDON" /LOG=R)"}},
      {R"(/DIR="C:\Games\QEVDON\\" /LOG="R")", {R"(/DIR=C:\Games\QEVDON\)", "/LOG=R"}},
      {"\"My Games/琥珀 QEVDON/\" 7-120", {"My Games/琥珀 QEVDON/", "7-120"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(platform::splitCommandLine(c.line), c.words) << "line: " << c.line;
  }
}

// ---------------------------------------------------------------------------------------------
// runProcess

TEST(RunProcess, PassesArgumentsExactlyAndReturnsCodeAndOutput) {
  TempDir dir;
  const std::vector<std::string> arguments = {
      "exit:3",          "stderr:to standard error", "plain",         "two words", "",   "say \"hi\"", "trailing\\",
      "back\\\\\"slash", "\\\\server\\share",        "琥珀 QEVDON\\", "tab\there", "\"", "a\\b\\\\c",
  };
  std::vector<std::string> argv{probePath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::ProcessResult result = platform::runProcess(argv, dir / "out.txt", 30000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.output.find("to standard error"), std::string::npos) << result.output;
  ProbeReport seen = parseReport(result.output);
  ASSERT_EQ(seen.args.size(), argv.size()) << result.output;
  EXPECT_EQ(std::vector<std::string>(seen.args.begin() + 1, seen.args.end()), arguments);
  EXPECT_EQ(seen.args[0], probePath());
}

TEST(RunProcess, ReportsExitCodes) {
  TempDir dir;
  for (int code : {0, 1, 42, 255}) {
    platform::ProcessResult result =
        platform::runProcess({probePath(), "exit:" + std::to_string(code)}, dir / "out.txt", 30000);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, code);
  }
}

TEST(RunProcess, ChildInheritsTheEnvironment) {
  TempDir dir;
  ScopedEnv variable("BRANNOCK_PROBE_ECHO", "琥珀 = amber");
  platform::ProcessResult result =
      platform::runProcess({probePath(), "env:BRANNOCK_PROBE_ECHO", "env:BRANNOCK_PROBE_UNSET"}, dir / "o.txt", 30000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(parseReport(result.output).env, (std::vector<std::string>{"琥珀 = amber", ""}));
}

TEST(RunProcess, KillsAChildThatOverstaysItsTime) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  platform::ProcessResult result = platform::runProcess({probePath(), "sleep:60000"}, dir / "out.txt", 500);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(RunProcess, MissingProgramIsNotStarted) {
  TempDir dir;
  platform::ProcessResult result =
      platform::runProcess({dir / ("missing" + programSuffix()), "x"}, dir / "out.txt", 30000);
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(platform::runProcess({}, dir / "out.txt", 30000).started);
}

// ---------------------------------------------------------------------------------------------
// Environment

TEST(Environment, SetsReadsAndRemoves) {
  const std::string name = "BRANNOCK_PROCESS_TEST_VARIABLE";
  ScopedEnv restored(name, nullptr);  // whichever assertion stops the test
  ASSERT_TRUE(platform::setEnvironmentVariable(name, "值 with blanks"));
  EXPECT_EQ(platform::environmentVariable(name), "值 with blanks");
  ASSERT_TRUE(platform::setEnvironmentVariable(name, ""));
  EXPECT_EQ(platform::environmentVariable(name), "");
  EXPECT_TRUE(platform::setEnvironmentVariable(name, "")) << "removing an absent variable is no error";
  EXPECT_FALSE(platform::setEnvironmentVariable("", "x"));
  EXPECT_FALSE(platform::setEnvironmentVariable("A=B", "x"));
}

// ---------------------------------------------------------------------------------------------
// startProcess with the launcher's two command lines

class HandOff : public ::testing::Test {
 protected:
  void SetUp() override { installDir = dir.makeDirectory("My Games/琥珀 QEVDON") + platform::kPathSeparator; }

  TempDir dir;
  std::string installDir;  // ends with the separator, as the launcher's does
};

TEST_F(HandOff, InstallerLineReachesTheInstallerInItsDirectory) {
  const std::string D = installDir;
  const std::string program = installProbeAs(D + "marlInstall" + programSuffix());
  const std::string arguments = "/SILENT /DIR=\"" + D + "\" /LOG=\"R\"";
  ReportFile reportFile(dir);
  ASSERT_TRUE(platform::startProcess(program + " " + arguments, D));
  ProbeReport seen;
  ASSERT_TRUE(reportFile.wait(seen));

  EXPECT_EQ(seen.cwd, withoutTrailingSeparator(D));
  std::vector<std::string> expected;
  if (D.back() == '\\') {
    // Windows: the "\" that ends D escapes the quote after it, so /DIR runs on to the next
    // quote: one argument holding D without its last "\", a quote, a blank and /LOG=R.
    expected = {"/SILENT", "/DIR=" + D.substr(0, D.size() - 1) + "\" /LOG=R"};
  } else {
    expected = {"/SILENT", "/DIR=" + D, "/LOG=R"};
  }
  expectProgramAndArguments(seen, program, expected);
  EXPECT_EQ(platform::splitCommandLine(arguments), expected);
}

TEST_F(HandOff, ClientLineRunsInTheLaunchersDirectory) {
  const std::string program = installProbeAs(installDir + "Tessel" + programSuffix());
  ReportFile reportFile(dir);
  ASSERT_TRUE(platform::startProcess(program + " 7-120", ""));
  ProbeReport seen;
  ASSERT_TRUE(reportFile.wait(seen));
  expectProgramAndArguments(seen, program, {"7-120"});
  EXPECT_EQ(seen.cwd, fs::current_path().u8string());
}

TEST_F(HandOff, QuotedProgramPathAlsoWorks) {
  const std::string program = installProbeAs(installDir + "Tessel" + programSuffix());
  ReportFile reportFile(dir);
  ASSERT_TRUE(platform::startProcess("\"" + program + "\" 7-120", dir.path()));
  ProbeReport seen;
  ASSERT_TRUE(reportFile.wait(seen));
  ASSERT_EQ(seen.args.size(), 2u);
  EXPECT_EQ(seen.args[0], program);
  EXPECT_EQ(seen.args[1], "7-120");
  EXPECT_EQ(seen.cwd, dir.path());
}

TEST_F(HandOff, ShortestExistingPrefixIsTheProgram) {
  // ".../My Games/琥珀" names a program too, so it is the one started, as CreateProcess starts
  // "C:\Program.exe" when it exists before looking for "C:\Program Files\...". The line is run
  // as it stands; the launcher's directories are not where such a file appears.
  const std::string shorter = installProbeAs(dir / ("My Games/琥珀" + programSuffix()));
  const std::string program = installProbeAs(installDir + "Tessel" + programSuffix());
  ReportFile reportFile(dir);
  ASSERT_TRUE(platform::startProcess(program + " 7-120", ""));
  ProbeReport seen;
  ASSERT_TRUE(reportFile.wait(seen));
  EXPECT_EQ(seen.exe, shorter);
  ASSERT_FALSE(seen.args.empty());
  EXPECT_EQ(seen.args.back(), "7-120");
}

TEST_F(HandOff, FailuresAreReported) {
  const std::string suffix = programSuffix();
  EXPECT_FALSE(platform::startProcess(installDir + "marlInstall" + suffix + " /SILENT", installDir));
  EXPECT_FALSE(platform::startProcess(installDir + "Tessel" + suffix + " 7-120", ""));
  EXPECT_FALSE(platform::startProcess("", ""));
  EXPECT_FALSE(platform::startProcess("   ", ""));
  EXPECT_FALSE(platform::startProcess(withoutTrailingSeparator(installDir), "")) << "a directory";

  const std::string program = installProbeAs(installDir + "Tessel" + suffix);
  EXPECT_FALSE(platform::startProcess(program + " 7-120", dir / "missing")) << "no such current directory";
  EXPECT_FALSE(platform::startProcess(program + std::string(1, '\0') + " 7-120", "")) << "a NUL in the line";

  // Present and marked runnable, yet not a program the system can start.
  for (const char* content : {"not a program\n", "#!/nonexistent/interpreter\n"}) {
    const std::string broken = dir.write(std::string("broken") + suffix, content);
    fs::permissions(fs::u8path(broken), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(platform::markExecutableIfProgram(broken));
    EXPECT_FALSE(platform::startProcess(broken + " x", "")) << content;
  }
}

// ---------------------------------------------------------------------------------------------
// startProgram: the program path and the arguments apart

TEST_F(HandOff, StartProgramRunsThatVeryPathWithTheArgumentsAsGiven) {
  // A program at a shorter blank-separated beginning of the path waits to be started instead, as
  // "C:\Program.exe" would for "C:\Program Files\...": the path given is the one that runs.
  installProbeAs(dir / ("My Games/琥珀" + programSuffix()));
  const std::string D = installDir;
  struct Case {
    std::string program;
    std::string arguments;
    std::string directory;
  } cases[] = {
      {installProbeAs(D + "Tessel" + programSuffix()), "7-120", ""},
      {installProbeAs(D + "marlInstall" + programSuffix()), "/SILENT /DIR=\"" + D + "\" /LOG=\"R\"", D},
      {installProbeAs(D + "Tessel" + programSuffix()), "", dir.path()},
  };
  for (const Case& c : cases) {
    ReportFile reportFile(dir);
    ASSERT_TRUE(platform::startProgram(c.program, c.arguments, c.directory)) << c.program;
    ProbeReport seen;
    ASSERT_TRUE(reportFile.wait(seen));
    EXPECT_EQ(seen.exe, c.program);
    std::vector<std::string> expected{c.program};
    for (const std::string& word : platform::splitCommandLine(c.arguments)) expected.push_back(word);
    EXPECT_EQ(seen.args, expected) << "the path is one word, the arguments as split from the text given";
    EXPECT_EQ(seen.cwd, c.directory.empty() ? fs::current_path().u8string() : withoutTrailingSeparator(c.directory));
    fs::remove(fs::u8path(dir / "report.txt"));
  }
}

TEST_F(HandOff, StartProgramSearchesNothingAndRefusesWhatItCannotStart) {
  const std::string suffix = programSuffix();
  const std::string program = installProbeAs(installDir + "Tessel" + suffix);
  // Found along PATH by a bare name, it is still not started: the name is a path of the current
  // directory, where no such file is.
  ScopedEnv path("PATH", withoutTrailingSeparator(installDir));
  EXPECT_FALSE(platform::startProgram("Tessel" + suffix, "7-120", ""));
  EXPECT_FALSE(platform::startProgram(installDir + "marlInstall" + suffix, "/SILENT", installDir)) << "missing";
  EXPECT_FALSE(platform::startProgram("", "7-120", ""));
  EXPECT_FALSE(platform::startProgram(withoutTrailingSeparator(installDir), "", "")) << "a directory";
  EXPECT_FALSE(platform::startProgram(program, "7-120", dir / "missing")) << "no such current directory";
  EXPECT_FALSE(platform::startProgram(program + "\"", "7-120", "")) << "a quote in the path";
  EXPECT_FALSE(platform::startProgram(program, "7-120" + std::string(1, '\0') + "x", "")) << "a NUL";
}

}  // namespace
