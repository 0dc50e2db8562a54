#include "platform/shell.h"

#include "platform/win/win32.h"  // before any other system header

#include <gtest/gtest.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "app/shortcut.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

struct LoadedLink {
  bool loaded = false;
  std::string target;
  std::string itemPath;
  std::string description;
  int showCmd = 0;
};

// What the shell itself reads back from a saved link.
LoadedLink loadLink(const std::string& path) {
  LoadedLink result;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return result;
  }
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    if (SUCCEEDED(file->Load(platform::win::widen(path).c_str(), STGM_READ))) {
      wchar_t text[MAX_PATH] = {};
      result.loaded = true;
      if (SUCCEEDED(link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) result.target = platform::win::narrow(text);
      PIDLIST_ABSOLUTE item = nullptr;
      if (SUCCEEDED(link->GetIDList(&item)) && item) {
        text[0] = L'\0';
        if (SHGetPathFromIDListW(item, text)) result.itemPath = platform::win::narrow(text);
        CoTaskMemFree(item);
      }
      text[0] = L'\0';
      if (SUCCEEDED(link->GetDescription(text, MAX_PATH))) result.description = platform::win::narrow(text);
      link->GetShowCmd(&result.showCmd);
    }
    file->Release();
  }
  link->Release();
  return result;
}

TEST(DesktopFolder, IsAnExistingFolder) {
  platform::ComScope com;
  const std::string desktop = platform::desktopFolder();
  ASSERT_FALSE(desktop.empty());
  EXPECT_EQ(platform::fileKind(desktop), platform::FileKind::directory) << desktop;
}

TEST(SaveShortcut, SavesALinkTheShellReadsBack) {
  platform::ComScope com;
  for (const char* folder : {"QEVDON", "游戏 QEVDON"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    const std::string target = dir.write(std::string(folder) + "/Brannock.exe", "launcher");
    const std::string desktop = dir.makeDirectory("Desktop");
    ASSERT_TRUE(app::createDesktopShortcut(target, desktop));
    const LoadedLink link = loadLink(desktop + "\\Ambergrove.lnk");
    ASSERT_TRUE(link.loaded);
    // The item list is what the shell follows when the link is opened. The link also keeps a
    // plain copy of the path in the ANSI code page, and wine hands that copy back from GetPath,
    // so only an ASCII path can be compared there.
    EXPECT_EQ(link.itemPath, target);
    if (std::string(folder) == "QEVDON") {
      EXPECT_EQ(link.target, target);
    }
    EXPECT_EQ(link.description, "Ambergrove");
    EXPECT_EQ(link.showCmd, SW_SHOWNORMAL);
  }
}

TEST(SaveShortcut, FailsWhereNoFileCanBe) {
  platform::ComScope com;
  TempDir dir;
  const std::string target = dir.write("Brannock.exe", "launcher");
  EXPECT_FALSE(platform::saveShortcut(dir / "missing/Ambergrove.lnk", target, "Ambergrove", 1));
  EXPECT_FALSE(platform::saveShortcut(dir / "Ambergrove.lnk", "", "Ambergrove", 1));
}

}  // namespace
