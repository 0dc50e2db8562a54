// The game's installation directory, empty for one test. On Linux it moves into a scratch
// directory (XDG_DATA_HOME); on Windows it is the real one, which under the test prefix belongs
// to the tests alone.
#pragma once

#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

class InstallDir {
 public:
  InstallDir();
  ~InstallDir();

  // The installation directory, with its trailing separator.
  const std::string& path() const { return m_path; }
  // `relative` uses "/" between names.
  std::string operator/(const std::string& relative) const;
  std::string write(const std::string& relative, const std::string& content) const;
  // Removes the directory itself, as on a machine that never had the game (with the release
  // serial the launcher keeps in the user's folder).
  void remove() const;
  // Writes `count` small files named f0 .. f<count-1> below `folder`.
  void fill(const std::string& folder, int count) const;

 private:
  void empty() const;
  TempDir m_data;
  ScopedEnv m_dataHome;  // XDG_DATA_HOME at m_data while the object lives
  std::string m_path;
};

}  // namespace testing_support
