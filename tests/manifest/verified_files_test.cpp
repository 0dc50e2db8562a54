// The comparison with a record of verified files: every change an installed file can undergo is
// still found, a record that can't be trusted is ignored whole, and every file is read in full at
// the intervals set.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "files/fileutil.h"
#include "files/digest.h"
#include "files/md5.h"
#include "manifest/manifest.h"
#include "manifest/verified_files.h"
#include "platform/file_identity.h"
#include "platform/fs.h"
#include "tests/support/eventually.h"
#include "tests/support/file_owner.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using manifest::VerifiedFiles;
using manifest::VerifySettings;
using Loaded = VerifiedFiles::Loaded;
using testing_support::fileBytes;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Listed files of one size, so that renames can swap them.
const std::map<std::string, std::string> kRelease = {
    {"data/a.pak", "alpha content 1"},
    {"data/b.pak", "bravo content 2"},
    {"c.txt", "charlie text 33"},
};
const std::string kOtherBytes = "other content 9";

std::int64_t millisecondsSince(const platform::FileTime& then) {
  const platform::FileTime now = platform::currentTime();
  return (now.seconds - then.seconds) * 1000 +
         (static_cast<std::int64_t>(now.nanoseconds) - then.nanoseconds) / 1000000;
}

platform::FileIdentity identityOf(const std::string& path) {
  platform::FileIdentity identity;
  EXPECT_TRUE(platform::fileIdentity(path, identity)) << path;
  return identity;
}

// An installation as listed, and the starts of a launcher on it.
class Installation {
 public:
  Installation() {
    std::string json = R"({"assets":{)";
    for (const auto& [path, content] : kRelease) {
      m_md5[path] = files::getFileMd5(install.write(path, content));
      json += (json.back() == '{' ? "" : ",") +
              ("\"" + path + "\":{\"len\":" + std::to_string(content.size()) + ",\"md5\":\"" + m_md5[path] + "\"}");
    }
    m_list = json + "}}";
    settle();
  }

  // What one start found.
  struct Start {
    Loaded loaded = Loaded::missing;
    bool fullCheck = false;
    std::set<std::string> differing;
    std::size_t taken = 0;
    std::size_t hashed = 0;
  };

  Start start(const VerifySettings& settings = {}, platform::FileTime now = platform::currentTime()) const {
    return startAt(install.root(), settings, now);
  }
  Start startAt(const std::string& root, const VerifySettings& settings = {},
                platform::FileTime now = platform::currentTime()) const {
    manifest::ModuleManifest list(lists.write("tesselFiles.dat", m_list));
    EXPECT_TRUE(list.isValid());
    VerifiedFiles record;
    Start found;
    found.loaded = record.open(root, settings, now);
    found.fullCheck = record.fullCheck();
    for (const auto& entry : list.genDiff(root, 0, &record)) found.differing.insert(entry.first);
    found.taken = record.taken();
    found.hashed = record.hashed();
    EXPECT_TRUE(record.save());
    return found;
  }

  // Files written a moment ago may still change within the same tick of the file system's clock;
  // only files that have settled are recorded.
  void settle() const {
    const platform::FileTime written = platform::currentTime();
    ASSERT_TRUE(testing_support::eventually([&] { return millisecondsSince(written) >= 150; }));
  }

  // What a program that forges the record leaves: `path` holds other bytes of its size, and the
  // record says it is as listed. The forger's record starts a new round of starts.
  void forgeTheRecordFor(const std::string& path) const {
    ASSERT_TRUE(platform::writeWholeFile(install / path, kOtherBytes));
    VerifiedFiles record;
    VerifySettings full;
    full.forceFull = true;
    record.open(install.root(), full);
    record.learnWritten(path, install / path, m_md5.at(path));
    ASSERT_TRUE(record.save());
  }

  std::string recordPath() const { return install / VerifiedFiles::kFileName; }
  const std::string& md5Of(const std::string& path) const { return m_md5.at(path); }
  void setList(const std::string& list) { m_list = list; }

  TempDir install, lists;

 private:
  std::map<std::string, std::string> m_md5;
  std::string m_list;
};

class VerifiedFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }
};

TEST_F(VerifiedFilesTest, AnUnchangedInstallationIsTakenFromTheRecordWithoutReading) {
  Installation i;
  const Installation::Start first = i.start();
  EXPECT_EQ(first.loaded, Loaded::missing);
  EXPECT_TRUE(first.fullCheck) << "no record: every file is read";
  EXPECT_TRUE(first.differing.empty());
  EXPECT_EQ(first.hashed, kRelease.size());
  EXPECT_EQ(first.taken, 0u);

  const Installation::Start second = i.start();
  EXPECT_EQ(second.loaded, Loaded::record);
  EXPECT_FALSE(second.fullCheck);
  EXPECT_TRUE(second.differing.empty());
  EXPECT_EQ(second.taken, kRelease.size());
  EXPECT_EQ(second.hashed, 0u);

  // The record is no game file: the count of installed files and the comparison never see it.
  EXPECT_FALSE(fileBytes(i.recordPath()).empty());
  EXPECT_EQ(files::listAllFiles(i.install.path()).size(), kRelease.size());
}

// Every change that editing, copying, patching or restoring makes to an installed file is found,
// also when the record was written before it.
TEST_F(VerifiedFilesTest, EveryChangeToAnInstalledFileIsFound) {
  struct Change {
    const char* what;
    std::function<void(Installation&)> make;
    std::set<std::string> found;
  };
  const std::vector<Change> changes = {
      {"content changed at the same size, the modification time put back",
       [](Installation& i) {
         const platform::FileIdentity before = identityOf(i.install / "data/a.pak");
         ASSERT_TRUE(platform::writeWholeFile(i.install / "data/a.pak", kOtherBytes));
         ASSERT_TRUE(platform::setModifiedTime(i.install / "data/a.pak", before.modified));
       },
       {"data/a.pak"}},
      {"truncated and regrown to its size with other bytes",
       [](Installation& i) {
         const platform::FileIdentity before = identityOf(i.install / "c.txt");
         ASSERT_TRUE(platform::writeWholeFile(i.install / "c.txt", ""));
         ASSERT_TRUE(platform::writeWholeFile(i.install / "c.txt", kOtherBytes));
         ASSERT_TRUE(platform::setModifiedTime(i.install / "c.txt", before.modified));
       },
       {"c.txt"}},
      {"replaced by another file of the same size and times (a restore that sets the change time too)",
       [](Installation& i) {
         const std::string path = i.install / "data/b.pak";
         const platform::FileIdentity before = identityOf(path);
         const std::string other = i.install.write("data/b.new", kOtherBytes);
         ASSERT_TRUE(platform::setModifiedTime(other, before.modified));
         ASSERT_TRUE(platform::replaceFile(other, path));
         // Where the system lets a program set the change time, nothing but the id tells the
         // files apart: the record is made to hold the new file's times with the old file's id.
         VerifiedFiles record;
         record.open(i.install.root(), VerifySettings{});
         VerifiedFiles::Entry entry;
         entry.identity = identityOf(path);
         entry.identity.idLow = before.idLow;
         entry.identity.idHigh = before.idHigh;
         ASSERT_TRUE(manifest::md5FromHex(i.md5Of("data/b.pak"), entry.md5));
         record.put("data/b.pak", entry);
         ASSERT_TRUE(record.save());
       },
       {"data/b.pak"}},
      {"renamed away, edited at the same size with its time put back, renamed back",
       [](Installation& i) {
         const std::string path = i.install / "data/a.pak";
         const platform::FileIdentity before = identityOf(path);
         ASSERT_TRUE(platform::replaceFile(path, i.install / "data/a.away"));
         ASSERT_TRUE(platform::writeWholeFile(i.install / "data/a.away", kOtherBytes));
         ASSERT_TRUE(platform::setModifiedTime(i.install / "data/a.away", before.modified));
         ASSERT_TRUE(platform::replaceFile(i.install / "data/a.away", path));
       },
       {"data/a.pak"}},
      {"swapped with another listed file of its size by renames",
       [](Installation& i) {
         ASSERT_TRUE(platform::replaceFile(i.install / "data/a.pak", i.install / "data/swap"));
         ASSERT_TRUE(platform::replaceFile(i.install / "data/b.pak", i.install / "data/a.pak"));
         ASSERT_TRUE(platform::replaceFile(i.install / "data/swap", i.install / "data/b.pak"));
       },
       {"data/a.pak", "data/b.pak"}},
      {"removed", [](Installation& i) { ASSERT_TRUE(platform::removeFile(i.install / "c.txt")); }, {"c.txt"}},
      {"a directory in its place",
       [](Installation& i) {
         ASSERT_TRUE(platform::removeFile(i.install / "c.txt"));
         i.install.makeDirectory("c.txt");
       },
       {"c.txt"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    Installation i;
    ASSERT_TRUE(i.start().differing.empty());
    ASSERT_EQ(i.start().taken, kRelease.size()) << "recorded before the change";
    change.make(i);
    const Installation::Start after = i.start();
    EXPECT_FALSE(after.fullCheck);
    EXPECT_EQ(after.differing, change.found);
    // The change is found on every start that follows, not just the first.
    EXPECT_EQ(i.start().differing, change.found);
  }
}

// The baseline of the cases below: a record that says a file is as listed is believed, which is
// why it must be this user's own, undamaged record of this installation, and why every file is
// still read now and then.
TEST_F(VerifiedFilesTest, AForgedRecordIsBelievedUntilTheNextFullCheck) {
  Installation i;
  i.start();
  i.forgeTheRecordFor("data/a.pak");
  EXPECT_TRUE(i.start().differing.empty());
  VerifySettings full;
  full.forceFull = true;
  EXPECT_EQ(i.start(full).differing, std::set<std::string>{"data/a.pak"});
}

TEST_F(VerifiedFilesTest, ARecordThatCantBeTrustedIsIgnoredWhole) {
  struct Case {
    const char* what;
    std::function<bool(Installation&, std::string& why)> make;  // false: not possible here, and why
    Loaded loaded;
  };
  auto rewrite = [](Installation& i, const std::function<void(std::string&)>& edit) {
    std::string bytes = fileBytes(i.recordPath());
    EXPECT_FALSE(bytes.empty());
    edit(bytes);
    EXPECT_TRUE(platform::writeWholeFile(i.recordPath(), bytes));
    return true;
  };
  const std::vector<Case> cases = {
      // The count of starts since the last full check: a record would still parse without it.
      {"a damaged byte",
       [&](Installation& i, std::string&) { return rewrite(i, [](std::string& b) { b[48] ^= 0x01; }); },
       Loaded::damaged},
      {"truncated",
       [&](Installation& i, std::string&) { return rewrite(i, [](std::string& b) { b.resize(b.size() - 3); }); },
       Loaded::damaged},
      {"emptied", [&](Installation& i, std::string&) { return rewrite(i, [](std::string& b) { b.clear(); }); },
       Loaded::damaged},
      {"of another format version",
       [&](Installation& i, std::string&) { return rewrite(i, [](std::string& b) { b[8] = 2; }); },
       Loaded::otherVersion},
      {"a link to a record elsewhere",
       [](Installation& i, std::string& why) {
         const std::string elsewhere = i.lists / "record";
         EXPECT_TRUE(platform::replaceFile(i.recordPath(), elsewhere));
         std::error_code error;
         fs::create_symlink(fs::u8path(elsewhere), fs::u8path(i.recordPath()), error);
         why = "this system makes no symbolic link here: " + error.message();
         return !error;
       },
       Loaded::notOwn},
      {"owned by another user",
       [](Installation& i, std::string& why) { return testing_support::giveToAnotherUser(i.recordPath(), why); },
       Loaded::notOwn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation i;
    i.start();
    i.forgeTheRecordFor("data/a.pak");
    std::string why;
    if (!c.make(i, why)) {
      std::cout << "[  NOTE    ] not tried: " << c.what << ": " << why << "\n";
      continue;
    }
    const Installation::Start after = i.start();
    EXPECT_EQ(after.loaded, c.loaded);
    EXPECT_TRUE(after.fullCheck);
    EXPECT_EQ(after.differing, std::set<std::string>{"data/a.pak"});
    // What that start verified is a good record again.
    EXPECT_EQ(i.start().loaded, Loaded::record);
  }
}

// A record belongs to one installation directory: moved elsewhere with its files, it is not used.
TEST_F(VerifiedFilesTest, ARecordOfAnotherInstallationIsIgnored) {
  Installation i;
  i.start();
  i.forgeTheRecordFor("data/a.pak");
  const std::string moved = i.install.path() + "-moved";
  std::error_code error;
  fs::rename(fs::u8path(i.install.path()), fs::u8path(moved), error);
  ASSERT_FALSE(error) << error.message();
  const Installation::Start after = i.startAt(moved + platform::kPathSeparator);
  fs::rename(fs::u8path(moved), fs::u8path(i.install.path()), error);
  EXPECT_EQ(after.loaded, Loaded::otherInstallation);
  EXPECT_EQ(after.differing, std::set<std::string>{"data/a.pak"});
}

TEST_F(VerifiedFilesTest, EveryFileIsReadAtTheIntervalsSet) {
  Installation i;
  i.start();
  VerifySettings everyThird;
  everyThird.everyStarts = 3;
  // A full check, then two starts that take the forged file, then a full check that finds it.
  i.forgeTheRecordFor("data/a.pak");
  EXPECT_TRUE(i.start(everyThird).differing.empty());
  EXPECT_TRUE(i.start(everyThird).differing.empty());
  const Installation::Start third = i.start(everyThird);
  EXPECT_TRUE(third.fullCheck);
  EXPECT_EQ(third.differing, std::set<std::string>{"data/a.pak"});
  EXPECT_EQ(third.hashed, kRelease.size());

  // Days: the forged record was made by a full check just before `forged`.
  i.forgeTheRecordFor("data/b.pak");
  const platform::FileTime forged = platform::currentTime();
  auto daysLater = [&](std::int64_t days) {
    platform::FileTime then = forged;
    then.seconds += days * 86400;
    return then;
  };
  VerifySettings fortnight;
  fortnight.everyDays = 14;
  fortnight.everyStarts = 1000;
  EXPECT_FALSE(i.start(fortnight, daysLater(13)).fullCheck);
  const Installation::Start late = i.start(fortnight, daysLater(14));
  EXPECT_TRUE(late.fullCheck);
  EXPECT_TRUE(late.differing.count("data/b.pak"));

  // A clock set back by more than a day would otherwise put the full check off as long.
  i.forgeTheRecordFor("c.txt");
  EXPECT_TRUE(i.start(fortnight, daysLater(-2)).fullCheck);
}

TEST_F(VerifiedFilesTest, SettingsComeFromTheEnvironmentWithinTheirRanges) {
  struct Case {
    const char* verify;
    const char* starts;
    const char* days;
    VerifySettings expected;
  };
  auto settings = [](bool full, std::uint32_t starts, std::uint32_t days) {
    VerifySettings s;
    s.forceFull = full;
    s.everyStarts = starts;
    s.everyDays = days;
    return s;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, settings(false, 20, 14)}, {"full", "5", "3", settings(true, 5, 3)},
      {"FULL", "1", "3650", settings(false, 1, 3650)},      {"quick", "0", "0", settings(false, 20, 14)},
      {"", "1000001", "3651", settings(false, 20, 14)},     {"full ", "-3", "2.5", settings(false, 20, 14)},
      {"", "12x", "99999999999", settings(false, 20, 14)},
  };
  for (const Case& c : cases) {
    ScopedEnv verify("BRANNOCK_VERIFY", c.verify), starts("BRANNOCK_VERIFY_EVERY_STARTS", c.starts),
        days("BRANNOCK_VERIFY_EVERY_DAYS", c.days);
    const VerifySettings s = VerifySettings::fromEnvironment();
    SCOPED_TRACE(std::string(c.verify ? c.verify : "-") + " " + (c.starts ? c.starts : "-") + " " +
                 (c.days ? c.days : "-"));
    EXPECT_EQ(s.forceFull, c.expected.forceFull);
    EXPECT_EQ(s.everyStarts, c.expected.everyStarts);
    EXPECT_EQ(s.everyDays, c.expected.everyDays);
  }
}

// Only listed files are recorded, and a file no longer listed leaves the record.
TEST_F(VerifiedFilesTest, TheRecordHoldsListedFilesAlone) {
  Installation i;
  i.install.write("unlisted.txt", "x");
  i.start();
  VerifiedFiles record;
  record.open(i.install.root(), VerifySettings{});
  EXPECT_EQ(record.size(), kRelease.size());

  i.setList(std::string(R"({"assets":{"c.txt":{"len":15,"md5":")") + i.md5Of("c.txt") + R"("}}})");
  const Installation::Start fewer = i.start();
  EXPECT_EQ(fewer.taken, 1u);
  record.open(i.install.root(), VerifySettings{});
  EXPECT_EQ(record.size(), 1u);
}

// A file the launcher wrote is recorded at the digest it was verified at, spelled as hashing spells
// it: a list that gives the digest in upper case never matches, with a record or without.
TEST_F(VerifiedFilesTest, AWrittenFileIsRecordedAtItsDigest) {
  Installation i;
  i.start();
  const std::string upper = [&] {
    std::string text = i.md5Of("c.txt");
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  {
    VerifiedFiles record;
    VerifySettings full;
    full.forceFull = true;
    record.open(i.install.root(), full);
    record.learnWritten("c.txt", i.install / "c.txt", upper);
    record.learnWritten("data/a.pak", i.install / "data/a.pak", "not a digest");
    record.learnWritten("data/b.pak", i.install / "missing", i.md5Of("data/b.pak"));
    ASSERT_TRUE(record.save());
    record.open(i.install.root(), VerifySettings{});
    ASSERT_EQ(record.size(), 1u);
    const VerifiedFiles::Entry* entry = record.trusted("c.txt", identityOf(i.install / "c.txt"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(files::hexOf(entry->md5), i.md5Of("c.txt"));
  }
  i.setList(std::string(R"({"assets":{"c.txt":{"len":15,"md5":")") + upper + R"("}}})");
  EXPECT_EQ(i.start().differing, std::set<std::string>{"c.txt"});
}

}  // namespace
