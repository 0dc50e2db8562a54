#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "app/main_dlg.h"
#include "ipc/hub.h"
#include "platform/process_info.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/url.h"
#include "tests/support/install_dir.h"
#include "files/fileutil.h"
#include "files/md5.h"

namespace {

using testing_support::InstallDir;

// The update window with its two labels, as the skin gives them.
struct Window {
  kit::CControlUI bar{"bar"};
  kit::CLabelUI tip{"UPDATE_TIP"};
  kit::CLabelUI progress{"UPDATE_PROGRESS"};
  app::CMainDlg dlg;
  Window() {
    tip.SetParent(&bar);
    progress.SetParent(&bar);
    tip.SetFixedWidth(290);
    dlg.m_tipLabel = &tip;
    dlg.m_progressLabel = &progress;
  }
};

TEST(SetTexts, ProgressBesideTheTipNarrowsItOnce) {
  Window w;
  w.dlg.setTexts("正在下载资源", "（25%）");
  EXPECT_EQ(w.tip.GetText(), "正在下载资源");
  EXPECT_EQ(w.tip.GetTextStyle(), kit::kTextCenter);
  EXPECT_EQ(w.tip.GetFixedWidth(), 180);
  EXPECT_EQ(w.progress.GetText(), "（25%）");
  EXPECT_EQ(w.progress.GetTextStyle(), kit::kTextLeft);
  EXPECT_EQ(w.bar.LayoutRequests(), 1);

  w.dlg.setTexts("正在下载资源", "（26%）");
  EXPECT_EQ(w.tip.GetFixedWidth(), 180);
  EXPECT_EQ(w.bar.LayoutRequests(), 1) << "the width changes no more";
}

TEST(SetTexts, WithoutProgressTheTipTakesTheWholeBar) {
  Window w;
  w.dlg.setTexts("正在下载资源", "（25%）");
  w.dlg.setTexts("正在检测版本...", "");
  EXPECT_EQ(w.tip.GetText(), "正在检测版本...");
  EXPECT_EQ(w.tip.GetFixedWidth(), 290);
  EXPECT_EQ(w.progress.GetText(), "");
  EXPECT_EQ(w.progress.GetTextStyle(), kit::kTextRight);
  EXPECT_EQ(w.bar.LayoutRequests(), 2);
}

TEST(SetTexts, AWindowWithoutLabelsTakesTextsFromAnyThread) {
  // A skin without the bar: the texts go nowhere, from the window's thread or a worker's.
  app::CMainDlg dlg;
  auto shown = std::async(std::launch::async, [&] {
    dlg.setTexts("a", "b");
    dlg.setTexts("a", "");
    return dlg.m_tipLabel == nullptr && dlg.m_progressLabel == nullptr;
  });
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(shown.get());
}

// A window whose messages are recorded, and whose run's workers wait until the test starts them.
class RecordingDlg : public app::CMainDlg {
 public:
  kit::LRESULT HandleMessage(kit::UINT message, kit::WPARAM, kit::LPARAM) override {
    messages->push_back(message);
    kit::MessageLoop::instance().Quit();
    return 0;
  }

  std::shared_ptr<std::vector<kit::UINT>> messages = std::make_shared<std::vector<kit::UINT>>();
  std::shared_ptr<std::vector<std::function<void()>>> held = std::make_shared<std::vector<std::function<void()>>>();

 protected:
  update::UpdateRun::StartThread workerStarter() override {
    return [held = held](std::function<void()> work) {
      held->push_back(std::move(work));
      return true;
    };
  }
  void showBox(const std::string&, const std::string&) override { messages->push_back(0); }
  [[noreturn]] void endProcess() override { throw std::runtime_error("the process would end here"); }
};

TEST(ChannelNotification, ReachesTheAttachedWindowOnItsThread) {
  ipc::ChannelHub hub("_notify_" + std::to_string(platform::currentProcessId()));
  RecordingDlg window;
  window.attachToChannel(hub);
  std::thread tick([&] { hub.notifyWindow(); });  // as a heartbeat tick does
  kit::MessageLoop::instance().Run();
  tick.join();
  EXPECT_EQ(*window.messages, std::vector<kit::UINT>{app::WM_CHANNEL_NOTIFY});
}

TEST(WindowReports, ReportsOfARunWhoseWindowIsGoneReachNobody) {
  InstallDir d;
  kit::MessageLoop::instance().ClaimWindowThread();
  auto window = std::make_unique<RecordingDlg>();
  auto messages = window->messages;
  auto held = window->held;
  window->m_servers.versionServer = "127.0.0.1:1";  // nobody answers: the run fails at once
  window->m_servers.fileServer = "127.0.0.1:1";
  window->startRun();
  ASSERT_EQ(held->size(), 1u) << "the driver waits to be started";
  window.reset();
  // The driver outlives the window; its failure report must find no window to show a box in.
  (*held)[0]();
  EXPECT_TRUE(messages->empty());
  held->clear();  // the held work keeps the run, and the run its starter: the test lets go
}

}  // namespace
