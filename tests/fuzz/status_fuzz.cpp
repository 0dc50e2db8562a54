// Feeds arbitrary bytes to what the family reads from other processes: a channel text taken as a
// status message, and a command line checked for the launcher's stamp. Whatever numbers a text
// yields, the status and the stamp built from them read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/handoff.h"
#include "ipc/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ipc::StatusFields fields = ipc::parseStatusMessage(text);
  (void)ipc::clientAcceptsCommandLine(text);
  if (!fields.isObject && (fields.pid != 0 || fields.time != 0)) __builtin_trap();

  const ipc::ProcessStamp stamp{fields.pid, static_cast<std::int32_t>(fields.time)};
  const ipc::StatusFields again = ipc::parseStatusMessage(ipc::statusMessage(stamp));
  if (!again.isObject || again.pid != fields.pid || again.time != fields.time) __builtin_trap();
  const bool accepted = ipc::clientAcceptsCommandLine("C:\\QEVDON\\Tessel.exe " + ipc::stampArgument(stamp));
  if (accepted != (fields.pid != 0 && fields.time != 0)) __builtin_trap();
  return 0;
}
