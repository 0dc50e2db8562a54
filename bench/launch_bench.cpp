// Times one whole run of the launcher program from the moment it is started, by the moments its
// unattended lines, the file server's access log and the client's start record appear.
//
// usage: brannock-bench-launch <launcher> <installation-dir> [access-log]
//
// The launcher runs with our environment, its standard output and error read here line by line
// and stamped on arrival. Prints one line of milliseconds since the start:
//   <window> <list-fetched> <finishing> <client> <exit> <exit-code>
//   window        the first "label:" line: process, channels, start-up check, window, user data
//   list-fetched  the access log's second new line (version server's list, then the file list);
//                 -1 without an access log
//   finishing     the finishing display's first step ("（5%）"): version check and diff are done
//   client        client-started.txt appears in the installation: the client stand-in runs
//   exit          the launcher has ended
// Adopts the launcher's orphans (the client), and returns once every one of them has ended, so
// that the next run starts on quiet channels. Linux only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kRecordName[] = "client-started.txt";
constexpr int kGiveUpMs = 120000;

struct Timeline {
  double window = -1;
  double listFetched = -1;
  double finishing = -1;
  double client = -1;
  double exit = -1;
  int exitCode = -1;
  int logLines = 0;
};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Splits what arrived into whole lines; a partial line waits for its end.
template <typename OnLine>
void takeLines(std::string& pending, const char* data, size_t size, OnLine onLine) {
  pending.append(data, size);
  for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
    onLine(pending.substr(0, end));
    pending.erase(0, end + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <launcher> <installation-dir> [access-log]\n", argv[0]);
    return 2;
  }
  const std::string launcher = argv[1];
  const std::string install = argv[2];
  const std::string accessLog = argc > 3 ? argv[3] : "";
  unlink((install + "/" + kRecordName).c_str());

  // The launcher ends without waiting for the client; as the subreaper we still see it end.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childSignal, nullptr);
  const int children = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (children < 0 || watch < 0) return 2;
  if (inotify_add_watch(watch, install.c_str(), IN_CREATE) < 0) return 2;
  int logWatch = -1;
  int logFile = -1;
  if (!accessLog.empty()) {
    logFile = open(accessLog.c_str(), O_RDONLY | O_CLOEXEC);
    if (logFile < 0 || lseek(logFile, 0, SEEK_END) < 0) return 2;
    logWatch = inotify_add_watch(watch, accessLog.c_str(), IN_MODIFY);
    if (logWatch < 0) return 2;
  }

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args{const_cast<char*>(launcher.c_str()), nullptr};

  Timeline t;
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, launcher.c_str(), &actions, &attributes, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    return 2;
  }
  close(output[1]);

  std::string pendingOutput, pendingLog;
  bool outputOpen = true;
  bool anyChild = true;
  while (outputOpen || anyChild) {
    if (millisecondsSince(start) > kGiveUpMs) {
      kill(pid, SIGKILL);
      std::fprintf(stderr, "the launcher did not finish\n");
      return 1;
    }
    pollfd fds[3] = {{output[0], POLLIN, 0}, {children, POLLIN, 0}, {watch, POLLIN, 0}};
    if (poll(fds, 3, 1000) < 0) continue;
    const double now = millisecondsSince(start);
    char buffer[65536];
    if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = read(output[0], buffer, sizeof buffer);
      if (n <= 0) {
        outputOpen = false;
      } else {
        takeLines(pendingOutput, buffer, static_cast<size_t>(n), [&](const std::string& line) {
          if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "%9.3f %s\n", now, line.c_str());
          if (t.window < 0 && line.rfind("label: ", 0) == 0) t.window = now;
          if (t.finishing < 0 && line.find("（5%）") != std::string::npos) t.finishing = now;
        });
      }
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(children, &info, sizeof info) > 0) {
      }
      for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended < 0) {
          anyChild = false;  // no child left at all
          break;
        }
        if (ended == 0) break;
        if (ended == pid) {
          t.exit = now;
          t.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
      }
    }
    if (fds[2].revents & POLLIN) {
      alignas(inotify_event) char events[4096];
      for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(p);
          if (event->wd != logWatch && event->len > 0 && std::strcmp(event->name, kRecordName) == 0 && t.client < 0) {
            t.client = now;
          }
          p += sizeof(inotify_event) + event->len;
        }
      }
      for (ssize_t n; logFile >= 0 && (n = read(logFile, buffer, sizeof buffer)) > 0;) {
        takeLines(pendingLog, buffer, static_cast<size_t>(n), [&](const std::string&) {
          if (++t.logLines == 2) t.listFetched = now;
        });
      }
    }
  }
  std::printf("%.1f %.1f %.1f %.1f %.1f %d\n", t.window, t.listFetched, t.finishing, t.client, t.exit, t.exitCode);
  return t.exitCode == 0 && t.client >= 0 ? 0 : 1;
}
