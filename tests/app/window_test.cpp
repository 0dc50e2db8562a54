// The update window's message table and the hand-offs, with the program starts, the boxes and the
// end of the process observed instead of carried out.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "app/main_dlg.h"
#include "ipc/hub.h"
#include "kit/paint_manager.h"
#include "kit/resources.h"
#include "platform/env.h"
#include "platform/process_info.h"
#include "tests/support/install_dir.h"
#include "tests/support/scoped_env.h"
#include "files/fileutil.h"

namespace {

using testing_support::InstallDir;

// Thrown by the endProcess override, which is [[noreturn]] and so must leave by an exception;
// handle() catches it, and the handler's remaining code is skipped as it would be at a real end.
struct RunEnded {};

// Replaces the dialog's virtual hooks with recorders, so the real message handlers run while
// starts, boxes, the pause and the end only leave traces in the public fields.
class HandOffDlg : public app::CMainDlg {
 public:
  std::vector<std::pair<std::string, std::string>> started;  // program and arguments, current directory
  std::vector<std::string> programs;
  std::vector<std::string> boxes;
  // The result startProgram reports; false drives a handler down its failure path, though the
  // attempt is still recorded.
  bool startSucceeds = true;
  bool paused = false;
  bool ended = false;
  // Atomic because the count-up test runs finishTimerProc on several threads at once.
  std::atomic<int> sent{0};

 protected:
  bool startProgram(const std::string& program, const std::string& arguments, const std::string& directory) override {
    // Joined with one space for comparing the whole command line; programs keeps the path alone,
    // so a path that contains spaces stays distinguishable from its arguments.
    started.emplace_back(program + " " + arguments, directory);
    programs.push_back(program);
    return startSucceeds;
  }
  void showBox(const std::string& text, const std::string& title) override { boxes.push_back(title + " | " + text); }
  [[noreturn]] void endProcess() override {
    // Set before the throw, since handle() swallows the exception and this flag is what the tests
    // check.
    ended = true;
    throw RunEnded{};
  }
  void pauseBeforeEnd() override { paused = true; }
  void sendFromTimer(kit::UINT message) override {
    // Only start requests are counted; other messages from the timer are dropped.
    if (message == app::WM_START_CLIENT) ++sent;
  }
  int startFinishTimer() override {
    // Zero runs the real timer start; any other value is returned as its error without starting a
    // timer.
    return finishTimerError != 0 ? finishTimerError : app::CMainDlg::startFinishTimer();
  }

 public:
  int finishTimerError = 0;
};

// The channels of this test program alone.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the value keeps two copies of this program running at the same time on
    // different names.
    channelNamespace.emplace(ipc::kChannelNamespaceVariable, "window" + std::to_string(platform::currentProcessId()));
    ipc::ChannelHub::instance().setOwnRole(ipc::ProcessRole::Launcher);
    // The handlers run where the window would: its own sends are handled at once.
    kit::MessageLoop::instance().ClaimWindowThread();
  }
  // Holding the setting in an optional ties its lifetime to the suite, from SetUpTestSuite to
  // here, instead of to static initialization and exit.
  static void TearDownTestSuite() { channelNamespace.reset(); }
  static inline std::optional<testing_support::ScopedEnv> channelNamespace;

  // Gives the handler's own result, or -1 when the message led to endProcess.
  kit::LRESULT handle(kit::UINT message) {
    try {
      return dlg.HandleMessage(message, 0, 0);
    } catch (const RunEnded&) {
      return -1;
    }
  }

  // Declared before dlg, so the installation directory exists before the dialog is built and is
  // released after it.
  InstallDir d;
  HandOffDlg dlg;
};

TEST_F(WindowTest, IsRegisteredUnderItsClassNameWithItsSkinInTheResources) {
  EXPECT_STREQ(dlg.GetWindowClassName(), "TesselUpdate");
  EXPECT_EQ(dlg.GetSkinFile(), "4");
  EXPECT_EQ(dlg.GetSkinFolder(), "");
  EXPECT_EQ(dlg.GetResourceType(), kit::UILIB_RESOURCE);
}

TEST_F(WindowTest, ADoubleClickOnTheFrameDoesNothing) {
  // A result of 0 already excludes an end of the process, for which handle() gives -1.
  EXPECT_EQ(handle(kit::WM_NCLBUTTONDBLCLK), 0);
  EXPECT_TRUE(dlg.started.empty());
  EXPECT_FALSE(dlg.ended);
}

TEST_F(WindowTest, TheInstallerStartsSilentlyIntoTheInstallationAndTheLauncherEnds) {
  // Filled first, so that the empty read at the end proves the handler cleared the channel rather
  // than never having found anything in it.
  ipc::ChannelHub::instance().writeChannel(ipc::ProcessRole::Launcher, "{\"pid\":1,\"time\":2}");
  handle(app::WM_RUN_INSTALLER);
  const std::string dir = files::installDirectory();
  ASSERT_EQ(dlg.started.size(), 1u);
  EXPECT_EQ(dlg.started[0].first, dir + "marlInstall.exe /SILENT /DIR=\"" + dir + "\" /LOG=\"R\"");
  EXPECT_EQ(dlg.started[0].second, dir);
  EXPECT_EQ(dlg.programs, std::vector<std::string>{dir + "marlInstall.exe"}) << "the program path is never split";
  EXPECT_TRUE(dlg.boxes.empty());
  EXPECT_TRUE(dlg.ended);
  EXPECT_EQ(ipc::ChannelHub::instance().readChannel(ipc::ProcessRole::Launcher), "") << "its channel is left empty";
}

TEST_F(WindowTest, AnInstallerThatCannotStartIsReportedAndTheLauncherEnds) {
  // The one start attempt fails; the box and the end must both follow within the same message.
  dlg.startSucceeds = false;
  handle(app::WM_RUN_INSTALLER);
  EXPECT_EQ(dlg.boxes, std::vector<std::string>{"提示 | 游戏安装器损坏！无法启动！"});
  EXPECT_TRUE(dlg.ended);
}

TEST_F(WindowTest, TheClientGetsThePidAndUptimeThenTheLauncherWaitsASecondAndEnds) {
  ipc::ChannelHub::instance().writeChannel(ipc::ProcessRole::Launcher, "{\"pid\":1,\"time\":2}");
  // The uptime is read inside the handler, so the test brackets it: with 100 before and 101 after,
  // either 100 or 101 passes.
  const std::int64_t before = platform::performanceCounterSeconds();
  // This single call covers the start, the WM_CLIENT_STARTED step with its pause, and the end,
  // which is why all of them can be checked right after it.
  handle(app::WM_START_CLIENT);
  const std::int64_t after = platform::performanceCounterSeconds();
  ASSERT_EQ(dlg.started.size(), 1u);
  const std::string prefix =
      files::installDirectory() + "Tessel.exe " + std::to_string(platform::currentProcessId()) + "-";
  // rfind with position 0 matches only at the start of the string, so 0 means "begins with
  // prefix". It is an ASSERT because the substr below relies on it.
  ASSERT_EQ(dlg.started[0].first.rfind(prefix, 0), 0u) << dlg.started[0].first;
  const std::int64_t seconds = std::stoll(dlg.started[0].first.substr(prefix.size()));
  // The bounds are narrowed to 32 bits before comparing, which changes nothing for uptimes below
  // 2^31 seconds.
  EXPECT_GE(seconds, static_cast<std::int32_t>(before));
  EXPECT_LE(seconds, static_cast<std::int32_t>(after));
  EXPECT_EQ(dlg.started[0].second, "") << "the launcher's own current directory";
  EXPECT_TRUE(dlg.paused) << "WM_CLIENT_STARTED waits before the end";
  EXPECT_TRUE(dlg.ended);
  EXPECT_EQ(ipc::ChannelHub::instance().readChannel(ipc::ProcessRole::Launcher), "");
}

TEST_F(WindowTest, AClientThatCannotStartIsReportedWithoutTheWait) {
  dlg.startSucceeds = false;
  handle(app::WM_START_CLIENT);
  EXPECT_EQ(dlg.boxes, std::vector<std::string>{"提示 | 游戏损坏！无法启动！"});
  // The pause belongs to a successful start only; after a failed one the box leads straight to the
  // end.
  EXPECT_FALSE(dlg.paused);
  EXPECT_TRUE(dlg.ended);
}

TEST_F(WindowTest, TheChannelsEndRequestEmptiesTheOwnChannelAndEnds) {
  ipc::ChannelHub::instance().writeChannel(ipc::ProcessRole::Launcher, "{\"pid\":1,\"time\":2}");
  handle(app::WM_CHANNEL_NOTIFY);
  EXPECT_TRUE(dlg.ended);
  EXPECT_TRUE(dlg.started.empty());
  EXPECT_EQ(ipc::ChannelHub::instance().readChannel(ipc::ProcessRole::Launcher), "");
}

TEST_F(WindowTest, AFinishingDisplayWithoutItsTimerEndsWithTheClientsBoxInsteadOfWaiting) {
  ipc::ChannelHub::instance().writeChannel(ipc::ProcessRole::Launcher, "{\"pid\":1,\"time\":2}");
  dlg.finishTimerError = 8;  // the system is out of resources for the timer
  // Without a timer no tick would ever ask for the client, so this message itself has to show the
  // box, clear the channel and end.
  handle(app::WM_UPDATE_FINISHED);
  EXPECT_EQ(dlg.boxes, std::vector<std::string>{"提示 | 游戏损坏！无法启动！"});
  EXPECT_TRUE(dlg.ended);
  EXPECT_TRUE(dlg.started.empty());
  EXPECT_EQ(ipc::ChannelHub::instance().readChannel(ipc::ProcessRole::Launcher), "");
}

// The finishing display, driven tick by tick as the timer would.
struct Labels {
  kit::CControlUI bar{"bar"};
  kit::CLabelUI tip{"UPDATE_TIP"};
  kit::CLabelUI progress{"UPDATE_PROGRESS"};
  std::vector<std::string> shown;
};

TEST_F(WindowTest, TheCountUpShowsFiveToAHundredThenAsksForTheClientOnce) {
  Labels labels;
  labels.tip.SetParent(&labels.bar);
  labels.progress.SetParent(&labels.bar);
  dlg.m_tipLabel = &labels.tip;
  dlg.m_progressLabel = &labels.progress;
  // The test skips WM_UPDATE_FINISHED, so it supplies the queue itself; it puts no timer in it and
  // calls finishTimerProc by hand.
  dlg.m_timerQueue = std::make_unique<platform::TimerQueue>();
  ASSERT_EQ(dlg.m_timerQueue->create(), 0);
  // Each tick adds 5 before showing: the first gives 5%, the twentieth 100%. Even the tick that
  // reaches 100 sends nothing; the request is left to a later one.
  for (int tick = 0; tick < 20; ++tick) {
    app::CMainDlg::finishTimerProc(&dlg, true);
    labels.shown.push_back(labels.tip.GetText() + " " + labels.progress.GetText());
    EXPECT_EQ(dlg.sent, 0);
  }
  EXPECT_EQ(labels.shown.front(), "正在检测版本 （5%）") << "never 0";
  EXPECT_EQ(labels.shown.back(), "正在检测版本 （100%）");
  // Late ticks that overlap one another after the hundred: one start request in all.
  std::vector<std::thread> late;
  // Eight threads compete for the one request; the percentage must also stay at 100 instead of
  // climbing to 105 or beyond.
  for (int i = 0; i < 8; ++i) late.emplace_back([this] { app::CMainDlg::finishTimerProc(&dlg, true); });
  for (auto& t : late) t.join();
  EXPECT_EQ(dlg.sent, 1);
  EXPECT_EQ(dlg.m_percent, 100);
  // The labels are locals and die when this body returns, while dlg belongs to the fixture and
  // lives on, so its pointers are cleared first.
  dlg.m_tipLabel = nullptr;
  dlg.m_progressLabel = nullptr;
}

}  // namespace
