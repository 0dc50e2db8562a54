/*
 * Checks how CMainDlg::setTexts shares one bar between a tip label and a progress label. Two tests
 * build a Window, call setTexts twice and read back texts, alignment, the tip's width and the
 * bar's count of layout requests. The last test leaves both label pointers null and calls from a
 * worker thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/main_dlg.h"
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
  // Members are destroyed in reverse order: dlg goes first, while the labels it points to still
  // exist, and bar outlives the labels it is parent to.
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
  // One request for narrowing from 290 to 180, one for widening back to 290.
  EXPECT_EQ(w.bar.LayoutRequests(), 2);
}

TEST(SetTexts, AWindowWithoutLabelsTakesTextsFromAnyThread) {
  // A skin without the bar: the texts go nowhere, from the window's thread or a worker's.
  app::CMainDlg dlg;
  // launch::async forces a second thread; a deferred call would make wait_for return deferred, not
  // ready.
  auto shown = std::async(std::launch::async, [&] {
    dlg.setTexts("a", "b");
    dlg.setTexts("a", "");
    return dlg.m_tipLabel == nullptr && dlg.m_progressLabel == nullptr;
  });
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(shown.get());
}

}  // namespace
