/*
 * Checks a table of listed paths against the expected verdict, naming the path when a row fails.
 */
#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace {

// Both slashes separate components, and a drive needs a letter, so c:x is refused while 1:x
// passes. a/.. is refused although it only leads back to the root.
TEST(IsContainedPath, RefusesEveryWayOutOfTheInstallation) {
  struct Case {
    const char* path;
    bool contained;
  } cases[] = {
      {"Tessel.exe", true},
      {"data/maps/a.map", true},
      {"data\\maps\\a.map", true},
      {"资源/地图 1.pak", true},
      {"a/./b", true},
      {"..a/b..", true},
      {".hidden/x", true},
      {"", true},
      {"..", false},
      {"../x", false},
      {"a/../../x", false},
      {"a\\..\\..\\x", false},
      {"a/..", false},
      {"...", false},
      {"a/.. /x", false},
      {"/etc/passwd", false},
      {"\\Windows", false},
      {"\\\\server\\share", false},
      {"\\\\?\\C:\\x", false},
      {"\\\\.\\COM1", false},
      {"C:\\x", false},
      {"c:x", false},
      {"C:", false},
      {"1:x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest::isContainedPath(c.path), c.contained) << c.path;
}

}  // namespace
