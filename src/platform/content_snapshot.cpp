#include "platform/content_snapshot.hpp"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ostrivo {

namespace {

// Trees with a generation of their own; beyond this, one for all.
constexpr std::size_t kMaxTrees = 4096;

// The events of a named entry that change its directory's listing.
constexpr std::uint32_t kListingEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What an entry costs beyond its texts: the map node, the key's allocation,
// the shared bytes' control block.
constexpr std::size_t kEntryOverhead = 256;
constexpr std::size_t kLargestHeldFile = 1 << 20;

// File systems whose changes made elsewhere raise no notification here.
const char* remoteFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969: return "nfs";
    case 0x517B: return "smb";
    case 0xFF534D42: return "cifs";
    case 0xFE534D42: return "smb2";
    case 0x65735546: return "fuse";
    case 0x00C36400: return "ceph";
    case 0x73757245: return "coda";
    case 0x5346414F: return "afs";
    case 0x6B414653: return "afs";
    case 0x01021997: return "9p";
    case 0x564C: return "ncp";
    case 0x7461636F: return "ocfs2";
    case 0x01161970: return "gfs2";
    case 0x0BD00BD0: return "lustre";
    default: return nullptr;
  }
}

bool startsWithDir(const std::string& key, const std::string& dir) {
  return key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/';
}

// Whether key is dir or lies below it.
bool isUnder(const std::string& key, const std::string& dir) {
  if (dir == ".") return key.empty() || key[0] != '/';
  if (dir == "/") return !key.empty() && key[0] == '/';
  return key == dir || startsWithDir(key, dir);
}

// The tree a key belongs to: its first component ("/" for absolute keys).
std::string_view treeOf(std::string_view key) {
  if (!key.empty() && key[0] == '/') return "/";
  return key.substr(0, key.find('/'));
}

std::string parentOf(const std::string& key) {
  std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return key.substr(0, slash);
}

std::string joinKey(const std::string& dir, const char* name) {
  if (dir == ".") return name;
  if (dir == "/") return std::string("/") + name;
  return dir + "/" + name;
}

// The directory and every directory above it, outermost first.
std::vector<std::string> chainOf(const std::string& dir) {
  std::vector<std::string> chain;
  bool absolute = dir[0] == '/';
  chain.push_back(absolute ? "/" : ".");
  if (dir == "." || dir == "/") return chain;
  for (std::size_t at = absolute ? dir.find('/', 1) : dir.find('/');; at = dir.find('/', at + 1)) {
    chain.push_back(dir.substr(0, at));
    if (at == std::string::npos) break;
  }
  return chain;
}

// The path with ".." taken lexically; false when it climbs above the root.
bool resolveLexically(const std::string& path, std::string& out) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  out.clear();
  for (const std::string& part : parts) out += "/" + part;
  if (out.empty()) out = "/";
  return true;
}

std::string realPathOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

ContentSnapshot::Lookup lookupOnDisk(const std::string& path) {
  ContentSnapshot::Lookup found;
  found.own = linkInfo(path, ContentAccess::Disk);
  if (!found.own) found.ownError = found.followedError = errno;
  if (found.own && found.own->isLink) {
    found.followed = fileInfo(path, ContentAccess::Disk);
    if (!found.followed) found.followedError = errno;
  } else if (found.own) {
    found.followed = found.own;
  }
  return found;
}

}  // namespace

ReadScopeState& threadReadScope() {
  thread_local ReadScopeState state;
  return state;
}

std::uint64_t drainClockNow() {
  // Read-modify-writes of one atomic: a drain stamped after an arrival
  // began its read after that arrival's read returned, whatever the threads.
  static std::atomic<std::uint64_t> clock{0};
  return clock.fetch_add(1) + 1;
}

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

ContentSnapshot::ContentSnapshot(std::size_t capacityBytes, std::size_t watchLimit)
    : capacity_(capacityBytes), fileBound_(std::min(kLargestHeldFile, capacityBytes / 8)), watchLimit_(watchLimit) {
  inotifyFd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
}

ContentSnapshot::~ContentSnapshot() = default;

namespace {
constexpr std::size_t kEventBuffer = 16384;
// About the time of a few reads of the notification descriptor.
constexpr int kDrainerSpins = 2000;

// Tells the core that this is a wait loop (it yields to the other thread of
// the core and saves power).
inline void pauseInSpin() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

ssize_t readEvents(int fd, char* buffer) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, kEventBuffer);
  } while (n < 0 && errno == EINTR);
  return n;
}
}  // namespace

namespace {
// Everything noticed before now is applied: the request, and the others
// of its read, need not look again.
// `began`: the clock's reading before the drain's read of the descriptor.
void markDrained(ReadScopeState& scope, std::uint64_t began) {
  if (scope.depth > 0) scope.drained = true;
  if (scope.arrivalDepth > 0) scope.arrivalDrained = true;
  scope.lastDrainBegan = std::max(scope.lastDrainBegan, began);
}
}  // namespace

ContentSnapshot::SharedDrain ContentSnapshot::drainShared(std::uint64_t& began) {
  ReadScopeState& scope = threadReadScope();
  if (scope.depth > 0 && !scope.wrote && (scope.drained || (scope.arrivalDepth > 0 && scope.arrivalDrained))) {
    scope.drained = true;
    return SharedDrain::Current;
  }
  alignas(inotify_event) char buffer[kEventBuffer];
  drainers_.fetch_add(1);
  began = drainClockNow();
  ssize_t n = readEvents(inotifyFd_.get(), buffer);
  if (n > 0) {
    std::lock_guard taken(takenMutex_);
    taken_.emplace_back(descriptorGeneration_, std::string(buffer, static_cast<std::size_t>(n)));
    anyTaken_.store(true);
  }
  bool othersDraining = drainers_.fetch_sub(1) != 1;
  if (n > 0) return SharedDrain::ReadMore;
  // Another thread's read may have taken what this one's did not find; its
  // read and queueing take a moment, so wait for them that long before
  // taking the exclusive lock. Once no thread is between the two, all that
  // was taken before this read is in the queue.
  for (int spin = 0; othersDraining && spin < kDrainerSpins; ++spin) {
    pauseInSpin();
    othersDraining = drainers_.load() != 0;
  }
  if (othersDraining || anyTaken_.load()) return SharedDrain::ApplyTaken;
  markDrained(scope, began);
  return SharedDrain::Current;
}

std::shared_lock<std::shared_mutex> ContentSnapshot::currentReadLock() {
  std::shared_lock lock(mutex_);
  if (!inotifyFd_) return lock;
  std::uint64_t began = 0;
  SharedDrain drain = drainShared(began);
  if (drain == SharedDrain::Current) return lock;
  lock.unlock();
  {
    std::lock_guard exclusive(mutex_);
    if (drain == SharedDrain::ReadMore) {
      drainLocked(true);
    } else {
      // This thread's read found nothing, and with the exclusive lock no
      // other thread is between its read and its queueing: the queue holds
      // all that came before.
      applyTakenLocked();
      markDrained(threadReadScope(), began);
    }
  }
  // Notifications that come now are of changes made after this request's
  // first read: it need not see them.
  lock.lock();
  return lock;
}

void ContentSnapshot::applyTakenLocked() {
  if (!anyTaken_.load()) return;
  std::vector<std::pair<std::uint64_t, std::string>> taken;
  {
    std::lock_guard lock(takenMutex_);
    taken.swap(taken_);
    anyTaken_.store(false);
  }
  for (const auto& [generation, events] : taken)
    if (generation == descriptorGeneration_) applyEventsLocked(events.data(), events.size());
}

void ContentSnapshot::drainLocked(bool always) {
  applyTakenLocked();
  ReadScopeState& scope = threadReadScope();
  if (!always && scope.depth > 0 && scope.drained && !scope.wrote) return;
  if (scope.depth > 0) scope.drained = true;
  alignas(inotify_event) char buffer[kEventBuffer];
  std::uint64_t began = drainClockNow();
  for (;;) {
    ssize_t n = readEvents(inotifyFd_.get(), buffer);
    if (n > 0) applyEventsLocked(buffer, static_cast<std::size_t>(n));
    // A buffer with room for one more event was all there was.
    if (n <= 0 || static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) break;
  }
  scope.lastDrainBegan = std::max(scope.lastDrainBegan, began);
}

void ContentSnapshot::applyEventsLocked(const char* buffer, std::size_t size) {
  std::uint64_t readFrom = descriptorGeneration_;
  for (std::size_t at = 0; at < size;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += sizeof(inotify_event) + event->len;
    // After an overflow the descriptor is new: the rest of this buffer
    // speaks of watches that are gone.
    if (readFrom == descriptorGeneration_) handleEvent(event->wd, event->mask, event->len > 0 ? event->name : "");
  }
}

void ContentSnapshot::handleEvent(int wd, std::uint32_t mask, const char* name) {
  auto now = std::chrono::steady_clock::now();
  if (mask & IN_Q_OVERFLOW) {
    allChangedAt_ = now;
    return dropAllLocked();
  }
  auto found = pathsOfWatch_.find(wd);
  if (found == pathsOfWatch_.end()) return;
  std::vector<std::string> paths = found->second;
  if (treeChangedAt_.size() >= kMaxTrees) treeChangedAt_.clear();
  for (const std::string& path : paths) treeChangedAt_[std::string(treeOf(*name ? joinKey(path, name) : path))] = now;
  if (mask & IN_IGNORED) {
    // The kernel has removed the watch (its directory is gone); the number
    // may be handed out again, so it must not stay known.
    pathsOfWatch_.erase(found);
    --watchCount_;
    for (const std::string& path : paths) dropSubtreeLocked(path);
    return;
  }
  for (const std::string& path : paths) {
    if (*name) {
      dropSubtreeLocked(joinKey(path, name));
      // Its listing, size and time change with its entries, not with what
      // an entry holds: a log file written in the directory drops nothing
      // held of the directory itself.
      if (mask & kListingEvents) dropEntryLocked(path);
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) dropSubtreeLocked(path);
    else if (!*name) dropEntryLocked(path);
  }
}

void ContentSnapshot::dropAllLocked() {
  ++allGeneration_;
  treeGenerations_.clear();
  for (PendingRead& read : pending_) read.touched = true;
  inotifyFd_.reset();  // the old queue and its watches go first
  inotifyFd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ++descriptorGeneration_;
  entries_.clear();
  used_ = 0;
  dirs_.clear();
  pathsOfWatch_.clear();
  watchCount_ = 0;
  links_.clear();
}

void ContentSnapshot::eraseEntryLocked(Entries::iterator it) {
  // For whatever reason: nothing tells of its changes any more.
  ++treeGenerations_[std::string(treeOf(it->first))];
  if (treeGenerations_.size() > kMaxTrees) {
    // Names of many trees (hosts asked for that do not exist): one count
    // for all of them instead.
    treeGenerations_.clear();
    ++allGeneration_;
  }
  used_ -= it->second.bytes;
  entries_.erase(it);
}

void ContentSnapshot::dropEntryLocked(const std::string& path) {
  touchPendingLocked(path, false);
  auto it = entries_.find(path);
  if (it != entries_.end()) eraseEntryLocked(it);
}

void ContentSnapshot::touchPendingLocked(const std::string& path, bool subtree) {
  for (PendingRead& read : pending_)
    if (subtree ? isUnder(read.key, path) : read.key == path) read.touched = true;
}

// A disk read of `key` from its start to its storing (finish, under the
// lock) or to a return without storing (the guard's end).
class ContentSnapshot::ReadGuard {
 public:
  ReadGuard(ContentSnapshot& snapshot, std::unique_lock<std::shared_mutex>& lock, const std::string& key)
      : snapshot_(snapshot), lock_(lock), read_(snapshot.pending_.insert(snapshot.pending_.end(), {key, false})) {}
  ~ReadGuard() {
    if (done_) return;
    if (!lock_.owns_lock()) lock_.lock();
    snapshot_.pending_.erase(read_);
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  // True when nothing touched the read's path since it began: its answer
  // may be kept. Under the lock.
  bool finishLocked() {
    done_ = true;
    bool untouched = !read_->touched;
    snapshot_.pending_.erase(read_);
    if (!untouched) threadReadScope().unheld = true;  // answered, but not held
    return untouched;
  }

 private:
  ContentSnapshot& snapshot_;
  std::unique_lock<std::shared_mutex>& lock_;
  std::list<PendingRead>::iterator read_;
  bool done_ = false;
};

// The one way an answer read from the disk comes into the snapshot.
// Invariant: an answer is held only when nothing touched its key from the
// start of its disk read to its storing, so no change the snapshot has taken
// can be hidden behind an older answer. The read is registered (under the
// lock) before the disk is read, so a drop of its key while the lock is free
// (another thread taking notifications, a change of ours) marks it touched;
// before the storing the notifications queued meanwhile are taken too, which
// marks it for a change that finished during the read. A touched answer is
// still returned, as the disk gave it, but not held. `readDisk` runs without
// the lock (it may take it for a moment) and tells whether its answer may be
// held at all; `store` runs under the lock, for an untouched read only.
template <class T, class ReadDisk, class Store>
T ContentSnapshot::readThroughLocked(std::unique_lock<std::shared_mutex>& lock, const std::string& key,
                                     ReadDisk readDisk, Store store) {
  ReadGuard pending(*this, lock, key);
  lock.unlock();
  FromDisk<T> read = readDisk();
  if (!read.holdable) {
    threadReadScope().unheld = true;  // fresh from the disk, but not kept
    return std::move(read.answer);
  }
  lock.lock();
  drainLocked(true);
  if (pending.finishLocked()) store(read.answer);
  return std::move(read.answer);
}

void ContentSnapshot::dropSubtreeLocked(const std::string& path, int depth) {
  touchPendingLocked(path, true);
  // Keys below "a" are "a/..."; keys such as "a-b" or "a.txt" sort between
  // "a" and "a/", so the range starts at "a/".
  auto eraseUnder = [&](auto& map, auto onErase) {
    if (path == "." || path == "/") {
      for (auto it = map.begin(); it != map.end();) {
        if (isUnder(it->first, path)) {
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
    std::string prefix = path + "/";
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      auto next = std::next(it);
      onErase(it);
      it = next;
    }
  };
  eraseUnder(entries_, [&](Entries::iterator it) { eraseEntryLocked(it); });
  eraseUnder(dirs_, [&](std::map<std::string, DirWatch>::iterator it) {
    int wd = it->second.wd;
    auto paths = pathsOfWatch_.find(wd);
    if (wd >= 0 && paths != pathsOfWatch_.end()) {
      auto& list = paths->second;
      list.erase(std::remove(list.begin(), list.end(), it->first), list.end());
      if (list.empty()) {
        ::inotify_rm_watch(inotifyFd_.get(), wd);
        pathsOfWatch_.erase(paths);
        --watchCount_;
      }
    }
    dirs_.erase(it);
  });
  std::vector<std::string> linksToDrop;
  for (auto it = links_.begin(); it != links_.end();) {
    if (isUnder(it->second, path)) {
      it = links_.erase(it);
    } else if (isUnder(it->first, path)) {
      linksToDrop.push_back(it->second);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  // Links may point at links' targets; the depth bounds a cycle.
  if (depth < 16)
    for (const std::string& link : linksToDrop) dropSubtreeLocked(link, depth + 1);
}

ContentSnapshot::Chain ContentSnapshot::watchChainLocked(const std::string& dir, std::string* whyNot) {
  for (const std::string& step : chainOf(dir)) {
    auto known = dirs_.find(step);
    if (known != dirs_.end()) {
      if (known->second.wd >= 0) continue;
      if (whyNot) *whyNot = step + ": " + known->second.whyNot;
      return Chain::NotServed;
    }
    std::string why;
    int wd = watchCount_ >= watchLimit_ ? -1 : ::inotify_add_watch(inotifyFd_.get(), step.c_str(), kDirectoryEvents);
    int error = watchCount_ >= watchLimit_ ? ENOSPC : errno;
    struct stat own {};
    bool isLink = ::lstat(step.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    if (wd < 0) {
      if ((error == ENOENT || error == ENOTDIR) && !isLink) {
        // Nothing (or no directory) by that name: the watch of the
        // directory above sees it appear.
        return Chain::Served;
      }
      if (isLink && (error == ENOENT || error == ENOTDIR)) {
        // A link to nothing or to a file: its target's place is not watched.
        if (whyNot) *whyNot = step + ": a link that leads to no directory";
        return Chain::NotServed;
      }
      why = error == ENOSPC ? "the watch limit is reached" : std::strerror(error);
      dirs_[step] = DirWatch{-1, why};
      if (whyNot) *whyNot = step + ": " + why;
      return Chain::NotServed;
    }
    auto& paths = pathsOfWatch_[wd];
    if (paths.empty()) ++watchCount_;
    paths.push_back(step);
    dirs_[step] = DirWatch{wd, {}};
    struct statfs system {};
    const char* remote = ::statfs(step.c_str(), &system) == 0 ? remoteFileSystem(system.f_type) : nullptr;
    if (remote) why = std::string("a network or FUSE file system (") + remote + ") reports no changes made elsewhere";
    if (why.empty() && isLink) {
      // The link's target is watched through the link; a change of the
      // place it resolves to (a directory above the target renamed or
      // replaced) must drop what is held below the link too.
      std::string real = realPathOf(step);
      char text[PATH_MAX];
      ssize_t length = ::readlink(step.c_str(), text, sizeof text - 1);
      std::string lexical;
      if (!real.empty() && length > 0) {
        std::string target(text, static_cast<std::size_t>(length));
        std::string base = target[0] == '/' ? std::string() : realPathOf(parentOf(step));
        if (!resolveLexically(base + "/" + target, lexical)) lexical.clear();
      }
      if (real.empty() || lexical != real) {
        why = "a link whose target is reached through another link";
      } else if (real != "/") {
        links_.emplace_back(real, step);
        std::string whyAbove;
        if (watchChainLocked(parentOf(real), &whyAbove) != Chain::Served) why = "its link target: " + whyAbove;
      }
    }
    if (!why.empty()) {
      dropSubtreeLocked(step);
      dirs_[step] = DirWatch{-1, why};
      if (whyNot) *whyNot = step + ": " + why;
      return Chain::NotServed;
    }
  }
  return Chain::Served;
}

ContentSnapshot::Entry& ContentSnapshot::entryLocked(const std::string& key) {
  return entries_.try_emplace(key).first->second;
}

void ContentSnapshot::storedLocked(Entries::iterator it) {
  Entry& entry = it->second;
  std::size_t bytes = kEntryOverhead + it->first.size();
  if (entry.content) bytes += entry.content->capacity();
  if (entry.names)
    for (const std::string& name : *entry.names) bytes += sizeof(std::string) + name.capacity();
  used_ = used_ - entry.bytes + bytes;
  entry.bytes = bytes;
  entry.lastUse.store(useClock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (used_ > capacity_) evictLocked();
}

// The least recently used entries leave until the memory is a little below
// the bound, so that one pass over the entries pays for many stores.
void ContentSnapshot::evictLocked() {
  std::vector<std::pair<std::uint64_t, Entries::iterator>> byUse;
  byUse.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    byUse.emplace_back(it->second.lastUse.load(std::memory_order_relaxed), it);
  std::sort(byUse.begin(), byUse.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t target = capacity_ - capacity_ / 16;
  for (const auto& [lastUse, it] : byUse) {
    if (used_ <= target) break;
    eraseEntryLocked(it);
  }
}

void ContentSnapshot::markUsed(Entry& entry) {
  std::uint64_t now = useClock_.load(std::memory_order_relaxed);
  // Written only when it changes: the entry of a file asked for on every
  // core stays in each core's cache instead of moving between them.
  if (entry.lastUse.load(std::memory_order_relaxed) != now) entry.lastUse.store(now, std::memory_order_relaxed);
}

std::optional<ContentSnapshot::Lookup> ContentSnapshot::cachedLookupLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.hasLookup) return std::nullopt;
  markUsed(it->second);
  return it->second.lookup;
}

std::optional<std::optional<std::vector<std::string>>> ContentSnapshot::heldNamesLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.hasNames) return std::nullopt;
  markUsed(it->second);
  if (!it->second.names) errno = it->second.namesError;
  return it->second.names;
}

namespace {
// A held content as content() answers it.
std::optional<std::string> contentAnswer(const SharedBytes& content, int error) {
  if (!content) {
    errno = error;
    return std::nullopt;
  }
  return *content;
}
}  // namespace

std::optional<ContentSnapshot::Lookup> ContentSnapshot::lookup(const std::string& path) {
  std::string key;
  if (!snapshotKey(path, key)) return std::nullopt;
  {
    auto shared = currentReadLock();
    if (!inotifyFd_) return std::nullopt;
    noteReadLocked(key);
    if (auto held = cachedLookupLocked(key)) return held;
  }
  std::unique_lock lock(mutex_);
  if (!inotifyFd_) return std::nullopt;
  drainLocked(false);
  noteReadLocked(key);
  if (auto held = cachedLookupLocked(key)) return held;
  bool isRoot = key == "." || key == "/";
  if (watchChainLocked(isRoot ? key : parentOf(key)) != Chain::Served) return std::nullopt;
  return readThroughLocked<Lookup>(
      lock, key,
      [&]() -> FromDisk<Lookup> {
        Lookup found = lookupOnDisk(key);
        if (found.own && found.own->isLink && !(found.followed && found.followed->isDirectory)) {
          // A link to a file: its target's directory is not watched.
          return {found, false};
        }
        if (found.followed && found.followed->isDirectory && !isRoot) {
          // A directory's time and size change with its entries: it is held
          // only while it is watched itself, and looked at again once it is.
          lock.lock();
          bool watched = watchChainLocked(key) == Chain::Served;
          lock.unlock();
          if (!watched) return {found, false};
          found = lookupOnDisk(key);
        }
        return {found};
      },
      [&](const Lookup& answer) {
        Entry& entry = entryLocked(key);
        entry.hasLookup = true;
        entry.lookup = answer;
        storedLocked(entries_.find(key));
      });
}

std::optional<std::optional<std::string>> ContentSnapshot::content(const std::string& path) {
  std::string key;
  if (!snapshotKey(path, key)) return std::nullopt;
  auto found = lookup(key);
  if (!found) return std::nullopt;
  if (!found->own) {
    errno = found->ownError;
    return std::optional<std::string>();
  }
  if (found->own->isLink || !found->own->isRegular || static_cast<std::size_t>(found->own->size) > fileBound_)
    return std::nullopt;
  {
    auto shared = currentReadLock();
    noteReadLocked(key);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.hasLookup) return std::nullopt;
    if (it->second.hasContent) {
      markUsed(it->second);
      return contentAnswer(it->second.content, it->second.contentError);
    }
  }
  std::unique_lock lock(mutex_);
  drainLocked(false);
  noteReadLocked(key);
  auto it = entries_.find(key);
  // The file's place must still be watched (its entry held) when the read
  // begins, or a change after the read would go unseen.
  if (it == entries_.end() || !it->second.hasLookup) return std::nullopt;
  markUsed(it->second);
  if (it->second.hasContent) return contentAnswer(it->second.content, it->second.contentError);
  int error = 0;
  auto read = readThroughLocked<std::optional<std::string>>(
      lock, key,
      [&]() -> FromDisk<std::optional<std::string>> {
        std::string text;
        std::optional<std::string> got;
        if (readFile(key, text, ContentAccess::Disk)) got = std::move(text);
        else error = errno;
        bool grown = got && got->size() > fileBound_;  // past the bound since its look-up
        return {std::move(got), !grown};
      },
      [&](const std::optional<std::string>& answer) {
        auto held = entries_.find(key);
        if (held != entries_.end()) {
          held->second.hasContent = true;
          held->second.content = answer ? std::make_shared<const std::string>(*answer) : nullptr;
          held->second.contentError = error;
          storedLocked(held);
        }
      });
  errno = error;
  return read;
}

std::optional<std::optional<std::vector<std::string>>> ContentSnapshot::names(const std::string& dir) {
  std::string key;
  if (!snapshotKey(dir, key)) return std::nullopt;
  {
    auto shared = currentReadLock();
    if (!inotifyFd_) return std::nullopt;
    noteReadLocked(key);
    if (auto held = heldNamesLocked(key)) return held;
  }
  std::unique_lock lock(mutex_);
  if (!inotifyFd_) return std::nullopt;
  drainLocked(false);
  noteReadLocked(key);
  if (auto held = heldNamesLocked(key)) return held;
  if (watchChainLocked(key) != Chain::Served) return std::nullopt;
  int error = 0;
  auto listed = readThroughLocked<std::optional<std::vector<std::string>>>(
      lock, key,
      [&]() -> FromDisk<std::optional<std::vector<std::string>>> {
        auto listing = listNames(key, ContentAccess::Disk);
        error = listing ? 0 : errno;
        return {std::move(listing)};
      },
      [&](const std::optional<std::vector<std::string>>& answer) {
        Entry& entry = entryLocked(key);
        entry.hasNames = true;
        entry.names = answer;
        entry.namesError = error;
        storedLocked(entries_.find(key));
      });
  errno = error;
  return listed;
}

void ContentSnapshot::changedByUs(const std::string& path) {
  threadReadScope().wrote = true;
  threadReadScope().arrivalDrained = false;
  std::string key;
  std::lock_guard lock(mutex_);
  if (!snapshotKey(path, key)) {
    // Not a path the snapshot can place: nothing of it may stay.
    dropAllLocked();
    return;
  }
  dropSubtreeLocked(key);
  if (key != "." && key != "/") dropEntryLocked(parentOf(key));
}

std::optional<HeldFile> ContentSnapshot::smallFile(const std::string& path, std::size_t maxSize) {
  std::string key;
  if (!snapshotKey(path, key)) return std::nullopt;
  auto fits = [&](const Lookup& found) {
    return found.own && !found.own->isLink && found.own->isRegular &&
           static_cast<std::size_t>(found.own->size) <= std::min(maxSize, fileBound_);
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      // The size and time and the content of one held state, under one lock.
      auto lock = currentReadLock();
      if (!inotifyFd_) return std::nullopt;
      noteReadLocked(key);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.hasLookup) {
        if (!fits(it->second.lookup)) return std::nullopt;
        if (it->second.hasContent) {
          if (!it->second.content) return std::nullopt;
          markUsed(it->second);
          return HeldFile{*it->second.lookup.own, it->second.content};
        }
      }
    }
    if (attempt > 0) break;
    // Not held yet: its look-up, then (when it fits) its content.
    auto found = lookup(key);
    if (!found || !fits(*found) || !content(key)) return std::nullopt;
  }
  return std::nullopt;
}

void ContentSnapshot::noteReadLocked(const std::string& key) {
  ReadScopeState& scope = threadReadScope();
  if (scope.trees.empty()) scope.all = allGeneration_;
  std::string_view tree = treeOf(key);
  for (const auto& [name, generation] : scope.trees)
    if (name == tree) return;
  auto found = treeGenerations_.find(tree);
  scope.trees.emplace_back(std::string(tree), found == treeGenerations_.end() ? 0 : found->second);
}

bool ContentSnapshot::stampCurrent(const ContentStamp& stamp) {
  auto lock = currentReadLock();
  if (!inotifyFd_) return false;
  if (stamp.all != allGeneration_) return false;
  for (const auto& [tree, generation] : stamp.trees) {
    auto found = treeGenerations_.find(tree);
    if ((found == treeGenerations_.end() ? 0 : found->second) != generation) return false;
  }
  return true;
}

ContentStamp ContentSnapshot::stampNow(const ContentStamp& stamp) {
  std::lock_guard lock(mutex_);
  if (inotifyFd_) drainLocked(true);
  ContentStamp now{allGeneration_, {}};
  for (const auto& [tree, generation] : stamp.trees) {
    auto found = treeGenerations_.find(tree);
    now.trees.emplace_back(tree, found == treeGenerations_.end() ? 0 : found->second);
  }
  return now;
}

std::optional<std::chrono::steady_clock::time_point> ContentSnapshot::lastChange(const ContentStamp& stamp) {
  auto lock = currentReadLock();
  std::optional<std::chrono::steady_clock::time_point> last = allChangedAt_;
  for (const auto& [tree, generation] : stamp.trees) {
    auto found = treeChangedAt_.find(tree);
    if (found != treeChangedAt_.end() && (!last || found->second > *last)) last = found->second;
  }
  return last;
}

std::string ContentSnapshot::whyNotServed(const std::string& dir) {
  std::string key;
  if (!snapshotKey(dir, key)) return "a path with \"..\"";
  std::lock_guard lock(mutex_);
  if (!inotifyFd_) return std::string("no change notifications: ") + std::strerror(errno);
  drainLocked(true);
  std::string why;
  if (watchChainLocked(key, &why) != Chain::Served) return why;
  return {};
}

std::size_t ContentSnapshot::memoryUsed() {
  std::shared_lock lock(mutex_);
  return used_;
}

}  // namespace ostrivo
