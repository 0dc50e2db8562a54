// A helper program started by a test, talked to over its standard input and output, one line at a
// time. Its standard error is the test's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ipc_testing {

class ChildProcess {
 public:
  // Starts `program` with `arguments`; check started().
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  // Kills it when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return m_started; }
  std::uint32_t pid() const { return m_pid; }
  // The next line it wrote, without its line end; empty at the end of its output.
  std::string readLine();
  void writeLine(const std::string& line);
  // Its standard input reaches its end.
  void closeInput();
  // Waits for it to end; its exit code.
  int wait();
  // Ends it at once, as a crash or a task manager would, and waits until it is gone.
  void kill();

 private:
  bool m_started = false;
  bool m_ended = false;
  int m_exitCode = -1;
  std::uint32_t m_pid = 0;
  // Process handle or id, and the two pipe ends: handles on Windows, descriptors elsewhere.
  std::intptr_t m_process = -1;
  std::intptr_t m_input = -1;
  std::intptr_t m_output = -1;
};

}  // namespace ipc_testing
