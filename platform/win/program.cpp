#include "platform/program.h"

#include "platform/win/win32.h"  // before any other system header

#include <dbghelp.h>
#include <objbase.h>

namespace platform {

bool initializeCom() { return SUCCEEDED(CoInitialize(nullptr)); }
void uninitializeCom() { CoUninitialize(); }

namespace {

CrashDumpNamer g_namer = nullptr;

LONG WINAPI crashFilter(EXCEPTION_POINTERS* exception) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const LocalTime time{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
  char name[128] = {};
  g_namer(time, GetCurrentProcessId(), name, sizeof name);
  HANDLE file = CreateFileW(win::widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return EXCEPTION_CONTINUE_SEARCH;
  MINIDUMP_EXCEPTION_INFORMATION information;
  information.ThreadId = GetCurrentThreadId();
  information.ExceptionPointers = exception;
  information.ClientPointers = FALSE;
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                    exception ? &information : nullptr, nullptr, nullptr);
  CloseHandle(file);
  ExitProcess(0);
}

}  // namespace

void installCrashFilter(CrashDumpNamer namer) {
  g_namer = namer;
  SetUnhandledExceptionFilter(crashFilter);
}

}  // namespace platform
