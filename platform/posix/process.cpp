#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/fs.h"

extern char** environ;

namespace platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isRunnableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string currentDirectoryPath() {
  std::vector<char> buffer(256);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// The absolute path of the program `name` stands for, or empty. A name with a slash is taken
// relative to our current directory, as Windows does, never to the child's; a bare name is looked
// up along PATH.
std::string resolveProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) {
    std::string path = name[0] == '/' ? name : currentDirectoryPath() + "/" + name;
    return isRunnableFile(path) ? path : std::string();
  }
  const char* searchPath = std::getenv("PATH");
  std::string dirs = searchPath ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  size_t begin = 0;
  for (;;) {
    size_t end = dirs.find(':', begin);
    std::string dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string path = (dir.empty() ? currentDirectoryPath() : dir) + "/" + name;
    if (path[0] == '/' && isRunnableFile(path)) return path;
    if (end == std::string::npos) return {};
    begin = end + 1;
  }
}

struct ProgramAt {
  std::string written;   // as it stands in the line; becomes argv[0]
  std::string resolved;  // what is executed
  size_t argumentsBegin = 0;
};

// CreateProcess's reading of a line without an application name: a quoted program ends at the
// next quote; an unquoted one is the shortest run up to a blank that names a program, so
// "C:\Program Files\x.exe" works unquoted (and a file "C:\Program" would win, as on Windows).
bool findProgram(const std::string& line, ProgramAt& program) {
  size_t start = 0;
  while (start < line.size() && isBlank(line[start])) ++start;
  if (start == line.size()) return false;
  if (line[start] == '"') {
    size_t close = line.find('"', start + 1);
    program.written = line.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
    program.argumentsBegin = close == std::string::npos ? line.size() : close + 1;
    program.resolved = resolveProgram(program.written);
    return !program.resolved.empty();
  }
  size_t end = start;
  for (;;) {
    while (end < line.size() && !isBlank(line[end])) ++end;
    program.written = line.substr(start, end - start);
    program.resolved = resolveProgram(program.written);
    if (!program.resolved.empty()) {
      program.argumentsBegin = end;
      return true;
    }
    if (end == line.size()) return false;
    ++end;  // every blank is a candidate end, as each one is for CreateProcess
  }
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Owns the spawn attributes: the child starts with no blocked signals and every signal at its
// default action, whatever this process ignores or blocks (a Windows child inherits neither).
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::vector<std::string> splitCommandLine(const std::string& arguments) {
  std::vector<std::string> result;
  const size_t n = arguments.size();
  size_t i = 0;
  for (;;) {
    while (i < n && isBlank(arguments[i])) ++i;
    if (i == n) return result;
    std::string arg;
    // Quotes seen in the current run, the opening one included; 1 means inside a group. Three in
    // a row give a literal quote, which is how CommandLineToArgvW counts them.
    int quotes = 0;
    size_t backslashes = 0;
    for (; i < n; ++i) {
      char c = arguments[i];
      if (isBlank(c) && quotes == 0) break;
      if (c == '\\') {
        arg += c;
        ++backslashes;
        continue;
      }
      if (c != '"') {
        arg += c;
        backslashes = 0;
        continue;
      }
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg += '"';
      }
      backslashes = 0;
      while (i + 1 < n && arguments[i + 1] == '"') {
        ++i;
        if (++quotes == 3) {
          arg += '"';
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
    }
    result.push_back(std::move(arg));
  }
}

namespace {

// Starts `resolved` with `argv` in `currentDirectory` (ours when empty) and reaps it in the
// background.
bool spawnDetached(const std::string& resolved, std::vector<std::string>& argv, const std::string& currentDirectory) {
  std::vector<char*> args = pointersTo(argv);
  SpawnSetup setup;
  if (!currentDirectory.empty() &&
      posix_spawn_file_actions_addchdir_np(&setup.actions, currentDirectory.c_str()) != 0) {
    return false;
  }
  // Like a Windows start without handle inheritance: only the standard streams go along.
  if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0) return false;

  pid_t pid = 0;
  // glibc reports a failed chdir or exec of the child here, not as an exit status.
  if (posix_spawn(&pid, resolved.c_str(), &setup.actions, &setup.attributes, args.data(), environ) != 0) {
    return false;
  }
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child runs all the same; it stays a zombie until we end, which is soon after a hand-off.
  }
  return true;
}

}  // namespace

bool startProcess(const std::string& commandLine, const std::string& currentDirectory) {
  if (hasNul(commandLine) || hasNul(currentDirectory)) return false;
  ProgramAt program;
  if (!findProgram(commandLine, program)) return false;
  std::vector<std::string> argv{program.written};
  for (std::string& arg : splitCommandLine(commandLine.substr(program.argumentsBegin))) argv.push_back(std::move(arg));
  return spawnDetached(program.resolved, argv, currentDirectory);
}

bool startProgram(const std::string& program, const std::string& arguments, const std::string& currentDirectory) {
  if (program.empty() || program.find('"') != std::string::npos || hasNul(program) || hasNul(arguments) ||
      hasNul(currentDirectory)) {
    return false;
  }
  const std::string resolved = program[0] == '/' ? program : currentDirectoryPath() + "/" + program;
  if (!isRunnableFile(resolved)) return false;
  std::vector<std::string> argv{program};
  for (std::string& arg : splitCommandLine(arguments)) argv.push_back(std::move(arg));
  return spawnDetached(resolved, argv, currentDirectory);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outputFile, int timeoutMs) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty() || hasNul(outputFile)) return result;
  for (const std::string& arg : argv) {
    if (hasNul(arg)) return result;
  }
  std::vector<std::string> copy = argv;
  std::vector<char*> args = pointersTo(copy);

  const std::string target = outputFile.empty() ? "/dev/null" : outputFile;
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return result;
  SpawnSetup setup;
  bool ready = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&setup.actions, out, 1) == 0 &&
               posix_spawn_file_actions_adddup2(&setup.actions, out, 2) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) == 0;
  pid_t pid = 0;
  int rc = -1;
  if (ready) {
    rc = argv[0].find('/') == std::string::npos
             ? posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(), environ)
             : posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(), environ);
  }
  close(out);
  if (rc != 0) return result;
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  int status = 0;
  bool timedOut = false;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;  // someone else reaped it; the code is lost
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  if (timedOut) {
    result.exitCode = -1;
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = 128 + WTERMSIG(status);
  }

  if (!outputFile.empty()) {
    InputFile file(outputFile);
    char buffer[8192];
    for (std::ptrdiff_t n; (n = file.read(buffer, sizeof buffer)) > 0;)
      result.output.append(buffer, static_cast<size_t>(n));
  }
  return result;
}

bool markExecutableIfProgram(const std::string& path) {
  // The descriptor pins the file we looked at; a link is not followed, so a planted link can't
  // redirect the change to a file elsewhere.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char head[4] = {};
    size_t got = 0;
    while (got < sizeof head) {
      ssize_t n = read(fd, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bool elf = got >= 4 && std::memcmp(head,
                                       "\x7f"
                                       "ELF",
                                       4) == 0;
    bool script = got >= 2 && head[0] == '#' && head[1] == '!';
    if (elf || script) ok = fchmod(fd, 0755) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace platform
