#include "tests/reliability/scratch_mount.h"

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tests/support/temp_dir.h"

namespace reliability {

namespace {

platform::ProcessResult run(const std::vector<std::string>& argv) {
  testing_support::TempDir scratch;
  return platform::runProcess(argv, scratch / "output.txt", 60000);
}

bool succeeded(const platform::ProcessResult& result) { return result.started && result.exitCode == 0; }

}  // namespace

bool runsAsRoot() {
  if (std::string(platform::kExecutableSuffix) == ".exe") return false;
  const auto id = run({"id", "-u"});
  return succeeded(id) && id.output.substr(0, id.output.find_last_not_of("\r\n") + 1) == "0";
}

ScratchMount::ScratchMount(const std::string& directory, const std::string& size) : m_directory(directory) {
  if (std::string(platform::kExecutableSuffix) == ".exe") {
    m_unavailable = "a scratch file system needs Linux";
  } else if (!runsAsRoot()) {
    m_unavailable = "mounting a scratch file system needs root";
  } else {
    const auto mounted = run({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0755", "tmpfs", directory});
    if (!succeeded(mounted)) m_unavailable = "this machine refused a tmpfs: " + mounted.output;
  }
}

ScratchMount::~ScratchMount() {
  if (!m_unavailable.empty()) return;
  // A program of the test that still holds a file there must not keep the mount: detach it.
  if (!succeeded(run({"umount", m_directory}))) run({"umount", "-l", m_directory});
}

bool ScratchMount::makeReadOnly() {
  return m_unavailable.empty() && succeeded(run({"mount", "-o", "remount,ro", m_directory}));
}

bool fillUp(const std::string& directory) {
  platform::OutputFile filler(directory + platform::kPathSeparator + "filler.bin");
  if (!filler.isOpen()) return false;
  // The write that meets the end of the space puts in what fits and fails on the rest.
  const std::string block(1 << 16, 'f');
  while (filler.write(block.data(), block.size())) {
  }
  filler.close();
  return true;
}

}  // namespace reliability
