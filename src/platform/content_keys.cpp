/*
 * Works on the text of paths alone, never the disk, so links are not followed.
 */
#include "platform/content_keys.hpp"

namespace ostrivo {

namespace {

// The slash test keeps "ab" from counting as below "a".
bool startsWithDir(const std::string& key, const std::string& dir) {
  return key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/';
}

}  // namespace

// For example "a//./b/" gives "a/b" and "./" gives ".". When ".." makes it fail, key may hold the
// components before it.
bool snapshotKey(const std::string& path, std::string& key) {
  if (path.empty()) return false;
  key.clear();
  if (path[0] == '/') key = "/";
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::size_t length = end - at;
    if (length == 2 && path[at] == '.' && path[at + 1] == '.') return false;
    if (length > 0 && !(length == 1 && path[at] == '.')) {
      if (!key.empty() && key != "/") key += '/';
      key.append(path, at, length);
    }
    at = end + 1;
  }
  if (key.empty()) key = ".";
  return true;
}

bool keyIsUnder(const std::string& key, const std::string& dir) {
  // Every relative key lies below the working directory.
  if (dir == ".") return key.empty() || key[0] != '/';
  if (dir == "/") return !key.empty() && key[0] == '/';
  return key == dir || startsWithDir(key, dir);
}

// "a/b" gives "a", "/a" gives "/" and "a" gives ".".
std::string parentKey(const std::string& key) {
  std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return key.substr(0, slash);
}

}  // namespace ostrivo
