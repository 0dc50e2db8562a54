/*
 * Runs a helper program with its standard input and output on two pipes, so that a test can talk
 * to it line by line. The constructor either starts the child and keeps three handles, or closes
 * what it opened and leaves the object not started. The exit code is stored by the first wait,
 * which later calls return.
 */
#include "tests/ipc/child_process.h"

#include "platform/win/win32.h"  // before any other system header

namespace ipc_testing {

namespace {

// The quoting that CommandLineToArgvW and the C run-time undo.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there they are doubled and one more escapes the
    // quote, so one backslash and a quote become three backslashes and a quote.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Doubled so that a trailing backslash, as in a folder path, doesn't escape the closing quote.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Marking the handle with -1 makes a second close harmless.
void closeIfOpen(std::intptr_t& value) {
  if (value != -1) CloseHandle(handleOf(value));
  value = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // Both pipes start out inheritable at both ends. A child that inherited toChild would hold its
  // own input open and never see it end after closeInput.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE childIn = nullptr, toChild = nullptr, fromChild = nullptr, childOut = nullptr;
  if (!CreatePipe(&childIn, &toChild, &inherit, 0)) return;
  if (!CreatePipe(&fromChild, &childOut, &inherit, 0)) {
    CloseHandle(childIn);
    CloseHandle(toChild);
    return;
  }
  // Only the child's ends are inherited.
  SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);

  std::wstring commandLine = quoted(platform::win::widen(program));
  for (const auto& a : arguments) commandLine += L" " + quoted(platform::win::widen(a));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn;
  startup.hStdOutput = childOut;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command line, so it gets a mutable buffer. Handle
  // inheritance must be on for the pipe ends to reach the child.
  BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // While this process held childOut, readLine would not see the end of output when the child
  // exits.
  CloseHandle(childIn);
  CloseHandle(childOut);
  if (!ok) {
    CloseHandle(toChild);
    CloseHandle(fromChild);
    return;
  }
  CloseHandle(info.hThread);
  m_started = true;
  m_pid = info.dwProcessId;
  m_process = reinterpret_cast<std::intptr_t>(info.hProcess);
  m_input = reinterpret_cast<std::intptr_t>(toChild);
  m_output = reinterpret_cast<std::intptr_t>(fromChild);
}

ChildProcess::~ChildProcess() {
  // kill also waits, so the child has ended before its handles are closed.
  if (m_started && !m_ended) kill();
  closeInput();
  closeIfOpen(m_output);
  closeIfOpen(m_process);
}

// Reads a byte at a time so that nothing beyond the line is consumed. At the end of output it
// returns what it has, so an empty result means either an empty line or the end.
std::string ChildProcess::readLine() {
  std::string line;
  char c;
  DWORD got = 0;
  while (m_output != -1 && ReadFile(handleOf(m_output), &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void ChildProcess::writeLine(const std::string& line) {
  if (m_input == -1) return;
  std::string text = line + "\n";
  DWORD wrote = 0;
  WriteFile(handleOf(m_input), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

void ChildProcess::closeInput() { closeIfOpen(m_input); }

// Blocks without a limit: a child that reads until its input ends needs closeInput first.
int ChildProcess::wait() {
  if (!m_started) return -1;
  if (m_ended) return m_exitCode;
  WaitForSingleObject(handleOf(m_process), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(handleOf(m_process), &code);
  m_ended = true;
  m_exitCode = static_cast<int>(code);
  return m_exitCode;
}

void ChildProcess::kill() {
  if (!m_started || m_ended) return;
  TerminateProcess(handleOf(m_process), 137);
  wait();
}

}  // namespace ipc_testing
