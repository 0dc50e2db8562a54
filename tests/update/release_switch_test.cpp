// The whole-release switch: a switch moves every staged file in, VERSION last; a journal left by a
// kill at any step is completed by the next start; a switch the system refuses half-way puts every
// file back; a journal that is not ours moves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/md5.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "update/release_switch.h"

namespace update {
namespace {

using Files = std::map<std::string, std::string>;

class ReleaseSwitchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  std::string root() const { return dir->root(); }
  std::string at(const std::string& name) const { return *dir / name; }
  // A new, empty installation.
  void startOver() { dir = std::make_unique<testing_support::TempDir>(); }
  std::string bytes(const std::string& name) const {
    platform::InputFile file(at(name));
    if (!file.isOpen()) return "<missing>";
    std::string text(static_cast<size_t>(file.size()), '\0');
    if (!text.empty()) file.read(text.data(), text.size());
    return text;
  }

  // Installs `installed`, stages `staged` and returns the switch's entries.
  std::vector<SwitchEntry> stage(const Files& installed, const Files& staged) {
    for (const auto& [name, content] : installed) dir->write(name, content);
    std::vector<SwitchEntry> entries;
    for (const auto& [name, content] : staged) {
      dir->write(name + ".tmp", content);
      platform::replaceFile(at(name + ".tmp"), stagedPathOf(at(name)));
      entries.push_back(
          SwitchEntry{name, static_cast<std::int64_t>(content.size()), files::getFileMd5(stagedPathOf(at(name)))});
    }
    return entries;
  }

  void expectFiles(const Files& files) const {
    for (const auto& [name, content] : files) EXPECT_EQ(bytes(name), content) << name;
  }
  // Nothing of a switch is left: no staged or retired copy, no journal.
  void expectNoLeftovers(const std::vector<SwitchEntry>& entries) const {
    for (const SwitchEntry& entry : entries) {
      EXPECT_EQ(platform::fileKind(stagedPathOf(at(entry.name))), platform::FileKind::missing) << entry.name;
      EXPECT_EQ(platform::fileKind(retiredPathOf(at(entry.name))), platform::FileKind::missing) << entry.name;
    }
    EXPECT_EQ(platform::fileKind(at(kSwitchJournalName)), platform::FileKind::missing);
    EXPECT_EQ(platform::fileKind(at(kRetiredListName)), platform::FileKind::missing);
  }

  std::unique_ptr<testing_support::TempDir> dir = std::make_unique<testing_support::TempDir>();
  const Files old{{"VERSION", "1\n"}, {"a.pak", "old a"}, {"sub/b.pak", "old b"}, {"keep.pak", "kept"}};
  const Files fresh{{"VERSION", "2\n"}, {"a.pak", "new a"}, {"sub/b.pak", ""}, {"sub/c.pak", "new c"}};
};

TEST_F(ReleaseSwitchTest, EveryStagedFileMovesInAndNothingIsLeft) {
  const auto entries = stage(old, fresh);
  EXPECT_EQ(switchRelease(root(), entries), SwitchResult::done);
  expectFiles(fresh);
  expectFiles({{"keep.pak", "kept"}});
  expectNoLeftovers(entries);
}

// The states a kill can leave, step by step: the journal written, then each file in turn (its old
// copy aside, then the new one in), VERSION last, then the retired copies going. The next start
// completes each of them.
TEST_F(ReleaseSwitchTest, AKillAtAnyStepOfTheSwitchIsCompletedByTheNextStart) {
  std::vector<SwitchEntry> ordered = stage(old, fresh);
  std::stable_partition(ordered.begin(), ordered.end(), [](const SwitchEntry& e) { return e.name != "VERSION"; });
  // Two steps a file: its old copy aside, the new one in.
  const size_t steps = ordered.size() * 2;
  for (size_t done = 0; done <= steps; ++done) {
    SCOPED_TRACE("killed after step " + std::to_string(done));
    // Replays `done` steps of the switch in a new installation.
    startOver();
    const auto again = stage(old, fresh);
    ASSERT_TRUE(platform::writeWholeFile(at(kSwitchJournalName), formatSwitchJournal(ordered)));
    for (size_t step = 0; step < done; ++step) {
      const std::string target = at(ordered[step / 2].name);
      if (step % 2 == 0) {
        if (platform::fileKind(target) == platform::FileKind::file)
          platform::replaceFile(target, retiredPathOf(target));
      } else {
        platform::replaceFile(stagedPathOf(target), target);
      }
    }
    EXPECT_TRUE(settleInterruptedSwitch(root()));
    expectFiles(fresh);
    expectFiles({{"keep.pak", "kept"}});
    expectNoLeftovers(again);
  }
}

TEST_F(ReleaseSwitchTest, AStagedCopyThatNoLongerHoldsPutsTheOldReleaseBackWhole) {
  auto entries = stage(old, fresh);
  std::stable_partition(entries.begin(), entries.end(), [](const SwitchEntry& e) { return e.name != "VERSION"; });
  ASSERT_TRUE(platform::writeWholeFile(at(kSwitchJournalName), formatSwitchJournal(entries)));
  // The first file moved in (a kill), then the staged VERSION was damaged (a power cut).
  platform::replaceFile(at("a.pak"), retiredPathOf(at("a.pak")));
  platform::replaceFile(stagedPathOf(at("a.pak")), at("a.pak"));
  ASSERT_TRUE(platform::writeWholeFile(stagedPathOf(at("VERSION")), "x\n"));
  EXPECT_TRUE(settleInterruptedSwitch(root()));
  expectFiles(old);
  EXPECT_EQ(platform::fileKind(at("sub/c.pak")), platform::FileKind::missing);
  EXPECT_EQ(platform::fileKind(at(kSwitchJournalName)), platform::FileKind::missing);
}

TEST_F(ReleaseSwitchTest, AJournalThatIsNotOursMovesNothing) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a path that leaves the installation", "brannock switch 1\n5\t\t../outside.pak\nend\n"},
      {"a rooted path", "brannock switch 1\n5\t\t/etc/passwd\nend\n"},
      {"no end line (cut short)", "brannock switch 1\n5\t\ta.pak\n"},
      {"no header", "5\t\ta.pak\nend\n"},
      {"a length that is no number", "brannock switch 1\n-5\t\ta.pak\nend\n"},
      {"a digest that is no digest", "brannock switch 1\n5\tzz\ta.pak\nend\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parseSwitchJournal(c.text).has_value());
  }
  stage(old, fresh);
  ASSERT_TRUE(platform::writeWholeFile(at(kSwitchJournalName), cases[0].text));
  EXPECT_TRUE(settleInterruptedSwitch(root()));
  expectFiles(old);
  EXPECT_EQ(platform::fileKind(at(kSwitchJournalName)), platform::FileKind::missing);

  const std::vector<SwitchEntry> entries{{"sub dir/a b.pak", 3, "0123456789abcdef0123456789abcdef"},
                                         {"资源/角色.pak", 0, ""}};
  const auto parsed = parseSwitchJournal(formatSwitchJournal(entries));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].name, "sub dir/a b.pak");
  EXPECT_EQ((*parsed)[1].name, "资源/角色.pak");
}

TEST_F(ReleaseSwitchTest, WhatTheLauncherNeverRemovesRefusesTheSwitchAndAnEmptyDirectoryMakesWay) {
  auto entries = stage(old, fresh);
  // An empty directory where a file goes is taken away; one with entries is the user's.
  ASSERT_TRUE(platform::createDirectory(at("sub/c.pak")));
  EXPECT_EQ(switchRelease(root(), entries), SwitchResult::done);
  expectFiles(fresh);

  startOver();
  entries = stage(old, fresh);
  ASSERT_TRUE(platform::createDirectory(at("sub/c.pak")));
  dir->write("sub/c.pak/mine.txt", "the user's");
  EXPECT_EQ(switchRelease(root(), entries), SwitchResult::refused);
  expectFiles(old);
  EXPECT_EQ(bytes("sub/c.pak/mine.txt"), "the user's");
  // The staged copies stay for a later run.
  EXPECT_EQ(platform::fileKind(stagedPathOf(at("a.pak"))), platform::FileKind::file);
  EXPECT_EQ(platform::fileKind(at(kSwitchJournalName)), platform::FileKind::missing);
}

}  // namespace
}  // namespace update
