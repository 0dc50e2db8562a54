#include "update/release_switch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "files/fileutil.h"
#include "files/md5.h"
#include "manifest/manifest.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/storable_path.h"
#include "files/digest.h"

namespace update {

namespace {

constexpr const char* kJournalHeader = "brannock switch 1";
constexpr const char* kJournalEnd = "end";

std::string besideWithSuffix(const std::string& localPath, const char* suffix) {
  const size_t cut = localPath.find_last_of(std::string("/") + platform::kPathSeparator);
  const size_t start = cut == std::string::npos ? 0 : cut + 1;
  return localPath.substr(0, start) + "." + localPath.substr(start) + suffix;
}

std::string localPathIn(const std::string& root, const std::string& name) {
  return files::withNativeSeparators(root + name);
}

// A listed name the switch may act on: inside the installation, storable, one line.
bool usableName(const std::string& name) {
  return !name.empty() && name.find_first_of("\r\n") == std::string::npos && manifest::isContainedPath(name) &&
         platform::isStorableRelativePath(name);
}

bool isVersionFile(const std::string& name) { return name == "VERSION"; }

bool present(const std::string& path) { return platform::occupantOf(path) != platform::Occupant::nothing; }

void removeQuietly(const std::string& path) {
  platform::setNormalAttributes(path);
  platform::removeFile(path);
}

// Written new beside its name, flushed to the disk, then renamed over it: whoever reads the name
// finds the whole text or none.
bool writeDurably(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  removeQuietly(fresh);
  bool ok = false;
  {
    platform::OutputFile file(fresh, platform::OutputFile::Create::newOnly);
    ok = file.isOpen() && file.write(text.data(), text.size()) && file.sync() && file.close();
  }
  ok = ok && platform::replaceFile(fresh, path);
  if (!ok) removeQuietly(fresh);
  return ok;
}

struct Paths {
  std::string target;
  std::string staged;
  std::string retired;
};

Paths pathsOf(const std::string& root, const SwitchEntry& entry) {
  Paths paths;
  paths.target = localPathIn(root, entry.name);
  paths.staged = stagedPathOf(paths.target);
  paths.retired = retiredPathOf(paths.target);
  return paths;
}

bool stagedCopyHolds(const Paths& paths, const SwitchEntry& entry) {
  if (platform::occupantOf(paths.staged) != platform::Occupant::file) return false;
  platform::InputFile file(paths.staged);
  if (!file.isOpen() || file.size() != entry.len) return false;
  return entry.md5.empty() || files::sameDigest(files::getFileMd5(paths.staged), entry.md5);
}

// The installed copy goes aside, the staged one takes its name. A staged copy that is gone was
// moved in already (by this switch, or by the run a kill interrupted).
bool moveIn(const Paths& paths) {
  if (!present(paths.staged)) return true;
  const platform::Occupant occupant = platform::occupantOf(paths.target);
  if (occupant == platform::Occupant::emptyDirectory && !platform::removeDirectory(paths.target)) return false;
  if (occupant == platform::Occupant::file || occupant == platform::Occupant::link) {
    // A read-only copy goes aside all the same; its retired copy is deleted later.
    platform::setNormalAttributes(paths.target);
    if (!platform::replaceFile(paths.target, paths.retired)) return false;
  } else if (occupant != platform::Occupant::nothing && occupant != platform::Occupant::emptyDirectory) {
    return false;
  }
  return platform::replaceFile(paths.staged, paths.target);
}

// The reverse of moveIn: the new copy back to its staged name, the retired one back in place.
bool moveBack(const Paths& paths) {
  bool ok = true;
  if (!present(paths.staged) && present(paths.target)) ok = platform::replaceFile(paths.target, paths.staged);
  if (ok && present(paths.retired) && !present(paths.target)) ok = platform::replaceFile(paths.retired, paths.target);
  return ok;
}

bool moveAllBack(const std::string& root, const std::vector<SwitchEntry>& entries, size_t count) {
  bool ok = true;
  for (size_t i = count; i-- > 0;) {
    if (!moveBack(pathsOf(root, entries[i]))) {
      debugLine("switch: %s can't be put back\n", entries[i].name.c_str());
      ok = false;
    }
  }
  return ok;
}

std::vector<std::string> readRetiredList(const std::string& root) {
  std::vector<std::string> names;
  const std::string text = files::readFileBytes(root + kRetiredListName);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string name = text.substr(start, end - start);
    if (usableName(name)) names.push_back(name);
    start = end + 1;
  }
  return names;
}

// Deletes retired copies; those the system keeps (a program still running) are listed for the
// next start.
void deleteRetired(const std::string& root, std::vector<std::string> names) {
  const std::string listPath = root + kRetiredListName;
  for (const std::string& name : readRetiredList(root)) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string kept;
  for (const std::string& name : names) {
    const std::string retired = retiredPathOf(localPathIn(root, name));
    if (!present(retired)) continue;
    removeQuietly(retired);
    if (present(retired)) kept += name + "\n";
  }
  if (kept.empty()) {
    removeQuietly(listPath);
  } else if (!writeDurably(listPath, kept)) {
    debugLine("switch: the list of retired copies can't be written\n");
  }
}

void finish(const std::string& root, const std::vector<SwitchEntry>& entries) {
  std::vector<std::string> names;
  for (const SwitchEntry& entry : entries) names.push_back(entry.name);
  // The retired copies go while the journal still names them: a kill here leaves the journal, and
  // the next start, finding every file in place, only deletes what is left of them.
  deleteRetired(root, names);
  removeQuietly(root + kSwitchJournalName);
}

}  // namespace

std::size_t sweepStaleStagedCopies(const std::vector<std::string>& listed, const std::vector<std::string>& wanted) {
  const std::unordered_set<std::string> keep(wanted.begin(), wanted.end());
  const std::unordered_set<std::string> names(listed.begin(), listed.end());
  std::size_t removed = 0;
  for (const std::string& path : listed) {
    const std::string staged = stagedPathOf(path);
    // A listed file that happens to be named like a staged copy is the release's own.
    if (keep.count(staged) || names.count(staged)) continue;
    if (platform::fileKind(staged) != platform::FileKind::file) continue;
    removeQuietly(staged);
    if (!present(staged)) ++removed;
  }
  return removed;
}

std::string stagedPathOf(const std::string& localPath) { return besideWithSuffix(localPath, ".staged"); }
std::string retiredPathOf(const std::string& localPath) { return besideWithSuffix(localPath, ".retired"); }

std::string formatSwitchJournal(const std::vector<SwitchEntry>& entries) {
  std::string text = std::string(kJournalHeader) + "\n";
  for (const SwitchEntry& entry : entries) {
    text += std::to_string(entry.len) + "\t" + entry.md5 + "\t" + entry.name + "\n";
  }
  return text + kJournalEnd + "\n";
}

std::optional<std::vector<SwitchEntry>> parseSwitchJournal(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return std::nullopt;  // every line ends, the last one too
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2 || lines.front() != kJournalHeader || lines.back() != kJournalEnd) return std::nullopt;
  std::vector<SwitchEntry> entries;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) return std::nullopt;
    SwitchEntry entry;
    const std::string len = line.substr(0, first);
    if (len.empty() || len.size() > 18 || len.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    entry.len = std::strtoll(len.c_str(), nullptr, 10);
    entry.md5 = line.substr(first + 1, second - first - 1);
    if (!entry.md5.empty() &&
        (entry.md5.size() != 32 || entry.md5.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)) {
      return std::nullopt;
    }
    entry.name = line.substr(second + 1);
    if (!usableName(entry.name)) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool canTakePlaceOf(const std::string& localPath, const std::string& name) {
  switch (platform::occupantOf(localPath)) {
    case platform::Occupant::directory:
      debugLine("%s: a directory with entries stands where this file goes; it is left as it is\n", name.c_str());
      return false;
    case platform::Occupant::other:
      debugLine(
          "%s: something that is no file (a device, a socket, a pipe) stands where this file goes; it is left as it "
          "is\n",
          name.c_str());
      return false;
    default:
      return true;
  }
}

SwitchResult switchRelease(const std::string& root, std::vector<SwitchEntry> entries) {
  // VERSION last: until it changes, a client started by hand finds the version it always had.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const SwitchEntry& entry) { return !isVersionFile(entry.name); });
  for (const SwitchEntry& entry : entries) {
    const Paths paths = pathsOf(root, entry);
    if (!usableName(entry.name) || platform::occupantOf(paths.staged) != platform::Occupant::file ||
        !canTakePlaceOf(paths.target, entry.name)) {
      return SwitchResult::refused;
    }
    // A retired copy still here is an earlier switch's: it must not be taken for this one's.
    if (present(paths.retired)) {
      removeQuietly(paths.retired);
      if (present(paths.retired)) {
        debugLine("switch: %s can't be deleted\n", paths.retired.c_str());
        return SwitchResult::refused;
      }
    }
  }
  if (!writeDurably(root + kSwitchJournalName, formatSwitchJournal(entries))) {
    debugLine("switch: the journal can't be written\n");
    return SwitchResult::refused;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (moveIn(pathsOf(root, entries[i]))) continue;
    debugLine("switch: %s can't be put in place; every file goes back\n", entries[i].name.c_str());
    // Back as it was: the journal goes only once every file is back, else the next start tries.
    if (moveAllBack(root, entries, i + 1)) removeQuietly(root + kSwitchJournalName);
    return SwitchResult::refused;
  }
  finish(root, entries);
  return SwitchResult::done;
}

bool settleInterruptedSwitch(const std::string& root) {
  const std::string journalPath = root + kSwitchJournalName;
  removeQuietly(journalPath + ".new");  // a journal never finished: no file had moved
  if (!present(journalPath)) {
    if (present(root + kRetiredListName)) deleteRetired(root, {});
    return true;
  }
  const std::optional<std::vector<SwitchEntry>> entries = parseSwitchJournal(files::readFileBytes(journalPath));
  if (!entries) {
    // Not a journal this launcher wrote: nothing it names is moved.
    debugLine("switch: %s is no journal; it is removed\n", journalPath.c_str());
    removeQuietly(journalPath);
    return true;
  }
  debugLine("switch: completing the switch a journal of %lu files describes\n",
            static_cast<unsigned long>(entries->size()));
  bool verified = true;
  for (const SwitchEntry& entry : *entries) {
    const Paths paths = pathsOf(root, entry);
    if (present(paths.staged) && !stagedCopyHolds(paths, entry)) {
      debugLine("switch: the staged copy of %s is not the listed file\n", entry.name.c_str());
      verified = false;
    }
  }
  if (verified) {
    size_t moved = 0;
    for (; moved < entries->size() && moveIn(pathsOf(root, (*entries)[moved])); ++moved) {
    }
    if (moved == entries->size()) {
      finish(root, *entries);
      return true;
    }
    debugLine("switch: %s can't be put in place\n", (*entries)[moved].name.c_str());
  }
  // The new release can't be completed: the old one is put back whole, and the run that follows
  // fetches again what it needs.
  if (!moveAllBack(root, *entries, entries->size())) return false;
  removeQuietly(journalPath);
  return true;
}

}  // namespace update
