// The process-wide settings made at start, as a Linux process sees them.
#include "platform/program.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// In a child, so that this process keeps its own signal settings: a write to a pipe whose
// reader has gone (a closed terminal, a log reader that ended) reports EPIPE instead of ending the
// process.
TEST(PrepareProcess, AWriteToAPipeWithoutReaderFailsInsteadOfEndingTheProcess) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    platform::prepareProcess();
    int ends[2];
    if (pipe(ends) != 0) _exit(2);
    close(ends[0]);
    const bool refused = write(ends[1], "x", 1) < 0 && errno == EPIPE;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
