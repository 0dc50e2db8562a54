#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix/whole_file.h"

namespace platform {

namespace {

constexpr const char* kBlanks = " \t";
constexpr const char kByteOrderMark[] = "\xEF\xBB\xBF";

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n", or empty for a last line without one
};

std::vector<Line> splitLines(const std::string& content) {
  std::vector<Line> lines;
  size_t at = 0;
  while (at < content.size()) {
    size_t newline = content.find('\n', at);
    Line line;
    if (newline == std::string::npos) {
      line.text = content.substr(at);
      at = content.size();
    } else {
      line.text = content.substr(at, newline - at);
      line.end = "\n";
      at = newline + 1;
    }
    if (!line.end.empty() && !line.text.empty() && line.text.back() == '\r') {
      line.text.pop_back();
      line.end = "\r\n";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The line's text as the profile reader sees it: blanks around it and a leading byte-order mark
// on the first line do not count.
std::string meaningOf(const std::vector<Line>& lines, size_t i) {
  const std::string& text = lines[i].text;
  if (i == 0 && text.compare(0, 3, kByteOrderMark) == 0) return trim(text.substr(3));
  return trim(text);
}

bool isSectionHeader(const std::string& meaning, std::string& name) {
  if (meaning.empty() || meaning[0] != '[') return false;
  name = trim(meaning.substr(1, meaning.find(']') - 1));
  return true;
}

// The key of an entry line: what stands before its "=", or the whole line.
std::string keyOf(const std::string& meaning) { return trim(meaning.substr(0, meaning.find('='))); }

// Missing is an empty profile; a file that exists but can't be read must not be replaced by one.
bool readProfile(const std::string& path, std::string& content, mode_t& mode) {
  // Never waits: a pipe at the name would hold the opening for ever (refused below).
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) mode = st.st_mode & 07777;
  char buffer[8192];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace

bool writeProfileString(const std::string& section, const std::string& key, const std::string& value,
                        const std::string& path) {
  if (!isWellFormedProfileEntry(section, key, value) || path.empty()) return false;
  std::string content;
  mode_t mode = 0644;
  if (!readProfile(path, content, mode)) return false;

  std::vector<Line> lines = splitLines(content);
  // New lines follow the file's own convention.
  std::string lineEnd = "\n";
  for (const Line& line : lines) {
    if (!line.end.empty()) {
      lineEnd = line.end;
      break;
    }
  }

  // The first section of that name holds the entry, as the reader finds only that one.
  size_t header = lines.size();
  size_t sectionEnd = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (!isSectionHeader(meaningOf(lines, i), name)) continue;
    if (header < lines.size()) {
      sectionEnd = i;
      break;
    }
    if (sameName(name, section)) header = i;
  }

  Line entry{key + "=" + value, lineEnd};
  if (header == lines.size()) {
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = lineEnd;
    lines.push_back(Line{"[" + section + "]", lineEnd});
    lines.push_back(entry);
  } else {
    size_t lastContent = header;
    bool replaced = false;
    for (size_t i = header + 1; i < sectionEnd && !replaced; ++i) {
      const std::string meaning = meaningOf(lines, i);
      // Comments and blank lines before the next section belong with that section.
      if (meaning.empty() || meaning[0] == ';' || meaning[0] == '#') continue;
      lastContent = i;
      if (sameName(keyOf(meaning), key)) {
        // The key keeps the spelling the file gave it.
        lines[i].text = keyOf(meaning) + "=" + value;
        replaced = true;
      }
    }
    if (!replaced) {
      // After the section's last entry, so what parts it from the next section stays there.
      if (lines[lastContent].end.empty()) lines[lastContent].end = lineEnd;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastContent) + 1, entry);
    }
  }

  std::string result;
  result.reserve(content.size() + entry.text.size() + section.size() + 8);
  for (const Line& line : lines) result += line.text + line.end;
  return posix::replaceWholeFile(path, result, mode);
}

}  // namespace platform
