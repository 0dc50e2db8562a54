// The log a player can send to support: what each of the last two runs asked of which server,
// what came back (an HTTP status, a transfer error, why an answer was refused) and how the run
// ended. The boxes keep their few texts; the log says which case it was.
//
// It lies in the installation directory as .Brannock.log, with the run before as
// .Brannock.old.log: dot names, as every file of the launcher's own there, so that the walks that
// count and compare installed files never see them. Each is at most kRunLogCap bytes, readable by
// its owner alone, made anew by each run (never opened through a link). Addresses are written
// without what could be secret in them: the user and password of a server, the query.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace update {

struct TransferOutcome;

inline constexpr const char* kRunLogName = ".Brannock.log";
inline constexpr const char* kPreviousRunLogName = ".Brannock.old.log";
inline constexpr std::int64_t kRunLogCap = std::int64_t{1} << 20;

class RunLog {
 public:
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Starts this run's log in `directory` (which ends with a separator); the last run's becomes
  // the previous one. Where no log can be made, the run goes on without one.
  void begin(const std::string& directory);
  // One line, stamped with the time (UTC). Safe from every thread.
  void line(const std::string& text);
  // "<what>: <address> -> <status or error>[; refused: <why>]".
  void transfer(const std::string& what, const TransferOutcome& outcome);

 private:
  std::mutex m_mutex;
  std::string m_path;  // empty: no log this run
  std::int64_t m_written = 0;
};

// `address` without a user or password before its host and without its query.
std::string loggableAddress(const std::string& address);

}  // namespace update
