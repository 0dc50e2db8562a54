/*
 * Runs the build, diff and installer commands in-process on a small release tree and compares
 * their output, exit codes and written files with exact expectations. The fixture writes the
 * release anew for each test, while lists and installers go to a separate work folder so that they
 * don't become part of the release. What build prints is read back through ModuleManifest and
 * handed to diff, and an installer's payload is read back through PayloadReader; both have to name
 * the same four files in the same byte order. Bad input and help requests are covered at the end.
 */
#include "tools/publish/publish.h"

#include <gtest/gtest.h>

#include <sstream>

#include "manifest/manifest.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/publish_runner.h"
#include "tools/installer/payload.h"
#include "files/fileutil.h"

namespace {

using testing_support::TempDir;

using publish_testing::publish;
using publish_testing::Result;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release.write("Tessel.exe", "MZ client");
    release.write("VERSION", "3.6.0.1\n");
    release.write("data/maps/a.map", "map a");
    release.write("资源/角色 1.pak", "角色");
    release.write(".git/HEAD", "ref");
    release.write("data/.cache", "c");
    // A fixed time, so that the timestamp in the list and in the installer's payload can be
    // compared exactly.
    release.setModificationTime("VERSION", 1700000000);
  }
  TempDir release, install, work;
};

TEST_F(PublishTest, BuildListsEveryFileButDotNames) {
  Result r = publish({"build", release.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  manifest::ModuleManifest list(work.write("list.json", r.out));
  ASSERT_TRUE(list.isValid());
  // Six files were written; .git/HEAD and data/.cache drop out, which covers a dot folder at the
  // top and a dot file further down.
  ASSERT_EQ(list.assets.size(), 4u);
  const manifest::ManifestAsset& version = list.assets.at("VERSION");
  EXPECT_EQ(version.path, "VERSION");
  EXPECT_EQ(version.len, 8);
  EXPECT_EQ(version.md5, "a40e763ff631991cef8742e43cefcd02");
  EXPECT_EQ(version.timestamp, 1700000000);
  EXPECT_EQ(list.assets.at("data/maps/a.map").path, "data/maps/a.map") << "keys use / on every system";
  // Lengths count bytes, not characters: the content is two characters of three UTF-8 bytes each.
  EXPECT_EQ(list.assets.at("资源/角色 1.pak").len, 6);

  // Keys come in byte order, so the same release always gives the same text.
  EXPECT_LT(r.out.find("\"Tessel.exe\""), r.out.find("\"VERSION\""));
  // Byte order puts capitals before small letters and both before other scripts: 'T' and 'V', then
  // 'd', then the first UTF-8 byte of the Chinese name, which is above 0x7F.
  EXPECT_LT(r.out.find("\"data/maps/a.map\""), r.out.find("\"资源/角色 1.pak\""));

  EXPECT_TRUE(list.genDiff(release.root()).empty()) << "a release matches its own list";
}

TEST_F(PublishTest, BuildWritesToAFile) {
  std::string out = work / "tesselFiles.txt";
  Result r = publish({"build", release.path() + platform::kPathSeparator, "-o", out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(manifest::ModuleManifest(out).assets.size(), 4u);
  Result same = publish({"build", release.path()});
  EXPECT_EQ(files::readWholeFile(out), same.out);
}

TEST_F(PublishTest, DiffPrintsDifferingKeysInByteOrderAndTheTotal) {
  ASSERT_EQ(publish({"build", release.path(), "-o", work / "list.json"}).code, 0);
  install.write("Tessel.exe", "MZ client");
  // The same 8 bytes in length as the released VERSION, so the difference has to be found in the
  // content.
  install.write("VERSION", "3.6.0.0\n");
  install.write("data/maps/a.map", "map a");

  Result r = publish({"diff", work / "list.json", install.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The total adds the listed lengths of what would have to be fetched: 8 bytes for the changed
  // VERSION and 6 for the pak file the install lacks.
  EXPECT_EQ(r.out, "VERSION\n资源/角色 1.pak\ntotal 14\n");
  EXPECT_EQ(r.err, "");

  // The release still holds its dot files, which the list doesn't name; files beyond the list are
  // not reported as differences.
  Result same = publish({"diff", work / "list.json", release.path()});
  EXPECT_EQ(same.out, "total 0\n");
}

TEST_F(PublishTest, InstallerCarriesTheReleaseBehindTheStub) {
  const std::string stub = work.write("marlInstall.exe", "MZ installer program");
  const std::string out = work / "served/marlInstall.exe";
  work.makeDirectory("served");
  Result r = publish({"installer", release.path(), "--stub", stub, "-o", out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files::readWholeFile(out).substr(0, 20), "MZ installer program");

  {
    PayloadReader payload(out);  // open only here: Windows replaces no file that is open
    ASSERT_EQ(payload.error(), "");
    std::vector<std::string> paths;
    for (const PayloadEntry& entry : payload.entries()) paths.push_back(entry.path);
    // The same files as the file list, in the same byte order of their keys.
    EXPECT_EQ(paths, (std::vector<std::string>{"Tessel.exe", "VERSION", "data/maps/a.map", "资源/角色 1.pak"}));
    // The indices rest on the order checked just above: entry 1 is VERSION with the time set in
    // SetUp, entry 3 the pak file with its 6 bytes.
    EXPECT_EQ(payload.entries()[1].modified, 1700000000);
    EXPECT_EQ(payload.entries()[3].size, 6u);
  }

  // A second run replaces the installer whole; a trailing separator on the release is no matter.
  Result again = publish({"installer", release.path() + platform::kPathSeparator, "--stub", stub, "-o", out});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(PayloadReader(out).entries().size(), 4u);
  EXPECT_EQ(platform::fileKind(out + ".part"), platform::FileKind::missing);
}

TEST_F(PublishTest, Errors) {
  std::string bad = work.write("bad.json", "{\"assets\":");
  std::string stub = work.write("stub.exe", "MZ stub");
  std::string array = work.write("array.json", "[]");
  std::string list = work.write("list.json", "{}");
  // In this table exit code 1 means a list that was read but doesn't parse as one; 2 covers wrong
  // arguments and files or folders that can't be found or written. Each row expects the whole
  // first line, not a fragment.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line of standard error
  } cases[] = {
      {{"diff", bad, install.path()},
       1,
       "brannock-publish: " + bad + ": not a valid file list (File parse error Invalid value. at <:>)"},
      {{"diff", array, install.path()}, 1, "brannock-publish: " + array + ": not a valid file list"},
      {{"diff", work / "missing.json", install.path()},
       2,
       "brannock-publish: " + work / "missing.json" + ": no such file"},
      {{"diff", list, install / "missing"}, 2, "brannock-publish: " + install / "missing" + ": no such directory"},
      {{"diff", list}, 2, "brannock-publish: diff takes a file list and a directory"},
      {{"build", release / "missing"}, 2, "brannock-publish: " + release / "missing" + ": no such directory"},
      {{"build", release.path(), "-o", work / "no/such/dir/x.json"},
       2,
       "brannock-publish: " + work / "no/such/dir/x.json" + ": can't write the file"},
      {{"build", release.path(), "-o"}, 2, "brannock-publish: -o needs a file name"},
      {{"build"}, 2, "brannock-publish: no release directory given"},
      {{"build", "--frob"}, 2, "brannock-publish: unknown option --frob"},
      {{"installer"}, 2, "brannock-publish: no release directory given"},
      {{"installer", release.path(), "-o", work / "i.exe"}, 2, "brannock-publish: no installer program given (--stub)"},
      {{"installer", release.path(), "--stub", stub}, 2, "brannock-publish: no output file given (-o)"},
      {{"installer", release.path(), "-o", work / "i.exe", "--stub"}, 2, "brannock-publish: --stub needs a file name"},
      {{"installer", release.path(), "--stub", work / "missing.exe", "-o", work / "i.exe"},
       2,
       "brannock-publish: " + work / "missing.exe" + ": no such file"},
      {{"installer", release / "missing", "--stub", stub, "-o", work / "i.exe"},
       2,
       "brannock-publish: " + release / "missing" + ": no such directory"},
      {{"installer", release.path(), "--stub", stub, "-o", work / "no/such/dir/i.exe"},
       2,
       "brannock-publish: " + work / "no/such/dir/i.exe" + ": can't write the file"},
      {{"installer", release.path(), "extra", "--stub", stub, "-o", work / "i.exe"},
       2,
       "brannock-publish: unexpected argument extra"},
      {{"installer", "--frob"}, 2, "brannock-publish: unknown option --frob"},
      {{"publish"}, 2, "brannock-publish: unknown command publish"},
      {{}, 2, "brannock-publish: no command given"},
  };
  for (const Case& c : cases) {
    Result r = publish(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    // Lines after the first are left unchecked; if there is no line break, find gives npos and
    // substr takes the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  // One check after the loop is enough, because the rows that could write an installer in an
  // existing folder all name i.exe.
  EXPECT_EQ(platform::fileKind(work / "i.exe"), platform::FileKind::missing) << "no installer after a usage error";
}

TEST_F(PublishTest, HelpGoesToStandardOutput) {
  // The first element spells out its type so that the bare brace lists after it are taken as
  // vectors of strings too.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"build", "--help"}, {"diff", "-h"}, {"installer", "--help"}}) {
    Result r = publish(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage:", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
