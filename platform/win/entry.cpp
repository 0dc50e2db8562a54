// Compiled into the windowed program itself, not into the platform library: the entry point.
#include "platform/entry.h"
#include "platform/process_info.h"
#include "platform/program.h"
#include "platform/win/win32.h"

// The program's result ends the process at once: workers that are still busy must not see static
// objects destroyed under them while the run time shuts down.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  platform::prepareProcess();
  platform::exitProcess(launcherMain(instance));
}
