/*
 * Runs a helper program through posix_spawn, with one pipe to its standard input and one from its
 * standard output. A start that fails leaves the members at -1, and the other methods then do
 * nothing. wait() collects the exit status once and keeps it; kill() ends in wait(), so no zombie
 * stays.
 */
#include "tests/ipc/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ipc_testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps our ends out of the child; a leaked write end would hide the end of its
  // input from it.
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // Taken once argv is complete, since growing it could move the strings.
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
  // Our copies of the child's ends go too, or readLine() would never see the end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (r != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return;
  }
  m_started = true;
  m_pid = static_cast<std::uint32_t>(pid);
  m_process = pid;
  m_input = toChild[1];
  m_output = fromChild[0];
  signal(SIGPIPE, SIG_IGN);  // a child that ended must not take the test with it
}

ChildProcess::~ChildProcess() {
  if (m_started && !m_ended) kill();
  closeInput();
  if (m_output >= 0) ::close(static_cast<int>(m_output));
}

std::string ChildProcess::readLine() {
  std::string line;
  char c;
  while (m_output >= 0) {
    // One byte at a time, so nothing after the line end is taken from the pipe.
    ssize_t n = ::read(static_cast<int>(m_output), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void ChildProcess::writeLine(const std::string& line) {
  if (m_input < 0) return;
  std::string text = line + "\n";
  (void)!::write(static_cast<int>(m_input), text.data(), text.size());
}

void ChildProcess::closeInput() {
  if (m_input >= 0) ::close(static_cast<int>(m_input));
  // Keeps a second call, such as the destructor's, from closing a number that is in use again.
  m_input = -1;
}

int ChildProcess::wait() {
  if (!m_started) return -1;
  if (m_ended) return m_exitCode;
  int status = 0;
  while (waitpid(static_cast<pid_t>(m_process), &status, 0) < 0 && errno == EINTR) {
  }
  m_ended = true;
  // Death by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
  m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m_exitCode;
}

void ChildProcess::kill() {
  // Once waited for, the id may belong to another process.
  if (!m_started || m_ended) return;
  ::kill(static_cast<pid_t>(m_process), SIGKILL);
  wait();
}

}  // namespace ipc_testing
