// brannock-publish: the game operator's side of the file list. Builds a list for a release
// directory and shows what an installation would have to fetch.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct PublishIo {
  std::ostream& out;
  std::ostream& err;
  bool progress = false;  // draw a progress bar on `err` (a terminal)
};

// args excludes the program name. Returns the process exit code: 0 done, 1 the file list is not
// valid, 2 a usage error or a file or directory that can't be read or written.
int runPublish(const std::vector<std::string>& args, PublishIo io);
