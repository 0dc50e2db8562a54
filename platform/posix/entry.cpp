// Compiled into the windowed program itself, not into the platform library: the entry point.
#include "platform/entry.h"
#include "platform/process_info.h"
#include "platform/program.h"

// The program's result ends the process at once, as the end of a Windows program ends all its
// threads: workers that are still busy must not see static objects destroyed under them.
int main() {
  platform::prepareProcess();
  platform::exitProcess(launcherMain(nullptr));
}
