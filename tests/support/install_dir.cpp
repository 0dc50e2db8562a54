/*
 * Gives a test an installation directory that starts out empty and is cleared again at the end.
 * The constructor redirects the data home, asks for the directory and empties it. write() and
 * fill() put files there through operator/, and the destructor clears it while the redirection
 * still holds.
 */
#include "tests/support/install_dir.h"

#include <filesystem>
#include <stdexcept>

#include "files/fileutil.h"
#include "platform/fs.h"
#include "update/release_statement.h"

namespace fs = std::filesystem;

namespace testing_support {

InstallDir::InstallDir() : m_dataHome("XDG_DATA_HOME", m_data.path()) {
  // Asked only once m_dataHome has set XDG_DATA_HOME, which the answer follows on Linux.
  m_path = files::installDirectory();
  if (m_path.empty()) throw std::runtime_error("no installation directory");
  empty();
  fs::create_directories(fs::u8path(m_path));
}

InstallDir::~InstallDir() { empty(); }

void InstallDir::empty() const {
  std::error_code ignored;
  fs::remove_all(fs::u8path(m_path), ignored);
  // A machine that never had the game has not kept a release serial in the user's folder either.
  const std::string folder = platform::userStateFolder();
  if (!folder.empty()) platform::removeFile(folder + platform::kPathSeparator + update::kProfileSerialName);
}

void InstallDir::remove() const { empty(); }

std::string InstallDir::operator/(const std::string& relative) const {
  std::string native = relative;
  for (char& c : native) {
    if (c == '/') c = platform::kPathSeparator;
  }
  // m_path ends in a separator already, so none is added between the two.
  return m_path + native;
}

std::string InstallDir::write(const std::string& relative, const std::string& content) const {
  std::string full = *this / relative;
  fs::create_directories(fs::u8path(full).parent_path());
  if (!platform::writeWholeFile(full, content)) throw std::runtime_error("can't write " + full);
  return full;
}

void InstallDir::fill(const std::string& folder, int count) const {
  for (int i = 0; i < count; ++i) write(folder + "/f" + std::to_string(i), "x");
}

}  // namespace testing_support
