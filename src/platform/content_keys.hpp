// The keys of the content snapshot: the lexical form a path is held under,
// and how keys relate (one below another, a key's directory). Both halves of
// the snapshot speak in these keys: the store of entries (platform/
// content_snapshot.hpp) and the watches that tell it what changed (platform/
// content_notifications.hpp), so the form lives here, once.
#pragma once
#include <iterator>
#include <string>

namespace ostrivo {

// The lexical form used as a key: "." components and doubled slashes go, a
// trailing slash goes; "." for the working directory. False for a path with
// ".." (its meaning depends on links) or an empty one.
bool snapshotKey(const std::string& path, std::string& key);

// Whether key is dir or lies below it.
bool keyIsUnder(const std::string& key, const std::string& dir);

// The directory a key lies in: "." or "/" at the top.
std::string parentKey(const std::string& key);

// Calls onErase(it) for the entry of `path` and each entry below it in a map
// ordered by key (onErase erases it).
template <class Map, class OnErase>
void eraseKeysUnder(Map& map, const std::string& path, OnErase onErase) {
  if (path == "." || path == "/") {
    for (auto it = map.begin(); it != map.end();) {
      if (keyIsUnder(it->first, path)) {
        auto next = std::next(it);
        onErase(it);
        it = next;
      } else {
        ++it;
      }
    }
    return;
  }
  auto exact = map.find(path);
  if (exact != map.end()) onErase(exact);
  // Keys below "a" are "a/..."; keys such as "a-b" or "a.txt" sort between
  // "a" and "a/", so the range starts at "a/".
  std::string prefix = path + "/";
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    auto next = std::next(it);
    onErase(it);
    it = next;
  }
}

}  // namespace ostrivo
