#include "platform/program.h"

#include "platform/win/win32.h"  // before any other system header

#include <dbghelp.h>  // the types only: dbghelp.dll is loaded from the system folder at run time
#include <delayimp.h>
#include <objbase.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <exception>

namespace platform {

namespace {

// Delay-loaded imports (cmake/delay_load.cmake) come from the system folder by their full path,
// also on systems whose loader knows no safe search order.
FARPROC WINAPI loadDelayedFromSystemFolder(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
  return reinterpret_cast<FARPROC>(win::loadSystemLibrary(win::widen(info->szDll).c_str()));
}

}  // namespace

void prepareProcess() {
  __pfnDliNotifyHook2 = loadDelayedFromSystemFolder;
  // Every DLL the process loads by name from now on comes from the system folder: the
  // executable's directory (a download folder) and the current directory may hold planted ones.
  // Looked up by name: systems without the call (Windows 7 before its update) keep their default.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    if (set) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
}

bool initializeCom() { return SUCCEEDED(CoInitialize(nullptr)); }
void uninitializeCom() { CoUninitialize(); }

namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

CrashDumpNamer g_namer = nullptr;
MiniDumpWriteDumpFn g_writeDump = nullptr;
constexpr int kMaxCounter = 99;
// What the terminate handler passes as the exception: an uncaught C++ exception or a failed
// thread start has no system exception of its own.
constexpr DWORD kTerminateCode = 0xE0000001;

// Creates the dump file new (never over an existing file or through a link of that name): the
// usual name first, then the same with "-1" to "-99" before its extension.
HANDLE createDumpFile(const char* name) {
  std::wstring wide = win::widen(name);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  std::wstring stem = wide;
  std::wstring extension;
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, L".dmp") == 0) {
    extension = L".dmp";
    stem.resize(stem.size() - 4);
  }
  for (int counter = 1; counter <= kMaxCounter; ++counter) {
    const std::wstring numbered = stem + L"-" + std::to_wstring(counter) + extension;
    file = CreateFileW(numbered.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

struct DumpRequest {
  EXCEPTION_POINTERS* exception;
  DWORD threadId;
  bool written;
};

// Names, creates and writes the dump file; false when no file could be created.
bool writeDump(EXCEPTION_POINTERS* exception, DWORD threadId) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const LocalTime time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
  char name[128] = {};
  g_namer(time, GetCurrentProcessId(), name, sizeof name);
  name[sizeof name - 1] = '\0';
  HANDLE file = createDumpFile(name);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (g_writeDump) {
    MINIDUMP_EXCEPTION_INFORMATION information;
    information.ThreadId = threadId;
    information.ExceptionPointers = exception;
    information.ClientPointers = FALSE;
    g_writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, exception ? &information : nullptr,
                nullptr, nullptr);
  }
  CloseHandle(file);
  return true;
}

DWORD WINAPI dumpThread(void* parameter) {
  auto* request = static_cast<DumpRequest*>(parameter);
  request->written = writeDump(request->exception, request->threadId);
  return 0;
}

LONG WINAPI crashFilter(EXCEPTION_POINTERS* exception) {
  // The dump is written by a thread of its own: the faulting thread's stack may be exhausted (a
  // stack overflow leaves it a few pages), and a dump taken from outside shows that thread whole.
  DumpRequest request{exception, GetCurrentThreadId(), false};
  if (HANDLE writer = CreateThread(nullptr, 256 * 1024, dumpThread, &request, 0, nullptr)) {
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
  } else {
    request.written = writeDump(exception, request.threadId);
  }
  if (!request.written) return EXCEPTION_CONTINUE_SEARCH;
  // ExitProcess runs the DLLs' detach code on this thread, for which an overflowed stack has no
  // room left; ending the process outright is the same exit code without that.
  if (exception && exception->ExceptionRecord &&
      exception->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    TerminateProcess(GetCurrentProcess(), 0);
  }
  ExitProcess(0);
}

// std::terminate (an exception nobody caught, a std::thread that could not be started, a
// noexcept function that threw) ends in the same dump and the same quiet exit as a fault, with
// the calling thread's context standing for the exception's.
[[noreturn]] void terminateHandler() {
  CONTEXT context;
  std::memset(&context, 0, sizeof context);
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record;
  std::memset(&record, 0, sizeof record);
  record.ExceptionCode = kTerminateCode;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(&terminateHandler);
  EXCEPTION_POINTERS pointers{&record, &context};
  crashFilter(&pointers);
  // No dump file could be made: the run time's own end of the process.
  std::abort();
}

}  // namespace

void installCrashFilter(CrashDumpNamer namer) {
  g_namer = namer;
  // Only from the system folder, whatever the DLL search order: never a planted dbghelp.dll.
  if (HMODULE dbghelp = win::loadSystemLibrary(L"dbghelp.dll")) {
    g_writeDump =
        reinterpret_cast<MiniDumpWriteDumpFn>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  }
  SetUnhandledExceptionFilter(crashFilter);
  std::set_terminate(terminateHandler);
  // The process's first thread: room for the filter after a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
}

ThreadSignalStack::ThreadSignalStack() {
  // A thread whose stack overflowed has only its guard page left for the filter; this much more
  // lets the filter and MiniDumpWriteDump run there.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
}

ThreadSignalStack::~ThreadSignalStack() = default;

}  // namespace platform
