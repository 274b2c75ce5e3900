/*
 * Reads a directory in one pass into a sorted set of entry names, without "." and "..", and closes
 * the handle before returning.
 */
#include "pages/dir_names.hpp"

#include <dirent.h>

namespace ostrivo {

bool listNames(const std::string& dir, std::set<std::string>& names) {
  names.clear();
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return false;
  while (dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(std::move(name));
  }
  ::closedir(handle);
  return true;
}

}  // namespace ostrivo
