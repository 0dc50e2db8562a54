#include "files/fileutil.h"

#include "platform/fs.h"

namespace files {

std::string installDirectory() {
  std::string folder = platform::programFilesFolder();
  if (folder.empty()) return {};
  return folder + platform::kPathSeparator + "QEVDON" + platform::kPathSeparator;
}

std::string exeDirectory() {
  std::string path = platform::executablePath();
  auto cut = path.find_last_of(platform::kPathSeparator);
  return cut == std::string::npos ? path : path.substr(0, cut);
}

bool hasDriveLetter(const std::string& path) { return platform::startsWithDriveLetter(path); }

bool isFile(const std::string& path) {
  if (path.empty()) return false;
  std::string full = platform::isRootedPath(path) ? path : exeDirectory() + platform::kPathSeparator + path;
  return platform::fileKind(full) == platform::FileKind::file;
}

std::string readFileBytes(const std::string& path) {
  platform::InputFile file(path, platform::InputFile::Share::read);
  if (!file.isOpen()) return {};
  std::int64_t size = file.size();
  // A 32-bit build can't hold a file over 4 GiB: refused, never cut to its size modulo 4 GiB.
  if (size <= 0 || static_cast<std::uint64_t>(size) > std::string().max_size()) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    std::ptrdiff_t n = file.read(&bytes[done], bytes.size() - done);
    if (n < 0) return {};
    if (n == 0) break;  // shrank while we read: keep what is there
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string readWholeFile(const std::string& path) {
  std::string text = readFileBytes(path);
  // Callers treat the content as a C string: it ends at the first zero byte.
  if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  return text;
}

namespace {

// The walk behind listFiles and countAllFiles: `onFile(directory, name)` for every file, in order.
template <typename OnFile>
int walkFiles(const std::string& directory, const OnFile& onFile) {
  platform::DirectoryReader reader(directory);
  if (!reader.isOpen()) return 0;
  platform::DirectoryEntry entry;
  while (reader.next(entry)) {
    if (entry.name.empty() || entry.name[0] == '.') continue;
    // A linked folder is not walked: its files lie elsewhere (another disk, the user's own
    // folder), and a link back up the tree would make the walk endless.
    if (entry.isLink && entry.isDirectory) continue;
    if (entry.isDirectory) {
      if (int code = walkFiles(directory + platform::kPathSeparator + entry.name, onFile)) return code;
    } else {
      onFile(directory, entry.name);
    }
  }
  return reader.error();
}

}  // namespace

int listFiles(const std::string& directory, std::vector<std::string>& files) {
  // No separator is dropped: a directory given with a trailing one yields a doubled separator,
  // which the system accepts.
  return walkFiles(directory, [&files](const std::string& folder, const std::string& name) {
    files.push_back(folder + platform::kPathSeparator + name);
  });
}

std::vector<std::string> listAllFiles(const std::string& directory) {
  std::vector<std::string> files;
  if (listFiles(directory, files) != 0) files.clear();
  return files;
}

std::size_t countAllFiles(const std::string& directory) {
  std::size_t count = 0;
  const int code = walkFiles(directory, [&count](const std::string&, const std::string&) { ++count; });
  return code == 0 ? count : 0;
}

std::string replaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return text;  // would match for ever
  // Every search starts again at the beginning, so a replacement may join with the text before it
  // into a new match. Such a match can start no earlier than pattern length - 1 before the
  // replacement; earlier text was already searched. Resuming there gives the same result in
  // linear time.
  size_t at = 0;
  while ((at = text.find(pattern, at)) != std::string::npos) {
    text.replace(at, pattern.size(), replacement);
    at = at >= pattern.size() - 1 ? at - (pattern.size() - 1) : 0;
  }
  return text;
}

std::string withNativeSeparators(std::string path) {
  return replaceAll(path, std::string(1, platform::kForeignSeparator), std::string(1, platform::kPathSeparator));
}

}  // namespace files
