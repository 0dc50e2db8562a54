// The publisher's command line run in-process, with what it printed and its exit code.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/publish/publish.h"

namespace publish_testing {

struct Result {
  int code;
  std::string out, err;
};

inline Result publish(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = runPublish(args, PublishIo{out, err, false});
  return {code, out.str(), err.str()};
}

}  // namespace publish_testing
