#include "platform/content_notifications.hpp"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/content_keys.hpp"

namespace ostrivo {

namespace {

// The events of a named entry that change its directory's listing.
constexpr std::uint32_t kListingEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t kEventBuffer = 16384;
// About the time of a few reads of the notification descriptor.
constexpr int kDrainerSpins = 2000;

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

// Everything noticed before now is applied: the request, and the others
// of its read, need not look again.
// `began`: the clock's reading before the drain's read of the descriptor.
void markDrained(ReadScopeState& scope, std::uint64_t began) {
  if (scope.depth > 0) scope.drained = true;
  if (scope.arrivalDepth > 0) scope.arrivalDrained = true;
  scope.lastDrainBegan = std::max(scope.lastDrainBegan, began);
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

ContentNotifications::ContentNotifications(Store& store, SpreadSharedMutex& lock, std::size_t watchLimit)
    : store_(store), lock_(lock), watchLimit_(watchLimit) {
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
}

ContentNotifications::SharedDrain ContentNotifications::drainShared(std::uint64_t& began) {
  ReadScopeState& scope = threadReadScope();
  if (scope.depth > 0 && !scope.wrote && (scope.drained || (scope.arrivalDepth > 0 && scope.arrivalDrained))) {
    scope.drained = true;
    return SharedDrain::Current;
  }
  alignas(inotify_event) char buffer[kEventBuffer];
  drainers_.fetch_add(1);
  began = drainClockNow();
  ssize_t n = readEvents(fd_.get(), buffer);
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

std::shared_lock<SpreadSharedMutex> ContentNotifications::currentReadLock() {
  std::shared_lock lock(lock_);
  if (!fd_) return lock;
  std::uint64_t began = 0;
  SharedDrain drain = drainShared(began);
  if (drain == SharedDrain::Current) return lock;
  lock.unlock();
  {
    std::lock_guard exclusive(lock_);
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

void ContentNotifications::applyTakenLocked() {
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

void ContentNotifications::drainLocked(bool always) {
  applyTakenLocked();
  ReadScopeState& scope = threadReadScope();
  if (!always && scope.depth > 0 && scope.drained && !scope.wrote) return;
  if (scope.depth > 0) scope.drained = true;
  alignas(inotify_event) char buffer[kEventBuffer];
  std::uint64_t began = drainClockNow();
  for (;;) {
    ssize_t n = readEvents(fd_.get(), buffer);
    if (n > 0) applyEventsLocked(buffer, static_cast<std::size_t>(n));
    // A buffer with room for one more event was all there was.
    if (n <= 0 || static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) break;
  }
  scope.lastDrainBegan = std::max(scope.lastDrainBegan, began);
}

void ContentNotifications::applyEventsLocked(const char* buffer, std::size_t size) {
  std::uint64_t readFrom = descriptorGeneration_;
  for (std::size_t at = 0; at < size;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += sizeof(inotify_event) + event->len;
    // After an overflow the descriptor is new: the rest of this buffer
    // speaks of watches that are gone.
    if (readFrom == descriptorGeneration_) handleEvent(event->wd, event->mask, event->len > 0 ? event->name : "");
  }
}

void ContentNotifications::handleEvent(int wd, std::uint32_t mask, const char* name) {
  auto now = std::chrono::steady_clock::now();
  if (mask & IN_Q_OVERFLOW) return store_.overflowed(now);
  auto found = pathsOfWatch_.find(wd);
  if (found == pathsOfWatch_.end()) return;
  std::vector<std::string> paths = found->second;
  std::vector<std::string> changed;
  for (const std::string& path : paths) changed.push_back(*name ? joinKey(path, name) : path);
  store_.changeNoted(changed, now);
  if (mask & IN_IGNORED) {
    // The kernel has removed the watch (its directory is gone); the number
    // may be handed out again, so it must not stay known.
    pathsOfWatch_.erase(found);
    --watchCount_;
    for (const std::string& path : paths) store_.subtreeChanged(path);
    return;
  }
  for (const std::string& path : paths) {
    if (*name) {
      store_.subtreeChanged(joinKey(path, name));
      // Its listing, size and time change with its entries, not with what
      // an entry holds: a log file written in the directory drops nothing
      // held of the directory itself.
      if (mask & kListingEvents) store_.entryChanged(path);
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) store_.subtreeChanged(path);
    else if (!*name) store_.entryChanged(path);
  }
}

void ContentNotifications::restartLocked() {
  fd_.reset();  // the old queue and its watches go first
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ++descriptorGeneration_;
  dirs_.clear();
  pathsOfWatch_.clear();
  watchCount_ = 0;
  links_.clear();
}

std::vector<std::string> ContentNotifications::unwatchSubtreeLocked(const std::string& key) {
  eraseKeysUnder(dirs_, key, [&](std::map<std::string, DirWatch>::iterator it) {
    int wd = it->second.wd;
    auto paths = pathsOfWatch_.find(wd);
    if (wd >= 0 && paths != pathsOfWatch_.end()) {
      auto& list = paths->second;
      list.erase(std::remove(list.begin(), list.end(), it->first), list.end());
      if (list.empty()) {
        ::inotify_rm_watch(fd_.get(), wd);
        pathsOfWatch_.erase(paths);
        --watchCount_;
      }
    }
    dirs_.erase(it);
  });
  std::vector<std::string> linksToDrop;
  for (auto it = links_.begin(); it != links_.end();) {
    if (keyIsUnder(it->second, key)) {
      it = links_.erase(it);
    } else if (keyIsUnder(it->first, key)) {
      linksToDrop.push_back(it->second);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  return linksToDrop;
}

ContentNotifications::Chain ContentNotifications::watchChainLocked(const std::string& dir, std::string* whyNot) {
  for (const std::string& step : chainOf(dir)) {
    auto known = dirs_.find(step);
    if (known != dirs_.end()) {
      if (known->second.wd >= 0) continue;
      if (whyNot) *whyNot = step + ": " + known->second.whyNot;
      return Chain::NotServed;
    }
    std::string why;
    int wd = watchCount_ >= watchLimit_ ? -1 : ::inotify_add_watch(fd_.get(), step.c_str(), kDirectoryEvents);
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
        std::string base = target[0] == '/' ? std::string() : realPathOf(parentKey(step));
        if (!resolveLexically(base + "/" + target, lexical)) lexical.clear();
      }
      if (real.empty() || lexical != real) {
        why = "a link whose target is reached through another link";
      } else if (real != "/") {
        links_.emplace_back(real, step);
        std::string whyAbove;
        if (watchChainLocked(parentKey(real), &whyAbove) != Chain::Served) why = "its link target: " + whyAbove;
      }
    }
    if (!why.empty()) {
      store_.subtreeChanged(step);
      dirs_[step] = DirWatch{-1, why};
      if (whyNot) *whyNot = step + ": " + why;
      return Chain::NotServed;
    }
  }
  return Chain::Served;
}

}  // namespace ostrivo
