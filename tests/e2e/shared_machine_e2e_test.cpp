// The launcher on a machine it shares with other users and with what earlier runs left: objects
// in its channels' places, objects of other users, and folders whose names have blanks. Each case
// runs the real executable unattended against a release on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files/fileutil.h"
#include "platform/fs.h"
#include "tests/support/eventually.h"
#include "tests/support/launcher_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::Files;
using testing_support::linesStarting;

class SharedMachineTest : public testing_support::LauncherFixture {
 protected:
  // Where this user's object of a channel lies, e.g. the launcher's block.
  std::string sharedObject(const std::string& base, const std::string& kind) const {
    return "/dev/shm/" + base + channels + kind + "." + std::to_string(::getuid());
  }

  // This test's objects that are still in /dev/shm.
  std::vector<std::string> leftObjects() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator("/dev/shm")) {
      const std::string name = entry.path().filename().string();
      if (name.find(channels + "_") != std::string::npos) left.push_back(name);
    }
    return left;
  }

  // An update of one file that must end with the client started and no box.
  void expectAnUpdateThatEndsWithTheClient() {
    install(sampleRelease("a"));
    const Files fresh = sampleRelease("b");
    publish(fresh);
    serverList(filesUrl() + "\n");
    const auto run = runLauncher();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
    EXPECT_TRUE(holds(fresh)) << run.output;
    EXPECT_TRUE(eventually([&] { return files::isFile(clientRecord()); })) << run.output;
  }
};

TEST_F(SharedMachineTest, AnObjectInAChannelsPlaceCostsOnlyThatRole) {
  struct Case {
    const char* base;
    const char* kind;
  } cases[] = {{"KvBrannock", "_fmn"}, {"KvBrannock", "_cwmn"}, {"KvTessel", "_fmn"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + c.kind);
    freshChannels();
    const std::string taken = sharedObject(c.base, c.kind);
    ASSERT_TRUE(fs::create_directory(taken)) << taken;
    expectAnUpdateThatEndsWithTheClient();
    fs::remove(taken);
  }
}

TEST_F(SharedMachineTest, ObjectsOfAnotherUserAreNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can leave an object owned by another user";
  // Another user left the launcher's block holding a status, and a block of the client's, under
  // the machine-wide names and under this user's names.
  std::vector<std::string> planted;
  for (const std::string& path : {sharedObject("KvBrannock", "_fmn"), sharedObject("KvTessel", "_fmn"),
                                  "/dev/shm/KvBrannock" + channels + "_fmn", "/dev/shm/KvTessel" + channels + "_fmn"}) {
    std::ofstream(path, std::ios::binary) << "{\"pid\":1,\"time\":1}" << std::string(11841, '\0');
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    planted.push_back(path);
  }
  expectAnUpdateThatEndsWithTheClient();
  for (const std::string& path : planted) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << "another user's object is left alone";
    EXPECT_EQ(info.st_uid, 65534u);
    fs::remove(path);
  }
}

TEST_F(SharedMachineTest, ARunAndItsClientLeaveNothingInSharedMemory) {
  expectAnUpdateThatEndsWithTheClient();
  EXPECT_TRUE(eventually([&] { return leftObjects().empty(); })) << ::testing::PrintToString(leftObjects());
}

TEST_F(SharedMachineTest, AFolderWithBlanksNeverRunsAProgramNamedLikeItsFirstPart) {
  // The data folder is ".../My Games"; a program ".../My" lies beside it.
  const std::string scratch = d.path().substr(0, d.path().size() - std::string("QEVDON/").size());
  const std::string dataHome = scratch + "My Games";
  fs::create_directories(dataHome);
  const std::string impostor = scratch + "My";
  const std::string ran = scratch + "impostor-ran";
  std::ofstream(impostor) << "#!/bin/sh\necho \"$@\" > '" << ran << "'\n";
  fs::permissions(impostor, fs::perms::owner_all);
  setenv("XDG_DATA_HOME", dataHome);

  const std::string installation = dataHome + "/QEVDON/";
  const Files files = sampleRelease("a");
  publish(files);
  serverList(filesUrl() + "\n");
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
  EXPECT_TRUE(eventually([&] { return files::readWholeFile(installation + "R").find("done") != std::string::npos; }))
      << "the installer ran into the installation: " << run.output;
  EXPECT_FALSE(files::isFile(ran)) << files::readWholeFile(ran);
}

}  // namespace
