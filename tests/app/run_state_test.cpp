#include <gtest/gtest.h>

#include <filesystem>

#include "app/main_dlg.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/url.h"
#include "tests/support/install_dir.h"
#include "update/fileutil.h"
#include "update/md5.h"

namespace {

using testing_support::InstallDir;

// The update window with its two labels, as the skin gives them.
struct Window {
  kit::CControlUI bar{"bar"};
  kit::CLabelUI tip{"UPDATE_TIP"};
  kit::CLabelUI progress{"UPDATE_PROGRESS"};
  CMainDlg dlg;
  Window() {
    tip.SetParent(&bar);
    progress.SetParent(&bar);
    tip.SetFixedWidth(290);
    dlg.m_tipLabel = &tip;
    dlg.m_progressLabel = &progress;
    g_mainDlg = &dlg;
  }
  ~Window() { g_mainDlg = nullptr; }
};

TEST(RunState, StartsAsAFreshRun) {
  CMainDlg dlg;
  EXPECT_EQ(dlg.m_tipLabel, nullptr);
  EXPECT_EQ(dlg.m_percent, 0);
  EXPECT_EQ(dlg.m_fileBaseUrl, "");
  EXPECT_EQ(dlg.m_downloadTotal, 0);
  EXPECT_EQ(dlg.m_downloadDone, 0);
  EXPECT_TRUE(dlg.m_allDownloaded);
  EXPECT_TRUE(dlg.m_fileServers.empty());
  EXPECT_TRUE(dlg.m_downloads.empty());
  EXPECT_EQ(WM_START_CLIENT, 1074u);
  EXPECT_EQ(WM_CLIENT_STARTED, 1075u);
  EXPECT_EQ(WM_UPDATE_FINISHED, 1076u);
  EXPECT_EQ(WM_RUN_INSTALLER, 1077u);
  EXPECT_EQ(WM_CHANNEL_NOTIFY, 1123u);
}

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

TEST(SetTexts, AbsentLabelsAreLeftAlone) {
  CMainDlg dlg;
  dlg.setTexts("a", "b");  // nothing to crash on
}

TEST(DownloadProgress, OneItemFollowsItsBytes) {
  Window w;
  w.dlg.m_downloadTotal = 1;
  struct Case {
    std::uint64_t received, total;
    const char* shown;
  } cases[] = {{0, 0, "（100%）"}, {512, 2048, "（25%）"}, {2047, 2048, "（99%）"}, {2048, 2048, "（100%）"},
               {5000000000ull, 10000000000ull, "（50%）"}};
  for (const Case& c : cases) {
    downloadProgress("", c.received, c.total, 0);
    EXPECT_EQ(w.progress.GetText(), c.shown) << c.received << "/" << c.total;
    EXPECT_EQ(w.tip.GetText(), "正在下载资源");
  }
}

TEST(DownloadProgress, SeveralItemsCountWholeFiles) {
  Window w;
  w.dlg.m_downloadTotal = 3;
  for (auto [done, shown] : {std::pair{0, "（0%）"}, {1, "（33%）"}, {2, "（66%）"}}) {
    w.dlg.m_downloadDone = done;
    downloadProgress("", 10, 20, 0);
    EXPECT_EQ(w.progress.GetText(), shown);
  }
  w.dlg.m_downloadTotal = 4;
  w.dlg.m_downloadDone = 2;
  downloadProgress("", 999, 1000, 0);
  EXPECT_EQ(w.progress.GetText(), "（50%）");
}

TEST(ItemNames, MapToLocalPathRemoteNameAndDirectories) {
  InstallDir d;
  DownloadItem blanks{"sub dir/a b.txt", DownloadItem::pending, std::nullopt};
  EXPECT_EQ(localPathOf(blanks), d / "sub dir/a b.txt");
  EXPECT_EQ(remoteNameOf(blanks), "sub%20dir/a%20b.txt");
  DownloadItem backslashes{"maps\\sea\\reef.dat", DownloadItem::pending, std::nullopt};
  EXPECT_EQ(remoteNameOf(backslashes), "maps/sea/reef.dat");
  EXPECT_EQ(localPathOf(backslashes), d / "maps/sea/reef.dat");
  EXPECT_EQ(blanks.name, "sub dir/a b.txt") << "the item itself is never changed";

  CMainDlg dlg;
  dlg.m_fileBaseUrl = "http:\\\\files\\game\\";
  EXPECT_EQ(remoteBaseOf(dlg), "http://files/game/");

  ensureParentDirs("maps\\sea\\reef.dat");
  EXPECT_EQ(platform::fileKind(d / "maps/sea"), platform::FileKind::directory);
  ensureParentDirs("资源/子目录/地图 1.pak");
  EXPECT_EQ(platform::fileKind(d / "资源/子目录"), platform::FileKind::directory);
  ensureParentDirs("top.txt");  // only the installation directory's own path
  EXPECT_EQ(platform::fileKind(d.path()), platform::FileKind::directory);
}

class SyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Md5Hasher::instance().load()); }
  int sync(const std::string& json) {
    d.write("tesselFiles.dat", json);
    return dlg.syncFileList();
  }
  InstallDir d;
  CMainDlg dlg;
};

TEST_F(SyncTest, AtMostFiftyMebibytesComeFileByFile) {
  // Two missing files, listed at exactly 50 MiB together.
  EXPECT_EQ(sync(R"({"assets":{"a":{"len":52428000,"md5":"x"},"b":{"len":800,"md5":"y"}}})"), 2);
  EXPECT_EQ(dlg.m_downloadTotal, 2);
  ASSERT_EQ(dlg.m_downloads.size(), 2u);
  for (const DownloadItem& item : dlg.m_downloads) {
    EXPECT_EQ(item.status, DownloadItem::pending);
    ASSERT_TRUE(item.listed.has_value());
    EXPECT_EQ(item.listed->len, item.name == "a" ? 52428000 : 800);
  }
  EXPECT_FALSE(isFile(d / "tesselFiles.dat")) << "a valid list copy is deleted";
}

TEST_F(SyncTest, MoreTakesTheInstaller) {
  EXPECT_EQ(sync(R"({"assets":{"a":{"len":52428000,"md5":"x"},"b":{"len":801,"md5":"y"}}})"), 1);
  ASSERT_EQ(dlg.m_downloads.size(), 1u);
  EXPECT_EQ(dlg.m_downloads[0].name, "marlInstall.exe");
  EXPECT_FALSE(dlg.m_downloads[0].listed.has_value());
}

TEST_F(SyncTest, NothingListedToFetchIsUpToDate) {
  d.write("same.txt", "abc");
  EXPECT_EQ(sync(R"({"assets":{"same.txt":{"len":3,"md5":"900150983cd24fb0d6963f7d28e17f72"},
                               "zero":{"len":0,"md5":"differs"}}})"),
            0)
      << "differing assets whose lengths add up to 0 fetch nothing";
  EXPECT_TRUE(dlg.m_downloads.empty());
  EXPECT_EQ(dlg.m_downloadTotal, 0);
}

TEST_F(SyncTest, AnInvalidListIsKept) {
  EXPECT_EQ(sync("<html>502 Bad Gateway</html>"), -1);
  EXPECT_TRUE(isFile(d / "tesselFiles.dat"));
  EXPECT_EQ(dlg.m_downloadTotal, 0);
  EXPECT_FALSE(isFile(d / "missing")) << "and nothing else appears";
}

TEST_F(SyncTest, AReadOnlyListCopyIsDeletedToo) {
  std::string copy = d.write("tesselFiles.dat", "{}");
  std::filesystem::permissions(std::filesystem::u8path(copy), std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  EXPECT_EQ(dlg.syncFileList(), 0);
  EXPECT_FALSE(isFile(copy));
}

}  // namespace

namespace {

TEST(ServerSettings, EnvironmentWinsOverTheBuiltInHosts) {
  platform::setEnvironmentVariable("BRANNOCK_VERSION_SERVER", "127.0.0.1:8080");
  platform::setEnvironmentVariable("BRANNOCK_FILE_SERVER", "");
  ServerSettings s = ServerSettings::fromEnvironment();
  EXPECT_EQ(s.versionPrefix(), "http://127.0.0.1:8080/pc-spread-version-update/version/");
  EXPECT_EQ(s.defaultFileServerUrl(), "http://files.ambergrove.example/pc-spread-version-update/files/default/");
  platform::setEnvironmentVariable("BRANNOCK_VERSION_SERVER", "");
  EXPECT_EQ(ServerSettings::fromEnvironment().versionServer, "versions.ambergrove.example");
}

TEST(IsUrl, MeansALineThatStartsWithAScheme) {
  for (const char* url : {"http://files.example/a/", "https://x/", "ftp://x"}) EXPECT_TRUE(platform::isUrl(url)) << url;
  for (const char* text : {"", "not a url", "files.example/a/", "C:\\games\\", "/usr/share", "# comment"}) {
    EXPECT_FALSE(platform::isUrl(text)) << text;
  }
}

}  // namespace
