// A temporary file for the targets whose code under test reads from a path;
// removed when the fuzzer exits.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string fuzzTempFile(const char* kind) {
  static std::string made;
  made = std::string("/tmp/ostrivo-fuzz-") + kind + "-XXXXXX";
  int fd = ::mkstemp(made.data());
  if (fd < 0) std::abort();
  ::close(fd);
  std::atexit([] { ::unlink(made.c_str()); });
  return made;
}
