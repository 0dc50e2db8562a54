/*
 * Hands the raw command line, not argv, to the installer and exits with its result.
 */
#include "platform/console.h"
#include "platform/fs.h"
#include "tools/installer/installer.h"

int main(int argc, char** argv) {
  return runInstaller(platform::rawCommandLine(argc, argv), platform::executablePath());
}
