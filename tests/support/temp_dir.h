// A scratch directory for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without a trailing separator; UTF-8.
  const std::string& path() const { return m_path; }
  // The directory with a trailing separator, as a root for the diff.
  std::string root() const { return m_path + platform::kPathSeparator; }
  // `relative` uses "/" between names; the result uses the system's separator.
  std::string operator/(const std::string& relative) const;

  // Writes a file (parent directories made as needed) and returns its full path.
  std::string write(const std::string& relative, const std::string& content) const;
  std::string makeDirectory(const std::string& relative) const;
  void setModificationTime(const std::string& relative, std::int64_t seconds) const;

 private:
  std::string m_path;
};

// Every byte of a file, binary or not; empty when it can't be read.
std::string fileBytes(const std::string& path);

// Collects every debugLine while alive.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  std::string text() const;
};

}  // namespace testing_support
