// The installation lock as the process that holds it sees it: shared by the holders of one
// process, let go with the last of them, and waited for while someone else holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "ipc/hub.h"
#include "platform/named_objects.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "update/installation_lock.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Outcome = update::InstallationLock::Outcome;

// Someone else's turn: takes the named lock on a thread of its own, as another launcher would.
// Ready once it got the lock; lets it go when told.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& name) : m_gotFuture(m_got.get_future()) {
    m_done = std::async(std::launch::async, [this, name, letGo = m_letGo.get_future()] {
      platform::NamedMutex lock;
      if (!lock.openOrCreate(name) || !lock.lock()) return false;
      m_got.set_value();
      letGo.wait();
      lock.unlock();
      return true;
    });
  }
  ~OtherHolder() {
    letGo();
    m_done.wait();
  }
  // Whether the lock was had within `wait` (a bound for a hang, not a speed limit).
  bool got(std::chrono::milliseconds wait) { return m_gotFuture.wait_for(wait) == std::future_status::ready; }
  void letGo() {
    if (!m_told) m_letGo.set_value(), m_told = true;
  }

 private:
  std::promise<void> m_got, m_letGo;
  std::future<void> m_gotFuture;
  std::future<bool> m_done;
  bool m_told = false;
};

TEST(InstallationLockName, IsFixedInLengthAndIgnoresCase) {
  const std::string a = update::installationLockName("C:\\Program Files (x86)\\QEVDON\\", "_t1");
  EXPECT_EQ(a, update::installationLockName("c:\\program files (x86)\\qevdon\\", "_t1"));
  EXPECT_NE(a, update::installationLockName("C:\\Program Files (x86)\\QEVDON2\\", "_t1"));
  EXPECT_NE(a, update::installationLockName("C:\\Program Files (x86)\\QEVDON\\", "_t2"));
  EXPECT_EQ(a.rfind("Global\\KvBrannockInstall_", 0), 0u);
  EXPECT_EQ(a.size(), std::string("Global\\KvBrannockInstall_").size() + 16 + 3);
  EXPECT_EQ(a.find('/'), std::string::npos);
  EXPECT_EQ(a.find('\\', 7), std::string::npos) << "one separator, after Global";
}

TEST(InstallationLock, IsSharedInTheProcessAndLetGoWithTheLastHolder) {
  TempDir dir;
  const std::string name = update::installationLockName(dir.path(), ipc::channelNamespace());
  auto first = std::make_unique<update::InstallationLock>();
  auto second = std::make_unique<update::InstallationLock>();
  ASSERT_EQ(first->hold(dir.path()), Outcome::held);
  ASSERT_EQ(second->hold(dir.path()), Outcome::held) << "a second window of the same process is not kept waiting";
  ASSERT_EQ(first->hold(dir.path()), Outcome::held) << "holding again is holding still";

  OtherHolder other(name);
  first.reset();
  EXPECT_FALSE(other.got(300ms)) << "one holder is left";
  second.reset();
  EXPECT_TRUE(other.got(60s)) << "the last holder let it go";
}

TEST(InstallationLock, WaitsWhileAnotherHoldsIt) {
  TempDir dir;
  OtherHolder other(update::installationLockName(dir.path(), ipc::channelNamespace()));
  ASSERT_TRUE(other.got(60s));
  update::InstallationLock lock;
  auto held = std::async(std::launch::async, [&] { return lock.hold(dir.path()); });
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  other.letGo();
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(held.get(), Outcome::held);
}

// Any local user may take the machine-wide lock on Windows and never let go: the wait for it has
// an end, and the lock is had again once it is let go.
TEST(InstallationLock, GivesUpWhenAnotherHoldsItForTheWholeWait) {
  TempDir dir;
  OtherHolder other(update::installationLockName(dir.path(), ipc::channelNamespace()));
  ASSERT_TRUE(other.got(60s));
  update::InstallationLock lock;
  auto held = std::async(std::launch::async, [&] { return lock.hold(dir.path(), 200ms); });
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready) << "the wait has an end";
  EXPECT_EQ(held.get(), Outcome::busy);
  other.letGo();
  EXPECT_EQ(lock.hold(dir.path(), 60s), Outcome::held);
}

TEST(InstallationLock, WaitsTwoMinutesUnlessToldOtherwise) {
  struct Case {
    const char* setting;
    std::chrono::milliseconds wait;
  } cases[] = {{"", 120s},     {"1", 1s},    {"600", 600s}, {"3600", 3600s},      {"0", 120s},
               {"3601", 120s}, {"-5", 120s}, {"ten", 120s}, {"99999999999", 120s}};
  for (const Case& c : cases) {
    ScopedEnv setting("BRANNOCK_INSTALLATION_WAIT_SECONDS", c.setting);
    EXPECT_EQ(update::InstallationLock::waitLimit(), c.wait) << c.setting;
  }
}

TEST(InstallationLock, HoldingAnotherInstallationLetsTheFirstGo) {
  TempDir one, two;
  update::InstallationLock lock;
  ASSERT_EQ(lock.hold(one.path()), Outcome::held);
  ASSERT_EQ(lock.hold(two.path()), Outcome::held);
  OtherHolder other(update::installationLockName(one.path(), ipc::channelNamespace()));
  EXPECT_TRUE(other.got(60s));
}

}  // namespace
