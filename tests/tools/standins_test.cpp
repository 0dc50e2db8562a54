// The stand-ins of the other family programs: the installer marlInstall.exe with the payload the
// publisher appends, and the client Tessel.exe. Both are started the way the launcher starts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "ipc/handoff.h"
#include "ipc/hub.h"
#include "ipc/status.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/ipc/support.h"
#include "tests/support/built_programs.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/installer/installer.h"
#include "tools/installer/payload.h"
#include "tools/publish/publish.h"

namespace {

namespace fs = std::filesystem;
using testing_support::builtProgram;
using testing_support::eventually;
using testing_support::fileBytes;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// ---------------------------------------------------------------------------------------------
// Helpers

const bool kWindows = platform::kPathSeparator == '\\';

// Splits on newlines and drops a trailing "\r", so logs written with either line ending compare
// equal. A newline that ends the text adds no extra line: "a\r\n\r\n" gives {"a", ""}. That is why
// a record closed by a blank line shows one empty last element in the tests below, and why empty
// text gives no lines at all.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Removes at most one separator, so "/a/" becomes "/a". The programs report directories without
// the final separator, while the tests keep D with it.
std::string withoutTrailingSeparator(std::string path) {
  if (!path.empty() && path.back() == platform::kPathSeparator) path.pop_back();
  return path;
}

// Turns a release key, which uses "/", into a path of the running system; where the separator is
// "/" already, nothing changes.
std::string nativePath(std::string path) {
  std::replace(path.begin(), path.end(), '/', platform::kPathSeparator);
  return path;
}

// The stand-ins land beside the test executable, with these names on every system.
// A copy of a built program where the launcher would find it, runnable as a download would be.
std::string installProgram(const std::string& name, const std::string& directory) {
  // The expectations here don't stop the test, so a program that wasn't built shows up with its
  // path and the later steps then fail as well.
  const std::string bytes = fileBytes(builtProgram(name));
  EXPECT_FALSE(bytes.empty()) << builtProgram(name);
  // The name is appended as it is, so the directory must end with its separator.
  const std::string path = directory + name;
  EXPECT_TRUE(platform::writeWholeFile(path, bytes)) << path;
  EXPECT_TRUE(platform::markExecutableIfProgram(path)) << path;
  return path;
}

// A running program's file can't be deleted on Windows: once it can, the program has ended and
// the test's directory can go.
bool programEnded(const std::string& path) {
  // Success also deletes the program, so call this last, or put the file back before the next
  // start. A file that is already missing counts as ended. Elsewhere than on Windows a running
  // program's file can be removed too, so there the wait may be over at once.
  return eventually(
      [&] { return platform::removeFile(path) || platform::fileKind(path) == platform::FileKind::missing; });
}

// ---------------------------------------------------------------------------------------------
// The installer's command line

TEST(InstallerCommandLine, ReadsTheLaunchersLinesAndTheirJoinedArgv) {
  // Each line in this table must parse without an error, and a switch that isn't given leaves its
  // empty or false value. The rows also fix the finer rules: the letter case of a switch doesn't
  // matter, "/SILENTLY" isn't "/SILENT", the last /DIR= wins, and blanks after an unquoted value
  // are dropped.
  struct Case {
    const char* line;
    bool silent;
    const char* directory;
    const char* log;
  } cases[] = {
      // Windows, as the launcher writes it: the "\" that ends D stays, the quotes go.
      {R"(C:\Program Files (x86)\QEVDON\marlInstall.exe /SILENT /DIR="C:\Program Files (x86)\QEVDON\" /LOG="R")", true,
       R"(C:\Program Files (x86)\QEVDON\)", "R"},
      // The program name quoted, as wine hands it over.
      {R"("C:\Games\QEVDON\marlInstall.exe" /SILENT /DIR="C:\Games\QEVDON\" /LOG="R")", true, R"(C:\Games\QEVDON\)",
       "R"},
      // Elsewhere: argv joined by blanks, so values run up to the next switch.
      {"/home/u/My Games/琥珀 QEVDON/marlInstall.exe /SILENT /DIR=/home/u/My Games/琥珀 QEVDON/ /LOG=R", true,
       "/home/u/My Games/琥珀 QEVDON/", "R"},
      {"/d/marlInstall.exe /DIR=/d/ /LOG=log.txt", false, "/d/", "log.txt"},
      {"x.exe /silent /dir=\"C:\\a\" /log=\"l\"", true, "C:\\a", "l"},
      {"x.exe /SILENTLY /DIR=/a", false, "/a", ""},
      {"x.exe /LOG=R /DIR=/a /SILENT", true, "/a", "R"},
      {"x.exe /DIR=/a   /DIR=/b  ", false, "/b", ""},
      {"x.exe /DIR= /LOG=R", false, "", "R"},
      {"x.exe /SILENT", true, "", ""},
      {"x.exe", false, "", ""},
      {"x.exe/DIR=/a", false, "", ""},  // a switch follows a blank
  };
  for (const Case& c : cases) {
    // The whole line is parsed as one text. Under the usual Windows argv rules the \" that ends
    // /DIR="C:\Games\QEVDON\" would be an escaped quote, and the value would run on into /LOG=;
    // here the backslash stays in the directory and the quote closes it.
    const InstallerOptions options = parseInstallerCommandLine(c.line);
    EXPECT_EQ(options.error, "") << c.line;
    EXPECT_EQ(options.silent, c.silent) << c.line;
    EXPECT_EQ(options.directory, c.directory) << c.line;
    EXPECT_EQ(options.log, c.log) << c.line;
  }
  // A quote that is never closed is an error, both around the program name and around a value; it
  // isn't read as running to the end of the line.
  for (const char* broken : {"\"C:\\x\\marlInstall.exe /SILENT", "x.exe /DIR=\"C:\\a /LOG=R"}) {
    EXPECT_NE(parseInstallerCommandLine(broken).error, "") << broken;
  }
}

TEST(InstallerCommandLine, WritesOnlyPathsInsideTheDirectory) {
  // Both separators are tested on every system, so "..\x" is refused on Linux too. Any ".." that
  // climbs out, a rooted path, a drive prefix even without a slash ("C:x"), and empty parts as in
  // "a//b" or "a/" are refused, while a leading dot as in ".hidden" is fine.
  struct Case {
    const char* path;
    bool installable;
  } cases[] = {
      {"VERSION", true},
      {"数据/地图 1.pak", true},
      {"a/b/c.dat", true},
      {".hidden", true},
      {"", false},
      {"../x", false},
      {"a/../../x", false},
      {"..\\x", false},
      {"/etc/passwd", false},
      {"C:\\x", false},
      {"C:x", false},
      {"\\\\server\\share\\x", false},
      {"a//b", false},
      {"a/", false},
      {"a/. ./b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isInstallablePath(c.path), c.installable) << c.path;
}

// ---------------------------------------------------------------------------------------------
// The payload

std::string pseudoRandomBytes(size_t count) {
  // A xorshift generator with a fixed start, so the same count gives the same bytes in every run
  // and a shorter result is a prefix of a longer one. The start must not be zero: shifts and xors
  // would keep it at zero and every byte would be the same.
  std::string bytes(count, '\0');
  std::uint32_t x = 2463534242u;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Takes the lowest eight bits of each new state as the next byte.
    b = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// Gives each test a small fake program and three source files on disk. The tests write a carrier
// from them and read it back, so the writer and the reader are checked against each other.
class Payload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length is passed because the text holds a zero byte: 7 characters, the zero and 11 more
    // make 19. Without it the string would end after "MZ stub". The same 19 is where the payload
    // starts in the tests below.
    stub = dir.write("stub.exe", std::string("MZ stub\0with a zero", 19));
    // The order matters, since the reader must return the entries in it. The set covers a path
    // that isn't ASCII and has a blank, a file of no bytes, and a modification time before 1970.
    sources = {
        {"数据/地图 1.pak", dir.write("src/map", "地图"), 1700000000},
        {"empty.dat", dir.write("src/empty", ""), 1600000000},
        // Crosses the copy's 1 MiB pieces.
        {"big.bin", dir.write("src/big", pseudoRandomBytes((1 << 20) + 3)), -5},
    };
  }

  TempDir dir;
  std::string stub;
  std::vector<PayloadSource> sources;
};

TEST_F(Payload, CarriesEveryFileBehindTheStub) {
  const std::string carrier = dir / "out.exe";
  // An empty result means success; any other text is the error message.
  ASSERT_EQ(writeSelfExtractor(stub, sources, carrier), "");
  // The carrier is written under a ".part" name first; after success that name must be gone.
  EXPECT_EQ(platform::fileKind(carrier + ".part"), platform::FileKind::missing);
  const std::string bytes = fileBytes(carrier);
  EXPECT_EQ(bytes.substr(0, 19), fileBytes(stub)) << "the program comes first, unchanged";

  PayloadReader reader(carrier);
  ASSERT_EQ(reader.error(), "");
  ASSERT_EQ(reader.entries().size(), sources.size());
  // Goes by index, because entries are expected in the order of the sources. Each one is copied
  // out and compared with its source file, not just with the size it lists.
  for (size_t i = 0; i < sources.size(); ++i) {
    const PayloadEntry& entry = reader.entries()[i];
    EXPECT_EQ(entry.path, sources[i].path);
    EXPECT_EQ(entry.modified, sources[i].modified);
    // Numbered names are used since an entry's own path may hold directories that don't exist
    // under the scratch directory.
    const std::string copy = dir / ("copy" + std::to_string(i));
    platform::OutputFile out(copy);
    ASSERT_TRUE(reader.copyTo(entry, out));
    // The file has to be closed before it is read back, and a failure to close counts as a failed
    // copy.
    ASSERT_TRUE(out.close());
    EXPECT_EQ(fileBytes(copy), fileBytes(sources[i].file)) << entry.path;
    EXPECT_EQ(entry.size, fileBytes(sources[i].file).size());
  }
}

TEST_F(Payload, TheStubItselfMayBeTheOutput) {
  // Read before the call, because the call replaces this very file and there would be nothing left
  // to compare with.
  const std::string program = fileBytes(stub);
  ASSERT_EQ(writeSelfExtractor(stub, sources, stub), "");
  EXPECT_EQ(fileBytes(stub).substr(0, program.size()), program);
  EXPECT_EQ(PayloadReader(stub).entries().size(), sources.size());
}

// Overwrites eight bytes in place, lowest byte first, without changing the length: 258 is stored
// as 2, 1 and six zeros. The caller must make sure that at + 8 is within the string.
void putNumber(std::string& bytes, size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST_F(Payload, DamageIsFoundBeforeAnythingIsExtracted) {
  const std::string carrier = dir / "out.exe";
  ASSERT_EQ(writeSelfExtractor(stub, sources, carrier), "");
  const std::string good = fileBytes(carrier);
  // The carrier ends in a 24-byte trailer. Its first eight bytes hold where the payload starts and
  // the next eight the number of files, which is why the cases below write at trailer and trailer
  // + 8.
  const size_t trailer = good.size() - 24;
  // Losing the end of the trailer makes the file look like one without a payload, while an intact
  // trailer that disagrees with the data is damage. Offsets 19 to 22 hold the first entry's path
  // length, lowest byte first: four zeros make the path empty, and 0x7f in the top byte claims
  // over two billion bytes. The lost data byte lies 100 from the end, clear of the trailer.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* error;
  } cases[] = {
      {"no trailer", [](std::string& b) { b.pop_back(); }, "no payload"},
      {"program only", [](std::string& b) { b.resize(19); }, "no payload"},
      {"one file more counted", [&](std::string& b) { putNumber(b, trailer + 8, sources.size() + 1); },
       "the payload is damaged"},
      {"one file fewer counted", [&](std::string& b) { putNumber(b, trailer + 8, sources.size() - 1); },
       "the payload is damaged"},
      {"start past the end", [&](std::string& b) { putNumber(b, trailer, good.size()); }, "the payload is damaged"},
      {"a byte of data lost", [](std::string& b) { b.erase(b.size() - 100, 1); }, "the payload is damaged"},
      {"empty path", [](std::string& b) { b[19] = b[20] = b[21] = b[22] = 0; }, "the payload is damaged"},
      {"huge path", [](std::string& b) { b[22] = '\x7f'; }, "the payload is damaged"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so no damage carries over to the next.
    std::string bytes = good;
    c.damage(bytes);
    ASSERT_TRUE(platform::writeWholeFile(carrier, bytes));
    PayloadReader reader(carrier);
    EXPECT_EQ(reader.error(), c.error) << c.what;
    // A reader with an error must offer no entries, not even those that came before the damage;
    // otherwise a caller could extract half a release.
    EXPECT_TRUE(reader.entries().empty()) << c.what;
  }
  // A file that can't be read gives a message of its own with its path, distinct from "no
  // payload".
  EXPECT_EQ(PayloadReader(dir / "missing.exe").error(), dir / "missing.exe" + ": can't read the file");
}

TEST_F(Payload, WriterNamesWhatFailedAndLeavesNothing) {
  const std::string out = dir / "out.exe";
  EXPECT_EQ(writeSelfExtractor(dir / "missing.exe", sources, out), dir / "missing.exe" + ": can't read the file");
  // The lost file is last, so the failure comes after sources that can be read. The checks that
  // follow show that neither the output nor its ".part" is left behind.
  std::vector<PayloadSource> lost = sources;
  lost.push_back({"lost.dat", dir / "src/lost", 0});
  EXPECT_EQ(writeSelfExtractor(stub, lost, out), dir / "src/lost" + ": can't read the file");
  EXPECT_EQ(platform::fileKind(out), platform::FileKind::missing);
  EXPECT_EQ(platform::fileKind(out + ".part"), platform::FileKind::missing);
  // The message names the output the caller asked for, not the ".part" name.
  EXPECT_EQ(writeSelfExtractor(stub, sources, dir / "no/such/out.exe"),
            dir / "no/such/out.exe" + ": can't write the file");
}

// ---------------------------------------------------------------------------------------------
// The installer, built by the publisher and started as the launcher starts it

// What the launcher runs: D + "marlInstall.exe /SILENT /DIR=\"" + D + "\" /LOG=\"R\"", in D.
std::string installerArguments(const std::string& D) { return "/SILENT /DIR=\"" + D + "\" /LOG=\"R\""; }

// Starts the installer in D with the launcher's line and waits for its log to end.
std::vector<std::string> runLikeTheLauncher(const std::string& D) {
  platform::removeFile(D + "R");  // an earlier run's log would look ended at once
  // The second argument is the directory the program runs in. The call doesn't wait for the
  // program, so its progress has to be followed through the log.
  EXPECT_TRUE(platform::startProcess(D + "marlInstall.exe " + installerArguments(D), D));
  std::vector<std::string> log;
  // Reads the log anew on each try until its last line starts with "done " or "error: ", the two
  // ways a run ends. The lines of the last try stay in log, which is what the function returns
  // even if the wait fails.
  EXPECT_TRUE(eventually([&] {
    log = linesOf(fileBytes(D + "R"));
    return !log.empty() && (log.back().rfind("done ", 0) == 0 || log.back().rfind("error: ", 0) == 0);
  })) << "the installer's log never ended";
  // This deletes the installer as well, so a test that wants another run must write
  // marlInstall.exe again first.
  EXPECT_TRUE(programEnded(D + "marlInstall.exe"));
  return log;
}

// Each test gets an installation directory whose name has a blank and characters outside ASCII, so
// quoting and encoding are exercised from the command line to the files written.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    D = dir.makeDirectory("My Games/琥珀 QEVDON") + platform::kPathSeparator;
    release = dir.makeDirectory("release");
  }

  // Builds D/marlInstall.exe from the built stub and the release, through the publisher.
  void publishInstaller() {
    std::ostringstream out, err;
    // The publisher runs inside the test process, with its output caught in the streams, so its
    // error text can be shown on failure.
    const int code =
        runPublish({"installer", release, "--stub", builtProgram("marlInstall.exe"), "-o", D + "marlInstall.exe"},
                   PublishIo{out, err, false});
    // A failed ASSERT leaves just this function. Callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // so that they stop as well.
    ASSERT_EQ(code, 0) << err.str();
  }

  TempDir dir;
  std::string D;  // the installation directory, ending with its separator as the launcher's does
  std::string release;
};

TEST_F(Installer, InstallsTheReleaseFromTheLaunchersLine) {
  struct File {
    std::string key;
    std::string bytes;
  };
  // The keys use "/" as the payload does. The set includes a file of more than two MiB, an empty
  // one and a real program, whose execute permission is checked later.
  const std::vector<File> files = {
      {"VERSION", "3.6.0.1\n"},
      {"数据/地图 1.pak", "地图 " + pseudoRandomBytes(1000)},
      {"big.bin", pseudoRandomBytes((1 << 20) * 2 + 17)},
      {"empty.dat", ""},
      {"bin/Tessel.exe", fileBytes(builtProgram("Tessel.exe"))},
  };
  for (const File& f : files) dir.write("release/" + f.key, f.bytes);
  // A fixed time in the past, so a file that merely got the time of its installation can't pass.
  dir.setModificationTime("release/VERSION", 1700000000);
  // Must not be published: the count of five files and the check for D/.git below both depend on
  // it.
  dir.write("release/.git/HEAD", "ref");
  // An installation being repaired: an old file, marked read-only, is replaced.
  const std::string old = dir.write("My Games/琥珀 QEVDON/VERSION", "3.6.0.0\n");
  // Takes away every write permission, so the installer has to cope with a target it can't simply
  // open for writing.
  fs::permissions(fs::u8path(old), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_NO_FATAL_FAILURE(publishInstaller());

  const std::vector<std::string> log = runLikeTheLauncher(D);

  std::vector<std::string> expected = {"installing silently into " + withoutTrailingSeparator(D)};
  std::vector<std::string> keys;
  for (const File& f : files) keys.push_back(f.key);
  // The log follows the byte order of the keys, with capitals before small letters: VERSION,
  // big.bin, bin/Tessel.exe, empty.dat and then the key that isn't ASCII.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) expected.push_back("installed " + key);
  expected.push_back("done 5 files");
  EXPECT_EQ(log, expected);

  for (const File& f : files) {
    const std::string installed = D + nativePath(f.key);
    EXPECT_EQ(fileBytes(installed), f.bytes) << f.key;
    std::int64_t want = 0, got = 0;
    // The wanted time comes from the release file itself, so files whose time wasn't set by hand
    // are covered too.
    ASSERT_TRUE(platform::modificationTime(release + platform::kPathSeparator + nativePath(f.key), want));
    ASSERT_TRUE(platform::modificationTime(installed, got)) << f.key;
    EXPECT_EQ(got, want) << f.key;
    EXPECT_EQ(platform::fileKind(installed + ".part"), platform::FileKind::missing);
  }
  std::int64_t versionTime = 0;
  // Checks against the number set above, since the comparison in the loop would also pass if both
  // files had lost that time.
  ASSERT_TRUE(platform::modificationTime(D + "VERSION", versionTime));
  EXPECT_EQ(versionTime, 1700000000);
  EXPECT_EQ(platform::fileKind(D + ".git"), platform::FileKind::missing);
  // Windows has no execute permission to look at.
  if (!kWindows) {
    const fs::perms mode = fs::status(fs::u8path(D + nativePath("bin/Tessel.exe"))).permissions();
    EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none) << "a program arrives runnable";
  }

  // The start is recorded in D: the line as the system gave it, and where it ran.
  const std::vector<std::string> record = linesOf(fileBytes(D + "installer-started.txt"));
  // Three lines: the command line, the working directory and the blank line that closes the block.
  // One start must leave exactly one block.
  ASSERT_EQ(record.size(), 3u);
  std::string arguments = installerArguments(D);
  if (!kWindows) {
    // Elsewhere the launcher's line reached it split the Windows way, and argv is joined back.
    std::string joined;
    // Splitting removes the quotes and joining doesn't put them back, so /DIR="/a b/" is recorded
    // as /DIR=/a b/. The first blank added by the loop is cut off afterwards.
    for (const std::string& word : platform::splitCommandLine(arguments)) joined += " " + word;
    arguments = joined.substr(1);
  }
  EXPECT_EQ(record[0].rfind("command-line: ", 0), 0u);
  EXPECT_NE(record[0].find("marlInstall.exe"), std::string::npos) << record[0];
  // Compares just the tail, one character longer than the arguments to take in the blank before
  // them. How the program name in front is written depends on the system.
  EXPECT_EQ(record[0].substr(record[0].size() - arguments.size() - 1), " " + arguments);
  EXPECT_EQ(record[1], "cwd: " + withoutTrailingSeparator(D));
  EXPECT_EQ(record[2], "");
}

// Covers climbing out directly, climbing out through a subdirectory ("sub/.." is D again, the next
// ".." its parent), a backslash path and an absolute path. The carrier is made with
// writeSelfExtractor, which accepts such paths, so the refusal tested is the installer's own.
TEST_F(Installer, RefusesAPayloadWithAPathThatLeavesTheDirectory) {
  const std::string good = dir.write("release/good.txt", "good");
  const std::string evil = dir.write("release/evil.txt", "evil");
  for (const std::string& path : {std::string("../outside.txt"), std::string("sub/../../outside.txt"),
                                  std::string("..\\outside.txt"), dir / "outside-rooted.txt"}) {
    SCOPED_TRACE(path);
    // The refused path comes last, after a file that would be fine on its own.
    ASSERT_EQ(writeSelfExtractor(builtProgram("marlInstall.exe"), {{"good.txt", good, 0}, {path, evil, 0}},
                                 D + "marlInstall.exe"),
              "");
    const std::vector<std::string> log = runLikeTheLauncher(D);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              "error: refused " + path + ": not a path inside the installation directory; nothing installed");
    EXPECT_EQ(platform::fileKind(dir / "My Games/outside.txt"), platform::FileKind::missing);  // D's parent
    EXPECT_EQ(platform::fileKind(dir / "outside-rooted.txt"), platform::FileKind::missing);
    // This is the check that all paths are judged before the first file is written: good.txt is in
    // order, yet it must not appear.
    EXPECT_EQ(platform::fileKind(D + "good.txt"), platform::FileKind::missing);
  }
}

// Run with exact arguments, to see the exit codes. runProcess quotes an argument with a blank,
// which the launcher never does, so these paths have none.
TEST_F(Installer, ExitCodesTellWhatWentWrong) {
  const std::string plain = dir.makeDirectory("plain") + platform::kPathSeparator;
  // A precondition of the test, not of the installer: with a blank in the path the arguments would
  // arrive quoted and the expected lines would not match.
  ASSERT_EQ(plain.find(' '), std::string::npos) << "the scratch directory must have no blank: " << plain;
  dir.write("release/a.txt", "a");
  ASSERT_NO_FATAL_FAILURE(publishInstaller());
  const std::string installer = D + "marlInstall.exe";
  // The bare program without a payload, for the last case.
  const std::string stub = installProgram("marlInstall.exe", plain);
  const std::string log = plain + "log.txt";
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string firstLine;
    bool installed;
  } cases[] = {
      {{installer, "/SILENT", "/DIR=" + plain + "target", "/LOG=" + log},
       kInstalled,
       "installing silently into " + plain + "target",
       true},
      {{installer, "/DIR=" + plain + "target", "/LOG=" + log},
       kInstalled,
       "no /SILENT given; installing without asking into " + plain + "target",
       true},
      {{installer, "/SILENT", "/LOG=" + log}, kBadCommandLine, "error: no /DIR= given; nothing installed", false},
      {{stub, "/SILENT", "/DIR=" + plain + "target", "/LOG=" + log},
       kBadPayload,
       "installing silently into " + plain + "target",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    std::error_code ignored;
    // Removes what the case before installed; otherwise a failing case would still find a.txt
    // there.
    fs::remove_all(fs::u8path(plain + "target"), ignored);
    const platform::ProcessResult result = platform::runProcess(c.argv, "", 120000);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, c.code);
    // All cases share one log file and each expects its own first line at the front, so a run must
    // start the log afresh and not append to it.
    const std::vector<std::string> lines = linesOf(fileBytes(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.firstLine);
    // A missing file reads as empty bytes, so "" stands for not installed; the published a.txt
    // holds "a" to keep the two apart.
    EXPECT_EQ(fileBytes(plain + "target" + platform::kPathSeparator + "a.txt"), c.installed ? "a" : "");
  }
  // Reads the log of the last case, so the bare stub has to stay last in the table.
  EXPECT_EQ(linesOf(fileBytes(log)).back(), "error: no payload; nothing installed");
}

// ---------------------------------------------------------------------------------------------
// The client

constexpr std::int64_t kAllRoles[] = {ipc::ProcessRole::Launcher, ipc::ProcessRole::Client,
                                      ipc::ProcessRole::GameLoader, ipc::ProcessRole::Game};

// The test plays the launcher. It owns a hub under a suffix of its own, and the clients it starts
// find the same channels through the environment.
class Client : public ::testing::Test {
 protected:
  void SetUp() override { D = dir.makeDirectory("My Games/琥珀 QEVDON") + platform::kPathSeparator; }
  // Slots of clients that ended without closing their hub are freed by a write.
  void TearDown() override {
    // Goes over all roles, because a client may have written to any of them by the time a test
    // fails.
    for (std::int64_t role : kAllRoles) hub.writeChannel(role, "");
  }

  // Declared before the members that use it, as members are initialized in this order. The
  // variable and the hub must carry the same suffix, or the test and its clients would look at
  // different channels.
  const std::string suffix = ipc_testing::uniqueSuffix();
  ScopedEnv channelNamespace{ipc::kChannelNamespaceVariable, suffix};
  // Clients end at once unless a test sets a longer stay before it starts one; a running client
  // doesn't see a later change.
  ScopedEnv stay{"BRANNOCK_CLIENT_STAY_MS", "0"};
  ipc::ChannelHub hub{suffix};
  TempDir dir;
  std::string D;
};

TEST_F(Client, AcceptedItRecordsItsStartAndKeepsItsStatusInItsChannel) {
  for (std::int64_t role : kAllRoles) ASSERT_TRUE(hub.hasChannel(role));
  // A marker in another program's channel, to show later that the client leaves it alone.
  ASSERT_TRUE(hub.writeChannel(ipc::ProcessRole::GameLoader, "loader"));
  const std::string program = installProgram("Tessel.exe", D);
  const ipc::ProcessStamp launcher = ipc::currentProcessStamp();
  // Long enough to be seen; it ends by itself.
  stay.set("4000");
  // The empty directory makes the client run in the test's own one, which the "cwd: " line below
  // confirms.
  ASSERT_TRUE(platform::startProcess(ipc::clientCommandLine(D, launcher), ""));

  ipc::StatusFields status;
  // The client starts on its own time, so the channel is polled; a pid of 0 means that no status
  // has been read yet. The client's stay must be long enough for one try to fall inside it.
  ASSERT_TRUE(eventually([&] {
    status = ipc::parseStatusMessage(hub.readChannel(ipc::ProcessRole::Client));
    return status.pid != 0;
  })) << "no status in the client's channel";
  EXPECT_NE(status.time, 0u);

  // Read once, without waiting: the client must have written its record before its status shows up
  // in the channel.
  const std::vector<std::string> record = linesOf(fileBytes(D + "client-started.txt"));
  ASSERT_EQ(record.size(), 5u);
  EXPECT_EQ(record[0].rfind("command-line: ", 0), 0u);
  EXPECT_NE(record[0].find("Tessel.exe"), std::string::npos) << record[0];
  EXPECT_EQ(record[0].substr(record[0].size() - ipc::stampArgument(launcher).size() - 1),
            " " + ipc::stampArgument(launcher));
  EXPECT_EQ(record[1], "pid: " + std::to_string(status.pid)) << "the status is the client's own";
  EXPECT_EQ(record[2], "launcher: " + ipc::stampArgument(launcher));
  EXPECT_EQ(record[3], "cwd: " + fs::current_path().u8string()) << "the launcher's directory";
  EXPECT_EQ(record[4], "");

  // At its end it empties its own channel and nobody else's.
  EXPECT_TRUE(eventually([&] { return hub.readChannel(ipc::ProcessRole::Client).empty(); }));
  // The marker must have survived both the client's start and its end.
  EXPECT_EQ(hub.readChannel(ipc::ProcessRole::GameLoader), "loader");

  // A second start adds a block of its own.
  stay.set("0");
  const platform::ProcessResult second = platform::runProcess({program, "9-77"}, "", 120000);
  ASSERT_TRUE(second.started);
  EXPECT_EQ(second.exitCode, 0);
  const std::vector<std::string> both = linesOf(fileBytes(D + "client-started.txt"));
  ASSERT_EQ(both.size(), 10u);
  EXPECT_EQ(both[7], "launcher: 9-77");
  EXPECT_TRUE(programEnded(program));
}

TEST_F(Client, RefusedItEmptiesTheFamilysChannelsAndRecordsNothing) {
  const std::string program = installProgram("Tessel.exe", D);
  // No argument, a zero on either side of the dash, no dash, no digits, and a dash alone. Compare
  // "9-77" in the test above, which is accepted.
  const std::vector<std::string> refused[] = {{}, {"0-5"}, {"7-0"}, {"7"}, {"x-y"}, {"-"}};
  for (const std::vector<std::string>& arguments : refused) {
    const std::string shown = arguments.empty() ? "(none)" : arguments[0];
    // Filled again for every argument, so that an empty channel is the work of this run and not of
    // the one before.
    for (std::int64_t role : kAllRoles) ASSERT_TRUE(hub.writeChannel(role, "{\"pid\":777, \"time\":5}"));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const platform::ProcessResult result = platform::runProcess(argv, "", 120000);
    ASSERT_TRUE(result.started) << shown;
    // Being refused isn't reported as a failure: the exit code is 0 as for an accepted start. The
    // emptied channels and the missing record are what tell the two apart.
    EXPECT_EQ(result.exitCode, 0) << shown;
    for (std::int64_t role : kAllRoles) EXPECT_EQ(hub.readChannel(role), "") << shown << ", channel " << role;
    EXPECT_EQ(platform::fileKind(D + "client-started.txt"), platform::FileKind::missing) << shown;
  }
}

}  // namespace
