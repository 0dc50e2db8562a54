/*
 * Gives a test a private directory on disk and a record of the debug lines sent while it runs.
 * Paths are held as UTF-8 strings and become fs::path only at the filesystem calls; the methods
 * that take a relative name go through operator/ first. The captured text is one global string
 * behind a mutex, so a second DebugCapture clears what the first has collected.
 */
#include "tests/support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "platform/debug.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {
fs::path pathOf(const std::string& utf8) { return fs::u8path(utf8); }
}  // namespace

std::string fileBytes(const std::string& path) {
  platform::InputFile file(path);
  std::string bytes;
  char block[65536];
  // The loop ends on zero and on a negative count alike, so a read error midway returns the bytes
  // gathered up to then.
  for (std::ptrdiff_t n; file.isOpen() && (n = file.read(block, sizeof block)) > 0;) {
    bytes.append(block, static_cast<size_t>(n));
  }
  return bytes;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path dir = fs::temp_directory_path() /
                 fs::u8path("brannock-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  // fs::canonical needs an existing path, so the directory is created first.
  m_path = fs::canonical(dir).u8string();
}

TempDir::~TempDir() {
  // With an error code, remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(pathOf(m_path), ignored);
}

std::string TempDir::operator/(const std::string& relative) const {
  std::string native = relative;
  for (char& c : native) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return m_path + platform::kPathSeparator + native;
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  std::string full = *this / relative;
  fs::create_directories(pathOf(full).parent_path());
  if (!platform::writeWholeFile(full, content)) throw std::runtime_error("can't write " + full);
  return full;
}

std::string TempDir::makeDirectory(const std::string& relative) const {
  std::string full = *this / relative;
  fs::create_directories(pathOf(full));
  return full;
}

void TempDir::setModificationTime(const std::string& relative, std::int64_t seconds) const {
  if (!platform::setModificationTime(*this / relative, seconds))
    throw std::runtime_error("can't set time of " + relative);
}

namespace {
std::mutex g_mutex;
std::string g_captured;
void capture(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_captured += line;
}
}  // namespace

DebugCapture::DebugCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_captured.clear();
  platform::setDebugSink(capture);
}

DebugCapture::~DebugCapture() { platform::setDebugSink(nullptr); }

std::string DebugCapture::text() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_captured;
}

}  // namespace testing_support
