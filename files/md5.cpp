#include "files/md5.h"

#include <cstdint>
#include <memory>

#include "platform/fs.h"
#include "files/fileutil.h"

namespace files {

namespace {
constexpr std::size_t kBlockSize = 1 << 20;
}

Md5Hasher& Md5Hasher::instance() {
  static Md5Hasher hasher;
  return hasher;
}

std::string Md5Hasher::fileMd5(const std::string& path) const {
  if (!m_library.isLoaded()) return {};
  platform::InputFile file(withNativeSeparators(path));
  if (!file.isOpen()) return {};
  const std::int64_t size = file.size();
  if (size < 0) return {};

  platform::Md5Context md5(m_library);
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockSize]);
  std::int64_t done = 0;
  for (;;) {
    std::ptrdiff_t n = file.read(block.get(), kBlockSize);
    if (n < 0) return {};
    if (n == 0) break;
    md5.update(block.get(), static_cast<std::uint32_t>(n));
    done += n;
  }
  // A file that changed size while we read it was not read whole.
  if (done != size) return {};

  static const char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  auto digest = md5.finish();
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

std::string getFileMd5(const std::string& path) { return Md5Hasher::instance().fileMd5(path); }

}  // namespace files
