// Hashes one file, for measuring peak memory beside md5sum.
// usage: brannock-bench-md5 <file>
#include <cstdio>

#include "files/md5.h"

int main(int argc, char** argv) {
  if (argc != 2 || !files::Md5Hasher::instance().load()) return 2;
  std::string md5 = files::getFileMd5(argv[1]);
  std::printf("%s\n", md5.c_str());
  return md5.empty() ? 1 : 0;
}
