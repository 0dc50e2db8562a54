#include "tools/installer/installer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tools/installer/payload.h"
#include "files/fileutil.h"

namespace fs = std::filesystem;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

enum class Switch { none, silent, directory, log };

// The switch whose name follows the "/" at `slash`, and the name's length with the "/".
Switch switchAt(const std::string& line, std::size_t slash, std::size_t& length) {
  struct Name {
    const char* text;
    Switch which;
  };
  static const Name names[] = {{"SILENT", Switch::silent}, {"DIR=", Switch::directory}, {"LOG=", Switch::log}};
  for (const Name& name : names) {
    const std::string text = name.text;
    if (line.size() - slash - 1 < text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) same = upper(line[slash + 1 + i]) == text[i];
    if (!same) continue;
    const std::size_t after = slash + 1 + text.size();
    // /SILENT stands alone; /SILENTLY is another word.
    if (name.which == Switch::silent && after < line.size() && !isBlank(line[after])) continue;
    length = 1 + text.size();
    return name.which;
  }
  return Switch::none;
}

// Position of the "/" of the next switch at or after `from`, or npos.
std::size_t nextSwitch(const std::string& line, std::size_t from) {
  std::size_t length = 0;
  for (std::size_t p = from > 0 ? from : 1; p < line.size(); ++p) {
    if (line[p] == '/' && isBlank(line[p - 1]) && switchAt(line, p, length) != Switch::none) return p;
  }
  return std::string::npos;
}

// The directory without the separators that end it, unless they are all there is to a root.
std::string withoutTrailingSeparators(std::string path) {
  auto isSeparator = [](char c) { return c == '/' || c == platform::kPathSeparator; };
  while (path.size() > 1 && isSeparator(path.back()) && !(path.size() == 3 && path[1] == ':')) path.pop_back();
  return path;
}

std::string currentDirectory() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  return error ? std::string() : cwd.u8string();
}

// The log named by /LOG=, line by line as the run goes, so a run that dies shows how far it got.
class InstallLog {
 public:
  explicit InstallLog(const std::string& path) {
    if (!path.empty()) m_file = std::make_unique<platform::OutputFile>(path);
  }
  void line(const std::string& text) {
    if (!m_file || !m_file->isOpen()) return;
    const std::string withEnd = text + "\n";
    m_file->write(withEnd.data(), withEnd.size());
  }

 private:
  std::unique_ptr<platform::OutputFile> m_file;
};

// Appends a block per start, so that a second start is seen beside the first.
void recordStart(const std::string& directory, const std::string& commandLine) {
  std::ofstream record(fs::u8path(directory + platform::kPathSeparator + "installer-started.txt"),
                       std::ios::binary | std::ios::app);
  record << "command-line: " << commandLine << "\n"
         << "cwd: " << currentDirectory() << "\n\n";
}

// Writes one file through a temporary sibling, so that an installed file is never half written.
// Empty on success, else what failed.
std::string installFile(PayloadReader& payload, const PayloadEntry& entry, const std::string& directory) {
  const std::string target = directory + platform::kPathSeparator + files::withNativeSeparators(entry.path);
  const std::string parent = fs::u8path(target).parent_path().u8string();
  std::error_code ignored;
  fs::create_directories(fs::u8path(parent), ignored);
  if (platform::fileKind(parent) != platform::FileKind::directory) return entry.path + ": can't create its folder";

  const std::string temporary = target + ".part";
  platform::OutputFile out(temporary);
  if (!out.isOpen()) return entry.path + ": can't write the file";
  bool written = payload.copyTo(entry, out);
  written = out.close() && written;
  if (!written || !platform::setModificationTime(temporary, entry.modified) ||
      !platform::markExecutableIfProgram(temporary)) {
    platform::removeFile(temporary);
    return entry.path + ": can't write the file";
  }
  // An old copy marked read-only must not keep the new one out.
  if (platform::fileKind(target) == platform::FileKind::file) platform::setNormalAttributes(target);
  if (!platform::replaceFile(temporary, target)) {
    platform::removeFile(temporary);
    return entry.path + ": can't replace the file";
  }
  return {};
}

}  // namespace

InstallerOptions parseInstallerCommandLine(const std::string& line) {
  InstallerOptions options;
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '"') {
    const std::size_t close = line.find('"', i + 1);
    if (close == std::string::npos) {
      options.error = "the quote around the program name is not closed";
      return options;
    }
    i = close + 1;
  }
  for (std::size_t slash = nextSwitch(line, i); slash != std::string::npos; slash = nextSwitch(line, i)) {
    std::size_t length = 0;
    const Switch which = switchAt(line, slash, length);
    const std::size_t value = slash + length;
    if (which == Switch::silent) {
      options.silent = true;
      i = value;
      continue;
    }
    std::string text;
    if (value < line.size() && line[value] == '"') {
      const std::size_t close = line.find('"', value + 1);
      if (close == std::string::npos) {
        options.error = "the quote after " + line.substr(slash, length) + " is not closed";
        return options;
      }
      text = line.substr(value + 1, close - value - 1);
      i = close + 1;
    } else {
      const std::size_t end = std::min(nextSwitch(line, value), line.size());
      text = line.substr(value, end - value);
      while (!text.empty() && isBlank(text.back())) text.pop_back();
      i = end;
    }
    (which == Switch::directory ? options.directory : options.log) = text;
  }
  return options;
}

bool isInstallablePath(const std::string& path) {
  if (path.empty() || !manifest::isContainedPath(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    if (end == start || start == path.size()) return false;  // "a//b", "a/" or "/a"
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

int runInstaller(const std::string& commandLine, const std::string& carrier) {
  const InstallerOptions options = parseInstallerCommandLine(commandLine);
  InstallLog log(options.log);
  if (!options.error.empty()) {
    log.line("error: " + options.error + "; nothing installed");
    return kBadCommandLine;
  }
  if (options.directory.empty()) {
    log.line("error: no /DIR= given; nothing installed");
    return kBadCommandLine;
  }
  const std::string directory = withoutTrailingSeparators(options.directory);
  // This stand-in has no pages to show; without /SILENT it installs all the same.
  log.line((options.silent ? "installing silently into " : "no /SILENT given; installing without asking into ") +
           directory);

  std::error_code ignored;
  fs::create_directories(fs::u8path(directory), ignored);
  if (platform::fileKind(directory) != platform::FileKind::directory) {
    log.line("error: can't create " + directory + "; nothing installed");
    return kInstallFailed;
  }
  recordStart(directory, commandLine);

  PayloadReader payload(carrier);
  if (!payload.error().empty()) {
    log.line("error: " + payload.error() + "; nothing installed");
    return kBadPayload;
  }
  // All or nothing: a payload with one path that leaves the directory is not a release of ours,
  // and installing the rest of it would leave a game that looks installed.
  for (const PayloadEntry& entry : payload.entries()) {
    if (!isInstallablePath(entry.path)) {
      log.line("error: refused " + entry.path + ": not a path inside the installation directory; nothing installed");
      return kBadPayload;
    }
  }

  std::size_t installed = 0;
  for (const PayloadEntry& entry : payload.entries()) {
    const std::string error = installFile(payload, entry, directory);
    if (!error.empty()) {
      log.line("error: " + error);
      return kInstallFailed;
    }
    log.line("installed " + entry.path);
    ++installed;
  }
  log.line("done " + std::to_string(installed) + " files");
  return kInstalled;
}
