// brannock-publish: the game operator's side of the file list. Builds a list for a release
// directory and shows what an installation would have to fetch.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct PublishIo {
  std::ostream& out;
  std::ostream& err;
  bool progress = false;  // draw a progress bar on `err` (a terminal)
};

// The commands' two ways to stop: a usage error (the message, then the command's usage) and a
// failure (the message alone). Both print one "brannock-publish: " line and return exit code 2.
int usageError(PublishIo& io, const std::string& what, std::string_view usage);
int failure(PublishIo& io, const std::string& what);

// args excludes the program name. Returns the process exit code: 0 done, 1 the file list is not
// valid, 2 a usage error or a file or directory that can't be read or written.
int runPublish(const std::vector<std::string>& args, PublishIo io);
