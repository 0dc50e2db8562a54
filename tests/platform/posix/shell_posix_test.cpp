/*
 * Checks the desktop folder lookup and the shortcut files put there. Scratch home folders stand in
 * for the user's, reached through HOME and XDG_CONFIG_HOME, with a user-dirs.dirs file where a
 * case needs one. Shortcuts are compared as text, because quoting in the Exec line decides which
 * program is run. The last test joins both parts, passing the folder found on to
 * createDesktopShortcut.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "app/shortcut.h"
#include "platform/fs.h"
#include "tests/support/install_dir.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"

namespace {

using testing_support::fileBytes;
using testing_support::InstallDir;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(DesktopFolder, FollowsTheUsersDirectorySettings) {
  // A line in a form that is not understood counts as absent, and the lookup falls back to
  // Desktop. A valid line is final: if it names a missing folder, or the home folder itself, the
  // answer is empty even though Desktop exists. Several rows also make the folder of a line to be
  // ignored, so that obeying it would show.
  const struct {
    const char* name;
    const char* userDirs;              // null: no user-dirs.dirs
    std::vector<const char*> folders;  // made below the home folder
    const char* expected;              // below the home folder; "" none; "/..." below the scratch root
  } table[] = {
      {"no settings", nullptr, {"Desktop"}, "Desktop"},
      {"no settings and no Desktop", nullptr, {}, ""},
      {"home-relative", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", {"Desktop", "Schreibtisch"}, "Schreibtisch"},
      {"with the usual comments",
       "# This file is written by xdg-user-dirs-update\n#XDG_DESKTOP_DIR=\"$HOME/no\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n",
       {"桌面", "no", "Downloads"},
       "桌面"},
      {"absolute", "XDG_DESKTOP_DIR=\"@ROOT/ABS/desk\"\n", {}, "/ABS/desk"},
      {"blanks and a trailing slash", "  XDG_DESKTOP_DIR = \"$HOME/My Desk/\"\n", {"My Desk"}, "My Desk"},
      {"escaped characters", "XDG_DESKTOP_DIR=\"$HOME/a \\\"b\\\" \\$c\"\n", {"a \"b\" $c"}, "a \"b\" $c"},
      {"the last assignment wins",
       "XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n",
       {"one", "two"},
       "two"},
      {"other forms ignored",
       "XDG_DESKTOP_DIR=desk\nXDG_DESKTOP_DIR=\"desk\"\nXDG_DESKTOP_DIR=\"$HOMEdesk\"\n",
       {"Desktop", "desk"},
       "Desktop"},
      {"unclosed quote ignored", "XDG_DESKTOP_DIR=\"$HOME/desk\n", {"Desktop", "desk"}, "Desktop"},
      {"a similar name is another setting", "XDG_DESKTOP_DIRS=\"$HOME/desk\"\n", {"Desktop", "desk"}, "Desktop"},
      {"the home folder turns it off", "XDG_DESKTOP_DIR=\"$HOME/\"\n", {"Desktop"}, ""},
      {"a missing folder is none", "XDG_DESKTOP_DIR=\"$HOME/gone\"\n", {"Desktop"}, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir root;
    const std::string home = root.makeDirectory("home");
    root.makeDirectory("ABS/desk");
    for (const char* folder : row.folders) root.makeDirectory(std::string("home/") + folder);
    if (row.userDirs) {
      // "@ROOT" stands for the scratch root, known only now.
      std::string dirs = row.userDirs;
      // Replaces the 5 characters of "@ROOT", so the setting holds a real absolute path outside
      // the home folder.
      if (auto at = dirs.find("@ROOT"); at != std::string::npos) dirs.replace(at, 5, root.path());
      root.write("home/.config/user-dirs.dirs", dirs);
    }
    ScopedEnv homeEnv("HOME", home.c_str());
    // Unset, so that the settings are looked for in .config below the scratch home, where they
    // were written.
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    std::string expected = row.expected;
    // "Desktop" becomes home + "/Desktop", and "/ABS/desk" is put below the scratch root. An empty
    // value stays empty; prefixed, it would name the home folder instead of no folder.
    if (!expected.empty()) expected = (expected[0] == '/' ? root.path() : home + "/") + expected;
    EXPECT_EQ(platform::desktopFolder(), expected);
  }
}

TEST(DesktopFolder, ReadsTheSettingsFromXdgConfigHome) {
  TempDir root;
  const std::string home = root.makeDirectory("home");
  root.makeDirectory("home/Desktop");
  root.makeDirectory("home/fromconfig");
  // Each settings file names a folder of its own, and Desktop exists as well, so the answer tells
  // which source was used.
  root.makeDirectory("home/fromdefault");
  root.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/fromconfig\"\n");
  root.write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/fromdefault\"\n");
  // The slash at the end of HOME must not show up doubled in the result.
  ScopedEnv homeEnv("HOME", (home + "/").c_str());
  {
    ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
    EXPECT_EQ(platform::desktopFolder(), home + "/fromconfig");
  }
  ScopedEnv relative("XDG_CONFIG_HOME", "config");
  EXPECT_EQ(platform::desktopFolder(), home + "/fromdefault") << "a relative setting is ignored";
}

TEST(SaveShortcut, WritesAnExecutableDesktopEntry) {
  TempDir dir;
  const std::string path = dir / "Ambergrove.desktop";
  ASSERT_TRUE(platform::saveShortcut(path, "/home/kim/.local/share/QEVDON/Brannock", "Ambergrove", 1));
  EXPECT_EQ(fileBytes(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Ambergrove\n"
            "Exec=\"/home/kim/.local/share/QEVDON/Brannock\"\n"
            "Terminal=false\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Some desktops start an entry only if its file is executable.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(platform::saveShortcut(dir / "x.desktop", "", "Ambergrove", 1));
  // The folder has to exist already; saving does not create it.
  EXPECT_FALSE(platform::saveShortcut(dir / "missing/x.desktop", "/opt/Brannock", "Ambergrove", 1));
}

// The desktop must run exactly the target, whatever characters its path holds.
TEST(SaveShortcut, QuotesTheTargetForTheExecKey) {
  // Two layers of escaping meet here. Inside the quotes a double quote, backtick, dollar or
  // backslash gets a backslash, and the entry file's string format then doubles each backslash. So
  // $ becomes \\$ and a single backslash becomes four. A percent sign is doubled because %f and
  // the like are field codes. A tab needs only the file's own \t, and other shell characters stay
  // as they are within the quotes.
  const struct {
    const char* target;
    const char* exec;
  } table[] = {
      {"/opt/My Games/Brannock", "\"/opt/My Games/Brannock\""},
      {"/opt/a\"b/Brannock", "\"/opt/a\\\\\"b/Brannock\""},
      {"/opt/$HOME/`x`/Brannock", "\"/opt/\\\\$HOME/\\\\`x\\\\`/Brannock\""},
      {"/opt/a\\b/Brannock", "\"/opt/a\\\\\\\\b/Brannock\""},
      {"/opt/100%/Brannock %f", "\"/opt/100%%/Brannock %%f\""},
      {"/opt/;|&<>~*?#()'/Brannock", "\"/opt/;|&<>~*?#()'/Brannock\""},
      {"/opt/游戏/Brannock", "\"/opt/游戏/Brannock\""},
      {"/opt/tab\there", "\"/opt/tab\\there\""},
  };
  for (const auto& row : table) {
    TempDir dir;
    const std::string path = dir / "Ambergrove.desktop";
    ASSERT_TRUE(platform::saveShortcut(path, row.target, "Ambergrove", 1));
    const std::string content = fileBytes(path);
    // The line ends on both sides make this a match of the whole line, with nothing after the
    // closing quote.
    EXPECT_NE(content.find(std::string("\nExec=") + row.exec + "\n"), std::string::npos) << row.target << "\n"
                                                                                         << content;
  }
}

TEST(DesktopShortcut, GoesOnTheUsersDesktopAndStartsTheInstalledLauncher) {
  InstallDir install;
  TempDir root;
  const std::string home = root.makeDirectory("home");
  const std::string desktop = root.makeDirectory("home/Desktop");
  ScopedEnv homeEnv("HOME", home.c_str());
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  // The install path already ends in a slash, so the program's name is added directly.
  EXPECT_EQ(app::shortcutTarget(), install.path() + "Brannock");
  ASSERT_TRUE(app::createDesktopShortcut(app::shortcutTarget(), platform::desktopFolder()));
  const std::string content = fileBytes(desktop + "/Ambergrove.desktop");
  EXPECT_NE(content.find("\nExec=\"" + install.path() + "Brannock\"\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nName=Ambergrove\n"), std::string::npos) << content;

  root.makeDirectory("elsewhere");
  // This home has neither a Desktop nor settings, so the folder is empty. Creation must refuse
  // that, as a plain join would name /Ambergrove.desktop at the root.
  ScopedEnv noDesktop("HOME", (root / "elsewhere").c_str());
  EXPECT_EQ(platform::desktopFolder(), "");
  EXPECT_FALSE(app::createDesktopShortcut(app::shortcutTarget(), platform::desktopFolder()))
      << "no desktop folder, no shortcut";
}

}  // namespace
