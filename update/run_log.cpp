#include "update/run_log.h"

#include <ctime>

#include "platform/fs.h"
#include "platform/secret_file.h"
#include "update/download.h"

namespace update {

namespace {

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  char text[32] = {};
  if (const std::tm* utc = std::gmtime(&now)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", utc);
  return text;
}

// A line is one line: what a server sends (a refusal quoting it) can't start another.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) c = ' ';
  }
  return text;
}

}  // namespace

void RunLog::begin(const std::string& directory) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_path.clear();
  m_written = 0;
  const std::string path = directory + kRunLogName;
  const std::string previous = directory + kPreviousRunLogName;
  if (platform::fileKind(path) == platform::FileKind::file) {
    platform::setNormalAttributes(previous);
    platform::replaceFile(path, previous);
  }
  // Whatever still stands at the name (a link, a folder, a file that would not move) is never
  // written through: this run goes without a log.
  platform::setNormalAttributes(path);
  platform::removeFile(path);
  // Made owner-only from the start; nothing in it is worth waiting for the disk.
  if (platform::writeSecretFile(path, "", platform::Flush::whenTheSystemWill)) m_path = path;
}

void RunLog::line(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_path.empty()) return;
  std::string entry = utcStamp() + " " + oneLine(text) + "\n";
  // Room is kept for the line that says the log was cut.
  const std::string last = utcStamp() + " the log stops here: it has reached its size\n";
  const bool full = m_written + static_cast<std::int64_t>(entry.size() + last.size()) > kRunLogCap;
  if (full) entry = last;
  // Opened for each line and closed again: a player can copy the log while the launcher still
  // shows its box (Windows would refuse to read a file another program holds open to write).
  platform::OutputFile file(m_path, platform::OutputFile::Create::appendExisting);
  const bool written = file.isOpen() && file.write(entry.data(), entry.size()) && file.close();
  m_written += static_cast<std::int64_t>(entry.size());
  // A log cut at its size, or a disk that refused (full): the run goes on without it.
  if (full || !written) m_path.clear();
}

void RunLog::transfer(const std::string& what, const TransferOutcome& outcome) {
  line(what + ": " + loggableAddress(outcome.address) + " -> " + outcome.describe());
}

std::string loggableAddress(const std::string& address) {
  std::string text = address.substr(0, address.find_first_of("?#"));
  const std::size_t scheme = text.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t pathStart = text.find('/', hostStart);
  const std::size_t at = text.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at != std::string::npos && at >= hostStart) text.erase(hostStart, at + 1 - hostStart);
  return text;
}

}  // namespace update
