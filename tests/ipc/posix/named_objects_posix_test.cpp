// How the channel objects look to the rest of a Linux system shared by several users: names of
// the user's own, private objects, other users' and odd objects taken for absent, a peer's text
// never thrown away, and nothing left behind by the last holder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "ipc/hub.h"
#include "platform/named_objects.h"
#include "platform/process_info.h"
#include "tests/ipc/child_process.h"
#include "tests/ipc/support.h"

namespace {

using ipc::ChannelHub;
using ipc::ProcessRole;
using ipc::SharedChannel;
using ipc_testing::ChildProcess;
using ipc_testing::helperPath;
using ipc_testing::registrations;
using ipc_testing::uniqueSuffix;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr std::size_t kBlockSize = 11841;
constexpr std::size_t kDataOffset = 1601;

std::string uidText() { return std::to_string(static_cast<unsigned long>(geteuid())); }

// "Global\KvTest..._fmn" of this user lives as /dev/shm/KvTest..._fmn.<uid>.
std::string shmFile(const std::string& base, const char* suffix) {
  return "/dev/shm/" + base.substr(std::string("Global\\").size()) + suffix + "." + uidText();
}

// Names in /dev/shm that contain `part`.
std::vector<std::string> shmEntries(const std::string& part) {
  std::vector<std::string> found;
  if (DIR* dir = opendir("/dev/shm")) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strstr(entry->d_name, part.c_str())) found.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return found;
}

void removeEntry(const std::string& path) {
  if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

// Every test of this program makes its names with uniqueSuffix (which carries our process id), and
// the helper processes take them from us: at the end nothing of them may be left in /dev/shm.
class NothingLeftBehind : public testing::Environment {
 public:
  void TearDown() override {
    const std::vector<std::string> left = shmEntries("_t" + std::to_string(platform::currentProcessId()) + "_");
    for (const std::string& name : left) {
      ADD_FAILURE() << "left in /dev/shm: " << name;
      removeEntry("/dev/shm/" + name);
    }
  }
};
const testing::Environment* const g_nothingLeftBehind = testing::AddGlobalTestEnvironment(new NothingLeftBehind);

TEST(ChannelObjectsOnLinux, EachUserHasPrivateObjectsThatTheLastHolderRemoves) {
  const std::string base = "Global\\KvTest" + uniqueSuffix();
  EXPECT_EQ(platform::namedObjectPath(base + "_fmn"), "/" + base.substr(7) + "_fmn." + uidText());
  {
    SharedChannel channel(base, SharedChannel::kDataSize);
    ASSERT_TRUE(channel.open());
    SharedChannel second(base, SharedChannel::kDataSize);
    ASSERT_TRUE(second.open());
    second.close();  // not the last holder: nothing goes
    for (const char* object : {"_fmn", "_cwmn", "_evwn", "_evrn1"}) {
      struct stat st;
      ASSERT_EQ(lstat(shmFile(base, object).c_str(), &st), 0) << object;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << object;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << object;
      EXPECT_EQ(st.st_uid, geteuid()) << object;
      if (std::string(object) == "_fmn") {
        EXPECT_EQ(st.st_size, static_cast<off_t>(kBlockSize));
      }
    }
  }
  EXPECT_EQ(shmEntries(base.substr(7)), std::vector<std::string>());
}

// The image of a locked mutex, copied to `path` while a thread held it: the thread it names has
// gone by the time anyone looks, without any robust record of the copy.
class LockedMutexFile {
 public:
  explicit LockedMutexFile(const std::string& path) {
    const std::string scratch = "Global\\KvTestScratch" + uniqueSuffix();
    std::thread holder([&] {
      platform::NamedMutex mutex;
      if (!mutex.openOrCreate(scratch) || !mutex.lock()) return;
      const int from = open(("/dev/shm" + platform::namedObjectPath(scratch)).c_str(), O_RDONLY);
      const int to = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      char bytes[4096];
      const ssize_t n = from >= 0 ? read(from, bytes, sizeof bytes) : -1;
      m_ok = n > 0 && to >= 0 && write(to, bytes, static_cast<std::size_t>(n)) == n;
      if (from >= 0) close(from);
      if (to >= 0) close(to);
      mutex.unlock();
    });
    holder.join();
  }
  bool ok() const { return m_ok; }

 private:
  bool m_ok = false;
};

TEST(ChannelObjectsOnLinux, AnotherUsersObjectsLinksAndOddFilesCountAsAbsent) {
  // Whatever sits at one of the channel's names, opening fails at once, nothing outside is
  // touched, and what was there stays as it was.
  enum class Plant { foreignFile, foreignLockedMutex, symlinkToFile, directory, oversized };
  const char* objects[] = {"_fmn", "_cwmn", "_evwn", "_evrn1"};
  const Plant plants[] = {Plant::foreignFile, Plant::foreignLockedMutex, Plant::symlinkToFile, Plant::directory,
                          Plant::oversized};
  char targetTemplate[] = "/tmp/brannock-target-XXXXXX";
  const int targetFd = mkstemp(targetTemplate);
  ASSERT_GE(targetFd, 0);
  const std::string target = targetTemplate;
  ASSERT_EQ(write(targetFd, "precious", 8), 8);
  close(targetFd);

  for (const char* object : objects) {
    for (Plant plant : plants) {
      const std::string base = "Global\\KvTest" + uniqueSuffix();
      const std::string path = shmFile(base, object);
      std::unique_ptr<LockedMutexFile> locked;
      switch (plant) {
        case Plant::foreignFile:
        case Plant::oversized: {
          const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(ftruncate(fd, plant == Plant::oversized ? (64 << 20) : static_cast<off_t>(kBlockSize)), 0);
          if (plant == Plant::foreignFile) {
            ASSERT_EQ(fchown(fd, kOtherUser, kOtherUser), 0);
          }
          close(fd);
          break;
        }
        case Plant::foreignLockedMutex:
          locked = std::make_unique<LockedMutexFile>(path);
          ASSERT_TRUE(locked->ok());
          ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
          break;
        case Plant::symlinkToFile:
          ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
          break;
        case Plant::directory:
          ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
          break;
      }
      struct stat before;
      ASSERT_EQ(lstat(path.c_str(), &before), 0);
      {
        SharedChannel channel(base, SharedChannel::kDataSize);
        EXPECT_FALSE(channel.open()) << object << " plant " << static_cast<int>(plant);
        channel.close();
        EXPECT_EQ(channel.readMessage(), "");
        EXPECT_FALSE(channel.writeMessage("x"));
      }
      struct stat after;
      ASSERT_EQ(lstat(path.c_str(), &after), 0) << object;
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_mode, before.st_mode);
      removeEntry(path);
      EXPECT_EQ(shmEntries(base.substr(7)), std::vector<std::string>()) << object;
    }
  }
  struct stat targetStat;
  ASSERT_EQ(stat(target.c_str(), &targetStat), 0);
  EXPECT_EQ(targetStat.st_size, 8);
  unlink(target.c_str());
}

TEST(ChannelObjectsOnLinux, AMutexThatIsNeverLetGoCostsATimedWaitOnly) {
  // A holder of the same user that never lets go (stuck, or hostile) must not hold a caller for
  // good: the timed lock gives up; and a mutex whose holder has gone is set up afresh.
  const std::string name = "Global\\KvTest" + uniqueSuffix() + "_cwmn";
  platform::NamedMutex mine;
  ASSERT_TRUE(mine.openOrCreate(name));
  std::mutex state;
  std::condition_variable changed;
  bool held = false, release = false;
  std::thread holder([&] {
    platform::NamedMutex theirs;
    ASSERT_TRUE(theirs.openOrCreate(name));
    ASSERT_TRUE(theirs.lock());
    std::unique_lock<std::mutex> guard(state);
    held = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    theirs.unlock();
  });
  {
    std::unique_lock<std::mutex> guard(state);
    changed.wait(guard, [&] { return held; });
  }
  EXPECT_FALSE(mine.lockFor(std::chrono::milliseconds(50)));
  {
    std::lock_guard<std::mutex> guard(state);
    release = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_TRUE(mine.lockFor(std::chrono::seconds(60)));
  mine.unlock();
  mine.close();

  // A left-over mutex image, locked by a thread that is not ours and has no robust record of it:
  // nobody holds the object, so the next opener sets it up anew instead of waiting on it.
  const std::string leftOver = "Global\\KvTest" + uniqueSuffix() + "_cwmn";
  LockedMutexFile image("/dev/shm" + platform::namedObjectPath(leftOver));
  ASSERT_TRUE(image.ok());
  platform::NamedMutex opener;
  ASSERT_TRUE(opener.openOrCreate(leftOver));
  EXPECT_TRUE(opener.lockFor(std::chrono::seconds(60)));
  opener.unlock();
}

// A block made the way a peer might make it: by name, without any lock.
void plantBlock(const std::string& base, std::size_t size, const std::string& text,
                const std::vector<int>& staleSlots) {
  const std::string path = shmFile(base, "_fmn");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> bytes(size, 0);
  for (int position : staleSlots) {
    unsigned char* slot = bytes.data() + 1 + 16 * position;
    slot[0] = 0x39;  // owner thread 12345, little-endian
    slot[1] = 0x30;
    slot[8] = static_cast<unsigned char>(position + 1);
  }
  if (size >= kDataOffset + text.size()) std::memcpy(bytes.data() + kDataOffset, text.data(), text.size());
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(ChannelObjectsOnLinux, TextLeftByAMemberThatEndedIsEmptiedAndTheLauncherGoesOn) {
  // A member killed after it wrote its status: nobody holds the block any more, so its text names
  // no active member. A starting launcher must not step aside for it.
  const std::string suffix = uniqueSuffix();
  const std::string client = ipc::channelBaseName(ProcessRole::Client, suffix);
  plantBlock(client, kBlockSize, "{\"pid\":77, \"time\":5}", {0, 3});
  {
    ChannelHub hub(suffix);
    ASSERT_TRUE(hub.hasChannel(ProcessRole::Client));
    EXPECT_EQ(hub.readChannel(ProcessRole::Client), "");
    EXPECT_TRUE(ipc::startupCheckPasses(hub));
  }
  EXPECT_EQ(shmEntries(suffix), std::vector<std::string>());
}

TEST(ChannelObjectsOnLinux, ALeftOverBlockIsSetUpAnewAtItsFullSize) {
  struct Case {
    const char* what;
    std::size_t size;
    std::string text;
    std::vector<int> stale;
  } cases[] = {
      {"whole block, text and stale registrations", kBlockSize, "left", {0, 1, 7}},
      {"short block", 40, "", {0}},
      {"empty segment", 0, "", {}},
  };
  for (const Case& c : cases) {
    const std::string base = "Global\\KvTest" + uniqueSuffix();
    plantBlock(base, c.size, c.text, c.stale);
    {
      SharedChannel channel(base, SharedChannel::kDataSize);
      ASSERT_TRUE(channel.open()) << c.what;
      EXPECT_EQ(channel.readMessage(), "") << c.what;
      EXPECT_EQ(registrations(channel), 1) << c.what;
      struct stat st;
      ASSERT_EQ(stat(shmFile(base, "_fmn").c_str(), &st), 0) << c.what;
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), kBlockSize) << c.what;
      EXPECT_TRUE(channel.writeMessage("fresh")) << c.what;
      EXPECT_EQ(channel.readMessage(), "fresh") << c.what;
    }
    EXPECT_EQ(shmEntries(base.substr(7)), std::vector<std::string>()) << c.what;
  }
}

TEST(ChannelObjectsOnLinux, ALauncherThatEndsLeavesNothingBehind) {
  // The hub keeps its four channels open until the process ends; ending through exitProcess
  // removes what it held last. A member still running keeps the objects it shares.
  const std::string suffix = uniqueSuffix();
  const std::string launcherBlock = ipc::channelBaseName(ProcessRole::Launcher, suffix);
  {
    ChildProcess launcher(helperPath(), {"launcher", suffix});
    ASSERT_TRUE(launcher.started());
    ASSERT_EQ(launcher.readLine().rfind("proceeded", 0), 0u);
    EXPECT_FALSE(shmEntries(suffix).empty());
    SharedChannel stays(launcherBlock, SharedChannel::kDataSize);
    ASSERT_TRUE(stays.open());
    launcher.closeInput();
    EXPECT_EQ(launcher.wait(), 0);
    // Ours stay while we hold them.
    struct stat st;
    EXPECT_EQ(lstat(shmFile(launcherBlock, "_fmn").c_str(), &st), 0);
  }
  EXPECT_EQ(shmEntries(suffix), std::vector<std::string>());

  ChildProcess alone(helperPath(), {"launcher", suffix});
  ASSERT_TRUE(alone.started());
  ASSERT_EQ(alone.readLine().rfind("proceeded", 0), 0u);
  alone.closeInput();
  EXPECT_EQ(alone.wait(), 0);
  EXPECT_EQ(shmEntries(suffix), std::vector<std::string>());
}

TEST(ChannelObjectsOnLinux, AProgramThatReturnsFromMainLeavesNothingBehind) {
  // Tools and tests end through exit() with records still open (a hub is never destroyed).
  const std::string base = "Global\\KvTest" + uniqueSuffix();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* leaked = new SharedChannel(base, SharedChannel::kDataSize);
    const bool ok = leaked->open() && leaked->writeMessage("left");
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shmEntries(base.substr(7)), std::vector<std::string>());
}

TEST(ChannelObjectsOnLinux, ThreadsStillOpeningWhenTheProcessEndsLeaveNothingBehind) {
  // A heartbeat tick may be opening and closing its own records while the process ends through
  // exitProcess; objects it makes at that moment must not outlive the process either.
  for (int round = 0; round < 20; ++round) {
    const std::string base = "Global\\KvTest" + uniqueSuffix();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::thread([base] {
        for (;;) {
          SharedChannel record(base, SharedChannel::kDataSize);
          if (record.open()) record.writeMessage("tick");
        }
      }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
      platform::exitProcess(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(shmEntries(base.substr(7)), std::vector<std::string>()) << "round " << round;
  }
}

// /dev/shm is a tmpfs that any local user can fill. There an object is created and sized without
// complaint, and only the first store into its mapping finds no page to put it in (SIGBUS). The
// objects reserve their pages when they are opened: on a full /dev/shm an object counts as
// absent, its channel goes, and the process goes on. The child fills a /dev/shm of its own, in a
// mount name space of its own: the machine's is never touched.
TEST(ChannelObjectsOnLinux, AFullSharedMemoryFolderMakesObjectsAbsentNeverAFault) {
  enum Outcome { allAbsent = 0, oneOpened = 1, noPrivateMount = 2 };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool root = geteuid() == 0;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(noPrivateMount);
    if (!root) {
      auto put = [](const char* file, const std::string& text) {
        const int fd = open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        _exit(noPrivateMount);
      }
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k,mode=1777") != 0) {
      _exit(noPrivateMount);
    }
    const int filler = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
    }
    const std::string base = "Global\\KvFull" + uniqueSuffix();
    platform::SharedMemory shared;
    if (shared.openOrCreate(base + "_fmn", kBlockSize)) {
      unsigned char* view = shared.map();
      if (view) view[kBlockSize - 1] = 1;
      _exit(oneOpened);
    }
    platform::NamedMutex mutex;
    if (mutex.openOrCreate(base + "_cwmn")) _exit(oneOpened);
    platform::NamedEvent event;
    if (event.createOrOpen(base + "_evwn", platform::NamedEvent::Reset::automatic, false)) _exit(oneOpened);
    SharedChannel channel(base, SharedChannel::kDataSize);
    if (channel.open()) _exit(oneOpened);
    _exit(allAbsent);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == noPrivateMount) GTEST_SKIP() << "this machine gives no private mount name space";
  EXPECT_EQ(WEXITSTATUS(status), allAbsent) << "an object was opened on a full /dev/shm";
}

}  // namespace
