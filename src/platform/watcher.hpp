// File-system watcher for one file and the direct entries of one directory.
// Names come in the form the event loop compares: the watched file's path
// exactly as given, and "./" + entry name for entries of the directory ".".
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace ostrivo {

struct WatchEvent {
  std::string name;
  bool create = false, write = false, remove = false, rename = false, chmod = false;
  // "CREATE|WRITE \"./name\"" style text for the log.
  std::string text() const;
};

class Watcher {
 public:
  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool ok() const { return static_cast<bool>(fd_); }
  // Empty on success, else the error text.
  std::string addFile(const std::string& path);
  std::string addDirectory(const std::string& path);
  // Takes what has arrived, without waiting; errors are reported in `error`.
  std::optional<WatchEvent> poll(std::string& error);
  int fd() const { return fd_.get(); }
  void close();

 private:
  UniqueFd fd_;
  std::vector<std::pair<int, std::string>> watches_;  // descriptor -> path; directories end in "/"
  std::vector<WatchEvent> pending_;
};

}  // namespace ostrivo
