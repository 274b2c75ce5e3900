#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "platform/content_snapshot.hpp"
#include "platform/unique_fd.hpp"

namespace ostrivo {

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.isLink = S_ISLNK(st.st_mode);
  info.size = st.st_size;
  // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
  // width of time_t: 2 s and 5 ns give 2000000005.
  info.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

// Calls visit(dir handle, entry) for every entry but "." and "..".
template <class Visit>
bool forEachEntry(const std::string& dir, Visit visit) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return false;
  while (dirent* entry = ::readdir(handle)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    visit(handle, entry);
  }
  ::closedir(handle);
  return true;
}

// A name for a temporary file beside the entry `name` that no other writer uses.
std::string tempNameFor(const std::string& name) {
  static std::atomic<unsigned long> counter{0};
  return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
}

// Set once at start, before the first request; read without a lock after.
std::unique_ptr<ContentSnapshot> snapshot;

// The snapshot when it may answer for reads.
ContentSnapshot* snapshotFor(ContentAccess access) {
  return access == ContentAccess::Snapshot ? snapshot.get() : nullptr;
}

// A read of the content that the snapshot did not answer: nothing tells
// when what it read changes.
void readFromDisk(ContentAccess access) {
  // Only a caller that wanted the snapshot's answer counts: a read that asked for the disk
  // outright leaves the scope's mark alone.
  if (access == ContentAccess::Snapshot) threadReadScope().unheld = true;
}

// After every change the server makes to the tree.
void noteChange(const std::string& path) {
  if (snapshot) snapshot->changedByUs(path);
}

}  // namespace

// Returns an empty string both on success and when disabled, else the reason. The old snapshot
// goes first, so after a failure there is none and every read takes the disk path.
std::string configureContentSnapshot(bool enabled, std::size_t capacityBytes) {
  snapshot.reset();
  if (!enabled) return {};
  // For tests: how many watches may be placed, as if the kernel's limit
  // were that low.
  std::size_t watchLimit = SIZE_MAX;
  if (const char* limit = std::getenv("OSTRIVO_CONTENT_WATCH_LIMIT")) watchLimit = std::strtoull(limit, nullptr, 10);
  auto made = std::make_unique<ContentSnapshot>(capacityBytes, watchLimit);
  if (!made->ok()) return std::string("inotify: ") + std::strerror(errno);
  snapshot = std::move(made);
  return {};
}

std::string contentSnapshotWhyNot(const std::string& dir) {
  if (!snapshot) return "content_cache is off";
  return snapshot->whyNotServed(dir);
}

std::size_t contentSnapshotMemory() { return snapshot ? snapshot->memoryUsed() : 0; }

std::optional<ContentStamp> contentReadStamp() {
  if (!snapshot) return std::nullopt;
  const ReadScopeState& scope = threadReadScope();
  return ContentStamp{scope.all, scope.trees};
}

bool contentStampCurrent(const ContentStamp& stamp) { return snapshot && snapshot->stampCurrent(stamp); }

// A request that wrote has itself raised generations since its first read, so its stamp takes the
// present ones from stampNow; otherwise the generations recorded at the first read stand.
std::optional<ContentStamp> contentStampAfterRequest() {
  if (!snapshot) return std::nullopt;
  const ReadScopeState& scope = threadReadScope();
  ContentStamp read{scope.all, scope.trees};
  if (!scope.wrote) return read;
  return snapshot->stampNow(read);
}

std::optional<std::chrono::steady_clock::time_point> contentLastChange(const ContentStamp& stamp) {
  if (!snapshot) return std::nullopt;
  return snapshot->lastChange(stamp);
}

bool contentReadsHeld() { return !threadReadScope().unheld; }

ContentReadScope::ContentReadScope() { ++threadReadScope().depth; }

// Scopes nest on a thread: an inner one ending changes nothing but the depth. The outermost clears
// the flags and the trees, so that the next request on this thread drains again and collects its
// own stamp.
ContentReadScope::~ContentReadScope() {
  ReadScopeState& scope = threadReadScope();
  if (--scope.depth == 0) {
    scope.drained = scope.wrote = scope.unheld = false;
    scope.trees.clear();
  }
}

std::uint64_t contentArrivalStamp() { return drainClockNow(); }

ContentArrivalScope::ContentArrivalScope() { ++threadReadScope().arrivalDepth; }

ContentArrivalScope::ContentArrivalScope(std::uint64_t arrival) {
  ReadScopeState& scope = threadReadScope();
  ++scope.arrivalDepth;
  // A drain that began after the requests arrived already covers every change finished before
  // them, so it is shared. With the last drain begun at 120, an arrival of 100 needs no new one,
  // while 120 or 130 does. Zero means no arrival reading, which the clock never returns.
  if (arrival != 0 && arrival < scope.lastDrainBegan) scope.arrivalDrained = true;
}

ContentArrivalScope::~ContentArrivalScope() {
  ReadScopeState& scope = threadReadScope();
  if (--scope.arrivalDepth == 0) scope.arrivalDrained = false;
}

std::optional<HeldFile> heldSmallFile(const std::string& path, std::size_t maxSize) {
  return snapshot ? snapshot->smallFile(path, maxSize) : std::nullopt;
}

// On failure `out` keeps its former value: the text is gathered in a local string and moved over
// only once the whole file was read.
bool readFile(const std::string& path, std::string& out, ContentAccess access) {
  if (ContentSnapshot* held = snapshotFor(access)) {
    if (auto answer = held->content(path)) {
      // The snapshot knows that the file cannot be read, so this is a final answer with the reason
      // in errno, not a cause to try the disk.
      if (!*answer) return false;
      out = std::move(**answer);
      return true;
    }
  }
  readFromDisk(access);
  // Pages read dozens of small files per request: open, read, close and no
  // more, since a short read of a regular file means its end.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;  // a directory, or an I/O error
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // A file of 70000 bytes ends at the second read, which gives 4464. One of exactly 65536 needs
    // a second read that gives 0, which also ends here.
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  if (ok) out = std::move(text);
  return ok;
}

bool pathExists(const std::string& path, ContentAccess access) {
  if (ContentSnapshot* held = snapshotFor(access))
    if (auto answer = held->lookup(path)) {
      // A link whose target is missing has no followed information and so counts as absent, just
      // as access() reports it.
      if (!answer->followed) errno = answer->followedError;
      return answer->followed.has_value();
    }
  readFromDisk(access);
  return ::access(path.c_str(), F_OK) == 0;
}

std::optional<FileInfo> fileInfo(const std::string& path, ContentAccess access) {
  if (ContentSnapshot* held = snapshotFor(access))
    if (auto answer = held->lookup(path)) {
      if (!answer->followed) errno = answer->followedError;
      return answer->followed;
    }
  readFromDisk(access);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return infoOf(st);
}

std::optional<FileInfo> linkInfo(const std::string& path, ContentAccess access) {
  if (ContentSnapshot* held = snapshotFor(access))
    if (auto answer = held->lookup(path)) {
      if (!answer->own) errno = answer->ownError;
      return answer->own;
    }
  readFromDisk(access);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return infoOf(st);
}

std::optional<std::vector<std::string>> listNames(const std::string& dir, ContentAccess access) {
  if (ContentSnapshot* held = snapshotFor(access))
    if (auto answer = held->names(dir)) return std::move(*answer);
  readFromDisk(access);
  std::vector<std::string> names;
  if (!forEachEntry(dir, [&](DIR*, dirent* entry) { names.emplace_back(entry->d_name); })) return std::nullopt;
  return names;
}

std::optional<std::vector<DirEntry>> listEntries(const std::string& dir, ContentAccess access) {
  if (ContentSnapshot* held = snapshotFor(access)) {
    // From the held listing and what each entry names, when the snapshot
    // can answer for the directory.
    if (auto names = held->names(dir)) {
      if (!*names) return std::nullopt;
      std::vector<DirEntry> entries;
      entries.reserve((*names)->size());
      // The separator is added only where needed: "a" becomes "a/", while "a/" and an empty name
      // stay as they are.
      std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
      for (std::string& name : **names) {
        DirEntry entry;
        std::string path = prefix + name;
        entry.name = std::move(name);
        // Either call may still fall back to the disk for this one entry, and an entry may vanish
        // after the listing was held; then both are empty and only its name is returned.
        auto own = linkInfo(path, access);
        auto followed = fileInfo(path, access);
        if (followed) {
          entry.hasInfo = true;
          entry.info = *followed;
        } else if (own) {
          entry.info.isDirectory = own->isDirectory;
        }
        // Set after the followed information is copied, since that describes the link's target and
        // never says link. A dangling link thus ends with hasInfo false and isLink true.
        entry.info.isLink = own && own->isLink;
        entries.push_back(std::move(entry));
      }
      return entries;
    }
  }
  readFromDisk(access);
  std::vector<DirEntry> entries;
  bool listed = forEachEntry(dir, [&](DIR* handle, dirent* raw) {
    DirEntry entry;
    entry.name = raw->d_name;
    int fd = ::dirfd(handle);
    bool isLink = raw->d_type == DT_LNK;
    struct stat st {};
    // Some file systems leave d_type unknown; only then is the extra look at the entry itself paid
    // for.
    if (raw->d_type == DT_UNKNOWN && ::fstatat(fd, raw->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      isLink = S_ISLNK(st.st_mode);
    // This stands only if the fstatat below fails, since infoOf overwrites it with what the entry
    // leads to.
    entry.info.isDirectory = raw->d_type == DT_DIR;
    if (::fstatat(fd, raw->d_name, &st, 0) == 0) {
      entry.hasInfo = true;
      entry.info = infoOf(st);
    }
    entry.info.isLink = isLink;
    entries.push_back(std::move(entry));
  });
  if (!listed) return std::nullopt;
  return entries;
}

// The caller owns the returned descriptor and must close it. What it reads through it bypasses the
// snapshot, hence the unheld mark.
int openRegularFile(const std::string& path, FileInfo& info) {
  readFromDisk(ContentAccess::Snapshot);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the fstat below could reject
  // it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  info = infoOf(st);
  return fd.release();
}

// A write may take only part of the data, so the loop moves on by what was taken. A write of 0
// bytes becomes EIO, as retrying it could loop forever.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// --- Writes stay beneath the working directory ---

std::atomic<bool> walkOnly{false};        // tests: the walk, as without openat2
std::atomic<bool> kernelHasOpenat2{true};  // until it says ENOSYS
std::mutex refusedLock;
std::function<void(const std::string&)> refusedReporter;
std::set<std::string> refusedPaths;  // each said once
constexpr std::size_t kRefusedPathsKept = 4096;

// A write refused because its path leaves the working directory through a
// link: told once per path. errno stays EXDEV.
void refuse(const std::string& path) {
  std::function<void(const std::string&)> report;
  {
    std::lock_guard lock(refusedLock);
    if (refusedPaths.size() >= kRefusedPathsKept || !refusedPaths.insert(path).second) return;
    report = refusedReporter;
  }
  if (report) report(path);
  errno = EXDEV;
}

// Without openat2: one component at a time from `base`, each a directory
// opened with O_NOFOLLOW, so that no link at all is followed and ".." is
// refused.
int walkBeneath(int base, const std::string& dir) {
  UniqueFd at(::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return -1;
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    int next = ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = EXDEV;
      errno = err;
      return -1;
    }
    at.reset(next);
  }
  return at.release();
}

// `dir` opened beneath the directory `base`: a link that stays beneath it
// is followed, one that leaves it (absolute, or through "..") fails with
// EXDEV.
int resolveBeneath(int base, const std::string& dir) {
  if (!walkOnly.load(std::memory_order_relaxed) && kernelHasOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, base, dir.empty() ? "." : dir.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // A kernel before 5.6, or a sandbox that filters the call.
    if (errno != ENOSYS && errno != EPERM) return -1;
    kernelHasOpenat2.store(false, std::memory_order_relaxed);
  }
  return walkBeneath(base, dir);
}

// The directory `dir` (relative to the working directory) opened as a
// handle for the *at calls, resolved beneath the working directory. The
// working directory's own entries are the operator's: one that is a link
// (a shared upload/ or cert/, a site directory kept elsewhere) is
// followed, and the rest of the path is resolved beneath where it leads.
// An absolute path is opened as it is: the server's writers name their
// files relative to the working directory.
int openDirectoryBeneath(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int fd = resolveBeneath(AT_FDCWD, dir);
  if (fd >= 0 || errno != EXDEV) return fd;
  std::size_t start = 0;
  while (dir.compare(start, 2, "./") == 0) start += 2;
  std::size_t slash = dir.find('/', start);
  std::string top = dir.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  std::string rest = slash == std::string::npos ? "." : dir.substr(slash + 1);
  struct stat st {};
  if (top.empty() || top == "." || top == ".." || ::fstatat(AT_FDCWD, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode)) {
    errno = EXDEV;
    return -1;
  }
  UniqueFd linked(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!linked) return -1;
  return resolveBeneath(linked.get(), rest);
}

// The directory that holds the last element of `path`, opened beneath the
// working directory; that element in `name`. -1 with errno on failure.
struct Place {
  UniqueFd dir;
  std::string name;
};
std::optional<Place> placeOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.rfind('/');
  Place place;
  place.name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (place.name.empty() || place.name == "." || place.name == "..") {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string dir = slash == std::string::npos ? "." : trimmed.substr(0, slash == 0 ? 1 : slash);
  place.dir.reset(openDirectoryBeneath(dir));
  if (!place.dir) {
    if (errno == EXDEV) refuse(path);
    return std::nullopt;
  }
  return place;
}

// Removes the entry `name` of `dir`; a directory with everything below it,
// each level opened without following a link.
bool removeEntry(int dir, const std::string& name, std::string& error) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = std::strerror(errno);
      return false;
    }
    DIR* handle = ::fdopendir(fd);
    if (!handle) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    bool ok = true;
    for (const std::string& inner : names) ok = removeEntry(::dirfd(handle), inner, error) && ok;
    ::closedir(handle);
    if (!ok) return false;
  }
  if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

void reportRefusedWrites(std::function<void(const std::string& path)> report) {
  std::lock_guard lock(refusedLock);
  refusedReporter = std::move(report);
  refusedPaths.clear();
}

void resolveWritesByWalkOnly(bool on) { walkOnly.store(on, std::memory_order_relaxed); }

bool writeFileWhole(const std::string& target, const WriteOptions& options, const std::function<bool(int fd)>& fill) {
  auto place = placeOf(target);
  if (!place) return false;
  int dir = place->dir.get();
  std::string temp = tempNameFor(place->name);
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!fd) return false;
  bool ok = (!options.exactMode || ::fchmod(fd.get(), options.mode) == 0) && fill(fd.get());
  ok = ok && (!options.sync || ::fsync(fd.get()) == 0);
  int err = errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The rename replaces the entry itself: a link at the target is replaced,
  // never written through.
  if (ok && ::renameat(dir, temp.c_str(), dir, place->name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  noteChange(target);
  errno = err;
  return ok;
}

bool writeFileWhole(const std::string& target, const std::string& content, const WriteOptions& options) {
  return writeFileWhole(target, options, [&](int fd) { return writeAll(fd, content.data(), content.size()); });
}

bool copyFileWhole(const std::string& from, const std::string& to, const WriteOptions& options) {
  // Reading follows links, as every read of the tree does.
  UniqueFd file(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  bool ok = writeFileWhole(to, options, [in = file.get()](int out) {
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
  return ok;
}

namespace {
int renameNoReplaceOnDisk(const Place& from, const Place& to) {
  if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system without the exclusive rename: a hard link is exclusive too.
  if (::linkat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), 0) != 0) return errno;
  ::unlinkat(from.dir.get(), from.name.c_str(), 0);
  return 0;
}
}  // namespace

int renameNoReplace(const std::string& from, const std::string& to) {
  auto source = placeOf(from);
  if (!source) return errno;
  auto target = placeOf(to);
  if (!target) return errno;
  int error = renameNoReplaceOnDisk(*source, *target);
  if (error == 0) {
    noteChange(from);
    noteChange(to);
  }
  return error;
}

bool makeDirectory(const std::string& path) {
  auto place = placeOf(path);
  if (!place) return false;
  // Asked for on every request that may need the directory: only a
  // directory made now is a change.
  if (::mkdirat(place->dir.get(), place->name.c_str(), 0777) != 0) return false;
  noteChange(path);
  return true;
}

bool makeDirectories(const std::string& path, std::string& error) {
  // Searching from index 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" when no further
  // slash is found and substr takes the whole path.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty() && !makeDirectory(part) && errno != EEXIST) {
      error = "mkdir " + part + ": " + std::strerror(errno);
      return false;
    }
    if (at == std::string::npos) return true;
  }
}

int createNewFile(const std::string& path, mode_t mode) {
  auto place = placeOf(path);
  if (!place) return -1;
  int fd = ::openat(place->dir.get(), place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) noteChange(path);
  return fd;
}

bool removeFile(const std::string& path) {
  auto place = placeOf(path);
  if (!place) return false;
  if (::unlinkat(place->dir.get(), place->name.c_str(), 0) != 0) return false;
  noteChange(path);
  return true;
}

void removeDirectory(const std::string& path) {
  auto place = placeOf(path);
  if (!place) return;
  if (::unlinkat(place->dir.get(), place->name.c_str(), AT_REMOVEDIR) == 0) noteChange(path);
}

bool removeTree(const std::string& path, std::string& error) {
  auto place = placeOf(path);
  if (!place) {
    // A path that names nothing is no error.
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  bool ok = removeEntry(place->dir.get(), place->name, error);
  noteChange(path);
  return ok;
}

bool isStandardOutput(const std::string& path) {
  struct stat out {
  }, file{};
  // Device and inode together identify the file, so another path or a link to it matches as well.
  // A terminal or pipe as standard output never does.
  return ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && ::stat(path.c_str(), &file) == 0 &&
         file.st_dev == out.st_dev && file.st_ino == out.st_ino;
}

}  // namespace ostrivo
