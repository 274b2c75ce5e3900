#include "site/asset_relocation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/files.hpp"

namespace ostrivo {

namespace {

std::string errorText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Two listing requests may relocate the same tree at once; they take turns
// per destination tree, so no file is written by two of them together.
std::mutex& treeLock(const std::string& dst) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> hold(guard);
  auto& lock = locks[dst];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

struct Walk {
  const std::string& src;
  const std::string& dst;
  const std::string& rep;

  // Visits the entries below src/rel in lexical order; the first error
  // stops the whole walk and comes back as its text.
  bool directory(const std::string& rel, std::string& error) {
    std::string dirPath = rel.empty() ? src : src + "/" + rel;
    auto listed = listNames(dirPath);
    if (!listed) {
      error = errorText("open", dirPath, errno);
      return false;
    }
    std::vector<std::string> names = std::move(*listed);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      if (!entry(rel.empty() ? name : rel + "/" + name, error)) return false;
    return true;
  }

  bool entry(const std::string& rel, std::string& error) {
    std::string from = src + "/" + rel;
    auto own = linkInfo(from);
    if (!own) {
      error = errorText("lstat", from, errno);
      return false;
    }
    if (own->isDirectory) return directory(rel, error);
    if (!own->isRegular) return true;  // links are not followed
    std::string to = dst + "/" + rel;
    // A destination that exists has its directories: an unchanged tree costs
    // no directory creation, only the two time look-ups.
    std::int64_t target = 0;
    if (!modifiedMillis(to, target) && !makeDirectories(to.substr(0, to.rfind('/')), error)) return false;
    if (target >= own->modifiedMillis()) return true;
    if (isRewrittenAsset(rel)) copyReplacing(from, to, "/assets/", rep);
    else copyAsset(from, to);
    return true;
  }
};

}  // namespace

bool isRewrittenAsset(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  return ext == ".js" || ext == ".css";
}

bool modifiedMillis(const std::string& path, std::int64_t& millis) {
  auto info = fileInfo(path);
  if (!info) return false;
  millis = info->modifiedMillis();
  return true;
}

void relocateAssets(const std::string& src, const std::string& dst, const std::string& rep) {
  std::lock_guard<std::mutex> turn(treeLock(dst));
  if (!makeDirectory(dst) && errno != EEXIST) {
    logJoined("make dir error:", dst);
    return;
  }
  // The top of the tree is looked at like any entry: a missing tree is the
  // walk's error, a link in its place is passed over.
  std::string error;
  auto top = linkInfo(src);
  if (!top) {
    error = errorText("lstat", src, errno);
  } else if (top->isDirectory) {
    Walk{src, dst, rep}.directory("", error);
  }
  if (!error.empty()) logLine(error);
}

void copyAsset(const std::string& name1, const std::string& name2) {
  if (copyFileWhole(name1, name2, {.mode = 0666})) logJoined("copy...", name1);
}

void copyReplacing(const std::string& name1, const std::string& name2, const std::string& oldstr,
                   const std::string& newstr) {
  std::string text;
  if (!readFile(name1, text)) {
    logJoined("readfile error:", name1);
    return;
  }
  replaceAll(text, oldstr, newstr);
  if (!writeFileWhole(name2, text, {.mode = 0644})) logJoined("writefile error:", name2);
  logJoined("change...", name1);
}

}  // namespace ostrivo
