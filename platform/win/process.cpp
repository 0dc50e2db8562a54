#include "platform/process.h"

#include "platform/win/win32.h"  // before any other system header

#include <shellapi.h>

#include "platform/fs.h"

namespace platform {

namespace {

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The inverse of the argument rules, so the child's CommandLineToArgvW or C run-time gives back
// exactly `arg`: quotes are escaped, and backslashes are doubled only where a quote follows them.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    quoted += c;
    backslashes = 0;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (m_h) CloseHandle(m_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }
  void reset() {
    if (m_h) CloseHandle(m_h);
    m_h = nullptr;
  }

 private:
  HANDLE m_h;
};

// The child gets exactly these handles even though inheritance is on for the call; without the
// list it would also take every other inheritable handle this process happens to hold.
class HandleList {
 public:
  HandleList(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!m_list) return;
    if (!InitializeProcThreadAttributeList(m_list, 1, 0, &size)) {
      HeapFree(GetProcessHeap(), 0, m_list);
      m_list = nullptr;
      return;
    }
    m_ok = UpdateProcThreadAttribute(m_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr) != 0;
  }
  ~HandleList() {
    if (!m_list) return;
    DeleteProcThreadAttributeList(m_list);
    HeapFree(GetProcessHeap(), 0, m_list);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_ok ? m_list : nullptr; }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
  bool m_ok = false;
};

}  // namespace

std::vector<std::string> splitCommandLine(const std::string& arguments) {
  // The system's own splitter is the definition; it treats the first word as the program name by
  // other rules, so a stand-in program name goes first.
  int count = 0;
  LPWSTR* words = CommandLineToArgvW((L"x " + win::widen(arguments)).c_str(), &count);
  if (!words) return {};
  std::vector<std::string> result;
  for (int i = 1; i < count; ++i) result.push_back(win::narrow(words[i]));
  LocalFree(words);
  return result;
}

bool startProcess(const std::string& commandLine, const std::string& currentDirectory) {
  // A NUL would end the line early on its way to the system and run a shorter command.
  if (commandLine.empty() || hasNul(commandLine) || hasNul(currentDirectory)) return false;
  std::wstring line = win::widen(commandLine);  // CreateProcessW may write into the line
  std::wstring directory = win::widen(currentDirectory);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

bool startProgram(const std::string& program, const std::string& arguments, const std::string& currentDirectory) {
  // The path stands in quotes in the line, which holds no escapes there: it can't hold a quote.
  if (program.empty() || program.find('"') != std::string::npos || hasNul(program) || hasNul(arguments) ||
      hasNul(currentDirectory)) {
    return false;
  }
  const std::wstring application = win::widen(program);
  // The program is named apart from the line: the system starts that file and nothing it finds
  // by trying the line's blank-separated beginnings; the line only tells the child its arguments.
  std::wstring line = L"\"" + application + L"\"";
  if (!arguments.empty()) line += L" " + win::widen(arguments);
  std::wstring directory = win::widen(currentDirectory);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

namespace {

// The job's other members end a moment after the child: the caller may go on to replace their
// program files at once, which Windows refuses while they still run. Each is waited for by its
// handle (wine may go on counting a killed member whose socket was still busy).
void waitForJobMembers(HANDLE job) {
  constexpr DWORD kMost = 64;
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[kMost];
  } members = {};
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &members, sizeof members, nullptr)) return;
  const ULONGLONG deadline = GetTickCount64() + 10000;
  for (DWORD i = 0; i < members.list.NumberOfProcessIdsInList && i < kMost; ++i) {
    Handle member(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(members.list.ProcessIdList[i])));
    const ULONGLONG now = GetTickCount64();
    if (member && now < deadline) WaitForSingleObject(member.get(), static_cast<DWORD>(deadline - now));
  }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outputFile, int timeoutMs) {
  ProcessResult result;
  // The program name is read up to the next quote, without escapes, so it can't hold one.
  if (argv.empty() || argv[0].empty() || argv[0].find('"') != std::string::npos || hasNul(outputFile)) return result;
  for (const std::string& arg : argv) {
    if (hasNul(arg)) return result;
  }
  std::wstring line = L"\"" + win::widen(argv[0]) + L"\"";
  for (size_t i = 1; i < argv.size(); ++i) line += L" " + quoteArgument(win::widen(argv[i]));

  SECURITY_ATTRIBUTES inheritable = {};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle input(CreateFileW(L"NUL", GENERIC_READ, share, &inheritable, OPEN_EXISTING, 0, nullptr));
  Handle output(outputFile.empty() ? CreateFileW(L"NUL", GENERIC_WRITE, share, &inheritable, OPEN_EXISTING, 0, nullptr)
                                   : CreateFileW(win::widen(outputFile).c_str(), GENERIC_WRITE, share, &inheritable,
                                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input || !output) return result;

  HANDLE handles[] = {input.get(), output.get()};
  HandleList list(handles, 2);
  if (!list.get()) return result;
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = output.get();
  startup.lpAttributeList = list.get();
  // The child starts suspended, so that it is in its job before it can start anything.
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return result;
  }
  result.started = true;
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Without a job (we may sit in one that allows no other) only the child itself can be ended.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ResumeThread(thread.get());
  thread.reset();
  input.reset();
  output.reset();

  DWORD wait = WaitForSingleObject(process.get(), timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (wait == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code)) result.exitCode = static_cast<int>(code);
  } else {
    if (!job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    if (job) waitForJobMembers(job.get());
    result.exitCode = -1;
  }

  if (!outputFile.empty()) {
    InputFile file(outputFile);
    char buffer[8192];
    for (std::ptrdiff_t n; (n = file.read(buffer, sizeof buffer)) > 0;)
      result.output.append(buffer, static_cast<size_t>(n));
  }
  return result;
}

bool markExecutableIfProgram(const std::string&) { return true; }

}  // namespace platform
