#include "site/asset_relocation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "server/log.hpp"
#include "site/site.hpp"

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

// A name beside `target` that no other writer uses: written first, then
// renamed over the target, so a reader sees the old file or the whole new one.
std::string tempNameFor(const std::string& target) {
  static std::atomic<unsigned long> counter{0};
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the bytes that `fill` produces to a temporary file and renames it to
// target; errno tells why when it returns false. Nothing is left behind.
template <class Fill>
bool replaceFile(const std::string& target, mode_t mode, Fill fill) {
  std::string temp = tempNameFor(target);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = fill(fd);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = err;
  }
  return ok;
}

bool makeDirectories(const std::string& path, std::string& error) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      error = errorText("mkdir", part, errno);
      return false;
    }
    if (at == std::string::npos) return true;
  }
}

std::int64_t millisOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

struct Walk {
  const std::string& src;
  const std::string& dst;
  const std::string& rep;

  // Visits the entries below src/rel in lexical order; the first error
  // stops the whole walk and comes back as its text.
  bool directory(const std::string& rel, std::string& error) {
    std::string dirPath = rel.empty() ? src : src + "/" + rel;
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) {
      error = errorText("open", dirPath, errno);
      return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      if (!entry(rel.empty() ? name : rel + "/" + name, error)) return false;
    return true;
  }

  bool entry(const std::string& rel, std::string& error) {
    std::string from = src + "/" + rel;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      error = errorText("lstat", from, errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) return directory(rel, error);
    if (!S_ISREG(st.st_mode)) return true;  // links are not followed
    std::string to = dst + "/" + rel;
    // A destination that exists has its directories: an unchanged tree costs
    // no directory creation, only the two time look-ups.
    std::int64_t target = 0;
    if (!modifiedMillis(to, target) && !makeDirectories(to.substr(0, to.rfind('/')), error)) return false;
    if (target >= millisOf(st)) return true;
    if (isRewrittenAsset(rel))
      ChangeFileString(from, to, "/assets/", rep);
    else
      CopyFile(from, to);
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  millis = millisOf(st);
  return true;
}

void ChangeAssets(const std::string& src, const std::string& dst, const std::string& rep) {
  std::lock_guard<std::mutex> turn(treeLock(dst));
  if (::mkdir(dst.c_str(), 0777) != 0 && errno != EEXIST) {
    logJoined("make dir error:", dst);
    return;
  }
  // The top of the tree is looked at like any entry: a missing tree is the
  // walk's error, a link in its place is passed over.
  struct stat st {};
  std::string error;
  if (::lstat(src.c_str(), &st) != 0) {
    error = errorText("lstat", src, errno);
  } else if (S_ISDIR(st.st_mode)) {
    Walk{src, dst, rep}.directory("", error);
  }
  if (!error.empty()) logLine(error);
}

void CopyFile(const std::string& name1, const std::string& name2) {
  int in = ::open(name1.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  bool ok = replaceFile(name2, 0666, [in](int out) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (!writeAll(out, buffer, static_cast<std::size_t>(n))) return false;
    }
  });
  ::close(in);
  if (ok) logJoined("copy...", name1);
}

void ChangeFileString(const std::string& name1, const std::string& name2, const std::string& oldstr,
                      const std::string& newstr) {
  std::string text;
  if (!readFile(name1, text)) {
    logJoined("readfile error:", name1);
    return;
  }
  if (!oldstr.empty()) {
    for (std::size_t at = text.find(oldstr); at != std::string::npos; at = text.find(oldstr, at + newstr.size()))
      text.replace(at, oldstr.size(), newstr);
  }
  if (!replaceFile(name2, 0644, [&](int out) { return writeAll(out, text.data(), text.size()); }))
    logJoined("writefile error:", name2);
  logJoined("change...", name1);
}

}  // namespace ostrivo
