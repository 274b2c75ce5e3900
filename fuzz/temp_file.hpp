// A temporary file for the targets whose code under test reads from a path;
// removed when the fuzzer exits. It lives in memory (/dev/shm) where there is
// one: ext4 flushes a file that is truncated and written again at its close,
// which made such a target a hundred times slower than its parser.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string fuzzTempFile(const char* kind) {
  static std::string made;
  const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  made = std::string(dir) + "/ostrivo-fuzz-" + kind + "-XXXXXX";
  int fd = ::mkstemp(made.data());
  if (fd < 0) std::abort();
  ::close(fd);
  std::atexit([] { ::unlink(made.c_str()); });
  return made;
}
