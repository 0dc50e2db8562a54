// The program's entry point belongs to the system (WinMain for a windowed Windows program, main
// elsewhere); it hands over at once to the program's own body with the module's instance handle.
#pragma once

// Defined by the program. `instance`: the module's instance handle on Windows, null elsewhere.
// Its result is the process's exit code. The command line is not passed on: the program takes none.
int launcherMain(void* instance);
