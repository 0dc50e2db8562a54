/*
 * Tests how the launcher identifies a machine and what it leaves behind there: the device
 * identifier and its file, the distribution number in userdata.ini and the desktop shortcut. Pure
 * formatting is checked against tables, while values that depend on the machine are compared with
 * the same value assembled from platform calls. Tests that touch files work in scratch
 * directories, except for the machine's own identifier file, which is removed again if the test
 * made it.
 */
#include "app/device_id.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/shortcut.h"
#include "platform/fs.h"
#include "platform/identity.h"
#include "platform/shell.h"
#include "tests/platform/profile_reader.h"
#include "tests/support/install_dir.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"

namespace {

using testing_support::DebugCapture;
using testing_support::fileBytes;
using testing_support::InstallDir;
using testing_support::profileFileValue;
using testing_support::TempDir;

// Digits run from 0 to 9, then a to j. 399 is 19 * 20 + 19, so "jj", and 400 needs a third digit.
// The last row is the largest 32-bit value and takes eight digits.
TEST(DeviceString, WritesSerialsInBase20) {
  const struct {
    std::uint32_t value;
    const char* digits;
  } table[] = {
      {0, "0"},
      {1, "1"},
      {9, "9"},
      {10, "a"},
      {19, "j"},
      {20, "10"},
      {399, "jj"},
      {400, "100"},
      {8000, "1000"},
      {305419896u, "4f8h9eg"},
      {4294967295u, "3723ai4f"},
  };
  for (const auto& row : table) EXPECT_EQ(app::base20(row.value), row.digits) << row.value;
}

TEST(DeviceString, WritesTheAddressAsUpperCaseHexPairs) {
  EXPECT_EQ(app::hexAddress({0x0A, 0x00, 0xFF, 0x10, 0xab, 0x01}), "0A00FF10AB01");
  EXPECT_EQ(app::hexAddress({0, 0, 0, 0, 0, 0}), "000000000000");
}

// Each readable volume adds a dash and its serial in base 20; an unreadable one adds nothing, not
// even the dash. Serials 19 and 400 around a missing D: thus give "-j-100". A serial of 0 is still
// a value and gives "-0". Without an adapter the leading dash stays, as in "-j".
TEST(DeviceString, JoinsTheAdapterAndTheReadableVolumes) {
  const std::string adapter = "00155D0A0B0C";
  const struct {
    const char* name;
    std::string adapterPart;
    std::vector<std::optional<std::uint32_t>> serials;
    const char* id;
  } table[] = {
      {"all parts", adapter, {0x12345678u, 20u, 0u}, "00155D0A0B0C-4f8h9eg-10-0"},
      {"no D:", adapter, {19u, std::nullopt, 400u}, "00155D0A0B0C-j-100"},
      {"no adapter", "", {19u, std::nullopt, std::nullopt}, "-j"},
      {"adapter alone", adapter, {std::nullopt, std::nullopt, std::nullopt}, "00155D0A0B0C"},
      {"nothing", "", {std::nullopt, std::nullopt, std::nullopt}, ""},
      {"longest", adapter, {4294967295u, 4294967295u, 4294967295u}, "00155D0A0B0C-3723ai4f-3723ai4f-3723ai4f"},
  };
  for (const auto& row : table) EXPECT_EQ(app::deviceString(row.adapterPart, row.serials), row.id) << row.name;
  // Row 5 is the longest case: 12 address digits plus three times a dash and eight digits, 12 + 3
  // * 9 = 39.
  EXPECT_EQ(std::string(table[5].id).size(), 39u);
}

TEST(DeviceString, IsBuiltFromWhatTheMachineReports) {
  std::array<std::uint8_t, 6> address{};
  const std::string mac = app::getMacAddress();
  // With no adapter the address must be empty, not twelve zeros.
  EXPECT_EQ(mac, platform::firstAdapterAddress(address) ? app::hexAddress(address) : "");
  EXPECT_TRUE(mac.empty() || mac.find_first_not_of("0123456789ABCDEF") == std::string::npos) << mac;

  std::vector<std::optional<std::uint32_t>> serials;
  for (char drive : {'C', 'D', 'E'}) {
    std::uint32_t serial = 0;
    // A drive without a serial keeps its place as nullopt, so the list has the same order as the
    // drives C, D and E.
    serials.push_back(platform::volumeSerial(drive, serial) ? std::optional<std::uint32_t>(serial) : std::nullopt);
  }
  ASSERT_TRUE(serials[0].has_value()) << "every system here has a C: (or a root file system)";
  const std::string id = app::buildDeviceString();
  EXPECT_EQ(id, app::deviceString(mac, serials));
  EXPECT_LE(id.size(), 39u);
}

// White space goes from both ends but stays inside, as in "ABC-1 2". The text isn't checked for
// the form of an identifier.
TEST(GetDeviceId, TakesAKeptIdentifierWithoutItsWhiteSpace) {
  const struct {
    const char* name;
    const char* content;
    const char* id;
  } table[] = {
      {"blanks and a line end", "  ABC \n", "ABC"},
      {"every kind of white space", "\t\v\f\r\n ABC-1 2\r\n\f", "ABC-1 2"},
      {"any other text unchecked", "not-an-id!", "not-an-id!"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.write(".machineID", row.content);
    EXPECT_EQ(app::getDeviceId(path), row.id);
    EXPECT_EQ(fileBytes(path), row.content) << "a kept identifier is never rewritten";
  }
}

TEST(GetDeviceId, BuildsAndStoresOneWhenNoneIsKept) {
  const std::string built = app::buildDeviceString();
  // The cast gives all three elements one type; a bare nullptr beside string literals would not
  // compile here. Null stands for no file, the others for files without any visible text.
  for (const char* content : {static_cast<const char*>(nullptr), "", " \t\r\n\v\f "}) {
    SCOPED_TRACE(content ? "blank file" : "no file");
    TempDir dir;
    const std::string path = content ? dir.write(".machineID", content) : dir / ".machineID";
    EXPECT_EQ(app::getDeviceId(path), built);
    EXPECT_EQ(fileBytes(path), built) << "the identifier's bytes, no line end";
    // The second call finds the file the first one wrote.
    EXPECT_EQ(app::getDeviceId(path), built) << "read back on the next start";
  }
}

TEST(GetDeviceId, ServesThisStartWhenTheFileCannotBeCreated) {
  TempDir dir;
  const std::string path = dir.makeDirectory(".machineID");  // a folder where the file would go
  DebugCapture capture;
  EXPECT_EQ(app::getDeviceId(path), app::buildDeviceString());
  // The failure is reported as debug text, while the caller still gets a usable identifier.
  EXPECT_EQ(capture.text(), "can not create device id file " + path + "\n");
  EXPECT_EQ(platform::fileKind(path), platform::FileKind::directory);
}

TEST(GetDeviceId, KeepsTheIdentifierInTheMachinesFile) {
  // Linux: under the scratch data folder; Windows: the drive root of the test prefix.
  InstallDir install;
  const std::string path = platform::machineIdFilePath();
  ASSERT_FALSE(path.empty());
  // Must be asked before getDeviceId(), which creates the file when there is none.
  const bool existed = platform::fileKind(path) == platform::FileKind::file;
  const std::string id = app::getDeviceId();
  EXPECT_EQ(app::getDeviceId(path), id);
  EXPECT_EQ(app::getDeviceId(), id);
  // A file that was there before belongs to the machine: it may hold any text, and it must not be
  // deleted.
  if (!existed) {
    EXPECT_EQ(fileBytes(path), id);
    platform::removeFile(path);
  }
}

TEST(WriteUserData, PutsTheDistributionIntoUserData) {
  InstallDir install;
  const std::string ini = install / "userdata.ini";
  EXPECT_EQ(app::userDataPath(), ini);

  app::writeUserData(app::kSpreadIdKey, app::kSpreadId);
  EXPECT_EQ(profileFileValue(ini, "qevdon", "spreadid").value_or("(missing)"), "36772985");

  // The same key also stands in another section, and other keys stand around it: the write must
  // replace the value in its own section and leave the rest as it is.
  install.write("userdata.ini", "[other]\nspreadid=1\n[qevdon]\nname=kim\nspreadid=12345\n\n[last]\nk=v\n");
  app::writeUserData(app::kSpreadIdKey, app::kSpreadId);
  EXPECT_EQ(profileFileValue(ini, "qevdon", "spreadid").value_or("(missing)"), "36772985");
  EXPECT_EQ(profileFileValue(ini, "qevdon", "name").value_or("(missing)"), "kim");
  EXPECT_EQ(profileFileValue(ini, "other", "spreadid").value_or("(missing)"), "1");
  EXPECT_EQ(profileFileValue(ini, "last", "k").value_or("(missing)"), "v");
}

TEST(WriteUserData, WritesNothingWithoutTheInstallationDirectory) {
  InstallDir install;
  // The object still gives the path, but the directory is gone, so the write has nowhere to go.
  install.remove();
  app::writeUserData(app::kSpreadIdKey, app::kSpreadId);  // must neither fail loudly nor write elsewhere
  EXPECT_EQ(platform::fileKind(install / "userdata.ini"), platform::FileKind::missing);
}

TEST(DesktopShortcut, NeedsADesktop) {
  // An empty desktop folder is refused.
  EXPECT_FALSE(app::createDesktopShortcut("C:\\Program Files\\QEVDON\\Brannock.exe", ""));
}

TEST(DesktopShortcut, TargetsTheLauncherInTheInstallationDirectory) {
  InstallDir install;
  EXPECT_EQ(app::shortcutTarget(), install.path() + "Brannock" + platform::kExecutableSuffix);
}

TEST(DesktopShortcut, IsSavedOnTheDesktopAndReplacedOnTheNextUpdate) {
  // Saving a shortcut on Windows creates a COM object, so COM has to be initialised on this thread
  // for the whole test.
  platform::ComScope com;
  TempDir dir;
  const std::string desktop = dir.makeDirectory("桌面 desk");
  const std::string target = dir.write("游戏 x/Brannock.exe", "launcher");
  const std::string path = app::shortcutPath(desktop);
  EXPECT_EQ(path, desktop + platform::kPathSeparator + platform::kShortcutFileName);

  // Stands at exactly the path the shortcut takes, so the save has to overwrite it.
  dir.write(std::string("桌面 desk/") + platform::kShortcutFileName, "an old shortcut");
  ASSERT_TRUE(app::createDesktopShortcut(target, desktop));
  EXPECT_EQ(platform::fileKind(path), platform::FileKind::file);
  EXPECT_NE(fileBytes(path), "an old shortcut");
}

TEST(DesktopShortcut, RefusesAPathLongerThanTheSystemLimit) {
  platform::ComScope com;
  const std::string name = platform::kShortcutFileName;
  // The limit counts characters: a desktop folder of Chinese names holds three bytes in each.
  for (const char* padText : {"x", "桌"}) {
    SCOPED_TRACE(padText);
    const std::string pad = padText;
    TempDir dir;
    const std::string target = dir.write("Brannock.exe", "launcher");
    // Folders below the scratch directory until the shortcut's path is exactly at the limit.
    const std::size_t fixed = dir.path().size() + 1 + 1 + name.size();
    ASSERT_LT(fixed + 20, app::kMaxShortcutPathLength) << dir.path();
    std::size_t missing = app::kMaxShortcutPathLength - fixed;
    std::string relative;
    auto repeat = [&pad](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s += pad;
      return s;
    };
    // Each turn uses 51 characters, a folder name of 50 and its separator. With 120 missing, two
    // turns leave 18, and 51 + 51 + 18 = 120. The loop stops at 51 or less but above zero, so the
    // last folder name is never empty.
    for (; missing > 51; missing -= 51) relative += repeat(50) + "/";
    relative += repeat(missing);
    const std::string atLimit = dir.makeDirectory(relative);
    // One more character in the last folder name puts the shortcut's path one over the limit.
    const std::string over = dir.makeDirectory(relative + pad);
    // UTF-32 has one unit per code point, so this confirms the length in characters. In the second
    // round the path has far more bytes than that, and a limit on bytes would wrongly refuse it.
    ASSERT_EQ(std::filesystem::u8path(app::shortcutPath(atLimit)).u32string().size(), app::kMaxShortcutPathLength);

    EXPECT_TRUE(app::createDesktopShortcut(target, atLimit));
    EXPECT_EQ(platform::fileKind(app::shortcutPath(atLimit)), platform::FileKind::file);
    EXPECT_FALSE(app::createDesktopShortcut(target, over));
    EXPECT_EQ(platform::fileKind(app::shortcutPath(over)), platform::FileKind::missing);
  }
}

}  // namespace
