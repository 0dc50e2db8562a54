#include "platform/program.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

// The crash handler runs in a process whose heap, stdio locks or locale may be what broke, and on
// any thread: everything it needs is prepared when the filter is installed, and the handler itself
// uses only async-signal-safe calls (clock_gettime, getpid, open, write, close, _exit), its own
// number formatting and fixed buffers. backtrace() is the one exception, allowed because its
// unwinder library is loaded at install time (its first call would otherwise load it, with
// malloc, inside the handler).

namespace platform {

void prepareProcess() {
  // A write to a pipe nobody reads any more must come back as EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // A start reads a file list of tens of thousands of entries in steps that each free what the
  // step before made (the text, its parse, the comparison's work), and hashes file after file
  // through a buffer of its own. glibc hands large freed blocks back to the system and takes
  // fresh pages for the next, at a fault per page, which virtual machines make dear: kept in the
  // heap, the pages are taken again at no cost. The launcher's peak stays what it was; it is
  // only not given back before the process ends.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

bool initializeCom() { return true; }
void uninitializeCom() {}

namespace {

CrashDumpNamer g_namer = nullptr;
// The local time's distance from UTC, taken at install time: localtime_r is not safe inside a
// handler (it takes locks and may read the time zone files). A change of daylight saving time
// during the run makes a dump's name an hour off; its content is not affected.
long g_utcOffsetSeconds = 0;
bool g_backtraceReady = false;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kNameSize = 128;
constexpr int kMaxCounter = 99;
// A fault from running out of stack needs a stack of its own to be handled on; SIGSTKSZ may be a
// run-time value, so the size is a fixed generous one.
constexpr std::size_t kSignalStackSize = 64 * 1024;
alignas(16) char g_firstThreadStack[kSignalStackSize];

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Text built in a fixed buffer, cut at its end.
struct Text {
  char bytes[256];
  std::size_t length = 0;

  Text& add(const char* s) {
    while (*s && length + 1 < sizeof bytes) bytes[length++] = *s++;
    bytes[length] = '\0';
    return *this;
  }
  Text& add(unsigned long long value, unsigned base = 10) {
    char digits[24];
    int n = 0;
    do {
      const unsigned digit = static_cast<unsigned>(value % base);
      digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
      value /= base;
    } while (value != 0);
    while (n > 0 && length + 1 < sizeof bytes) bytes[length++] = digits[--n];
    bytes[length] = '\0';
    return *this;
  }
};

void writeAll(int fd, const char* text, std::size_t left) {
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian); plain arithmetic.
void civilFromDays(long long days, int& year, int& month, int& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

LocalTime localTimeNow() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + g_utcOffsetSeconds;
  long long days = local / 86400;
  long long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    days -= 1;
  }
  LocalTime time;
  civilFromDays(days, time.year, time.month, time.day);
  time.hour = static_cast<int>(seconds / 3600);
  time.minute = static_cast<int>(seconds / 60 % 60);
  time.second = static_cast<int>(seconds % 60);
  return time;
}

// Creates the dump file new: never through a file or link of that name. The usual name first,
// then the same with "-1" to "-99" before its extension.
int createDumpFile(const char* name) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(name, flags, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  std::size_t length = std::strlen(name);
  const char* extension = ".dmp";
  std::size_t stem = length;
  if (length >= 4 && std::strcmp(name + length - 4, extension) == 0) {
    stem = length - 4;
  } else {
    extension = "";
  }
  for (int counter = 1; counter <= kMaxCounter; ++counter) {
    char numbered[kNameSize + 8];
    if (stem + 8 >= sizeof numbered) return -1;
    std::memcpy(numbered, name, stem);
    std::size_t at = stem;
    numbered[at++] = '-';
    if (counter >= 10) numbered[at++] = static_cast<char>('0' + counter / 10);
    numbered[at++] = static_cast<char>('0' + counter % 10);
    for (const char* e = extension; *e; ++e) numbered[at++] = *e;
    numbered[at] = '\0';
    fd = open(numbered, flags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void crashFilter(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  char name[kNameSize] = {};
  g_namer(localTimeNow(), static_cast<std::uint32_t>(getpid()), name, sizeof name);
  name[sizeof name - 1] = '\0';
  const int fd = createDumpFile(name);
  if (fd < 0) {
    // The handler was reset: the fault happens again (abort raises again) and takes its normal
    // course.
    errno = savedErrno;
    return;
  }
  Text text;
  text.add("signal: ").add(static_cast<unsigned long long>(signal)).add(" (").add(signalName(signal)).add(")\n");
  text.add("address: 0x").add(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16).add("\n");
  text.add("pid: ").add(static_cast<unsigned long long>(getpid())).add("\n");
  text.add("backtrace:\n");
  writeAll(fd, text.bytes, text.length);
  if (g_backtraceReady) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
  }
  close(fd);
  _exit(0);
}

}  // namespace

void installCrashFilter(CrashDumpNamer namer) {
  g_namer = namer;
  const time_t now = time(nullptr);
  struct tm local = {};
  if (localtime_r(&now, &local)) g_utcOffsetSeconds = local.tm_gmtoff;
  // backtrace() loads its unwinder on first use; that must not happen inside the handler.
  void* warmUp[2];
  g_backtraceReady = backtrace(warmUp, 2) > 0;
  stack_t stack{};
  stack.ss_sp = g_firstThreadStack;
  stack.ss_size = sizeof g_firstThreadStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = crashFilter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

ThreadSignalStack::ThreadSignalStack() {
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  const std::size_t size =
      std::max<std::size_t>(kSignalStackSize, minimum > 0 ? static_cast<std::size_t>(minimum) * 4 : 0);
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size);
    return;
  }
  m_stack = memory;
  m_size = size;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!m_stack) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(m_stack, m_size);
}

}  // namespace platform
