/*
 * Drops the program name and allows the progress bar only when standard error is a terminal.
 */
#include <cstdio>
#include <iostream>

#include "platform/console.h"
#include "tools/publish/publish.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return runPublish(args, PublishIo{std::cout, std::cerr, platform::isTerminal(stderr)});
}
