#include "platform/program.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {

bool initializeCom() { return true; }
void uninitializeCom() {}

namespace {

CrashDumpNamer g_namer = nullptr;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// A fault from running out of stack needs a stack of its own to be handled on.
alignas(16) char g_alternateStack[64 * 1024];

void writeText(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void crashFilter(int signal, siginfo_t* info, void*) {
  // Formatting the time is not strictly safe inside a signal handler; the process is lost
  // anyway, and a named dump is worth the small risk.
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  localtime_r(&seconds, &local);
  const LocalTime time{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
  char name[128] = {};
  g_namer(time, static_cast<std::uint32_t>(getpid()), name, sizeof name);
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the handler was reset: the fault happens again and takes its normal course
  char text[256];
  std::snprintf(text, sizeof text, "signal: %d (%s)\naddress: %p\npid: %d\nbacktrace:\n", signal, strsignal(signal),
                info ? info->si_addr : nullptr, static_cast<int>(getpid()));
  writeText(fd, text);
  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  close(fd);
  _exit(0);
}

}  // namespace

void installCrashFilter(CrashDumpNamer namer) {
  g_namer = namer;
  // backtrace() loads its unwinder on first use; that must not happen inside the handler.
  void* warmUp[1];
  backtrace(warmUp, 1);
  stack_t stack{};
  stack.ss_sp = g_alternateStack;
  stack.ss_size = sizeof g_alternateStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = crashFilter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

}  // namespace platform
