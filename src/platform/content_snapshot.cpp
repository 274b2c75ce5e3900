#include "platform/content_snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace ostrivo {

namespace {

// Trees with a generation of their own; beyond this, one for all.
constexpr std::size_t kMaxTrees = 4096;

// What an entry costs beyond its texts: the map node, the key's allocation,
// the shared bytes' control block.
constexpr std::size_t kEntryOverhead = 256;
constexpr std::size_t kLargestHeldFile = 1 << 20;

// The tree a key belongs to: its first component ("/" for absolute keys).
std::string_view treeOf(std::string_view key) {
  if (!key.empty() && key[0] == '/') return "/";
  return key.substr(0, key.find('/'));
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

ContentSnapshot::ContentSnapshot(std::size_t capacityBytes, std::size_t watchLimit)
    : notifications_(*this, mutex_, watchLimit),
      capacity_(capacityBytes),
      fileBound_(std::min(kLargestHeldFile, capacityBytes / 8)) {}

ContentSnapshot::~ContentSnapshot() = default;

void ContentSnapshot::changeNoted(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now) {
  if (treeChangedAt_.size() >= kMaxTrees) treeChangedAt_.clear();
  for (const std::string& key : keys) treeChangedAt_[std::string(treeOf(key))] = now;
}

void ContentSnapshot::overflowed(std::chrono::steady_clock::time_point now) {
  allChangedAt_ = now;
  dropAllLocked();
}

void ContentSnapshot::dropAllLocked() {
  ++allGeneration_;
  treeGenerations_.clear();
  for (PendingRead& read : pending_) read.touched = true;
  notifications_.restartLocked();
  entries_.clear();
  used_ = 0;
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
    if (subtree ? keyIsUnder(read.key, path) : read.key == path) read.touched = true;
}

// A disk read of `key` from its start to its storing (finish, under the
// lock) or to a return without storing (the guard's end).
class ContentSnapshot::ReadGuard {
 public:
  ReadGuard(ContentSnapshot& snapshot, std::unique_lock<SpreadSharedMutex>& lock, const std::string& key)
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
  std::unique_lock<SpreadSharedMutex>& lock_;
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
template <class T, class ReadDisk, class StoreAnswer>
T ContentSnapshot::readThroughLocked(std::unique_lock<SpreadSharedMutex>& lock, const std::string& key,
                                     ReadDisk readDisk, StoreAnswer store) {
  ReadGuard pending(*this, lock, key);
  lock.unlock();
  FromDisk<T> read = readDisk();
  if (!read.holdable) {
    threadReadScope().unheld = true;  // fresh from the disk, but not kept
    return std::move(read.answer);
  }
  lock.lock();
  notifications_.drainLocked(true);
  if (pending.finishLocked()) store(read.answer);
  return std::move(read.answer);
}

void ContentSnapshot::dropSubtreeLocked(const std::string& path, int depth) {
  touchPendingLocked(path, true);
  eraseKeysUnder(entries_, path, [&](Entries::iterator it) { eraseEntryLocked(it); });
  std::vector<std::string> linksToDrop = notifications_.unwatchSubtreeLocked(path);
  // Links may point at links' targets; the depth bounds a cycle.
  if (depth < 16)
    for (const std::string& link : linksToDrop) dropSubtreeLocked(link, depth + 1);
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
    auto shared = notifications_.currentReadLock();
    if (!notifications_.ok()) return std::nullopt;
    noteReadLocked(key);
    if (auto held = cachedLookupLocked(key)) return held;
  }
  std::unique_lock lock(mutex_);
  if (!notifications_.ok()) return std::nullopt;
  notifications_.drainLocked(false);
  noteReadLocked(key);
  if (auto held = cachedLookupLocked(key)) return held;
  bool isRoot = key == "." || key == "/";
  if (notifications_.watchChainLocked(isRoot ? key : parentKey(key)) != Chain::Served) return std::nullopt;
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
          bool watched = notifications_.watchChainLocked(key) == Chain::Served;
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
    auto shared = notifications_.currentReadLock();
    noteReadLocked(key);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.hasLookup) return std::nullopt;
    if (it->second.hasContent) {
      markUsed(it->second);
      return contentAnswer(it->second.content, it->second.contentError);
    }
  }
  std::unique_lock lock(mutex_);
  notifications_.drainLocked(false);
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
    auto shared = notifications_.currentReadLock();
    if (!notifications_.ok()) return std::nullopt;
    noteReadLocked(key);
    if (auto held = heldNamesLocked(key)) return held;
  }
  std::unique_lock lock(mutex_);
  if (!notifications_.ok()) return std::nullopt;
  notifications_.drainLocked(false);
  noteReadLocked(key);
  if (auto held = heldNamesLocked(key)) return held;
  if (notifications_.watchChainLocked(key) != Chain::Served) return std::nullopt;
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
  if (key != "." && key != "/") dropEntryLocked(parentKey(key));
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
      auto lock = notifications_.currentReadLock();
      if (!notifications_.ok()) return std::nullopt;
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
  auto lock = notifications_.currentReadLock();
  if (!notifications_.ok()) return false;
  if (stamp.all != allGeneration_) return false;
  for (const auto& [tree, generation] : stamp.trees) {
    auto found = treeGenerations_.find(tree);
    if ((found == treeGenerations_.end() ? 0 : found->second) != generation) return false;
  }
  return true;
}

ContentStamp ContentSnapshot::stampNow(const ContentStamp& stamp) {
  std::lock_guard lock(mutex_);
  if (notifications_.ok()) notifications_.drainLocked(true);
  ContentStamp now{allGeneration_, {}};
  for (const auto& [tree, generation] : stamp.trees) {
    auto found = treeGenerations_.find(tree);
    now.trees.emplace_back(tree, found == treeGenerations_.end() ? 0 : found->second);
  }
  return now;
}

std::optional<std::chrono::steady_clock::time_point> ContentSnapshot::lastChange(const ContentStamp& stamp) {
  auto lock = notifications_.currentReadLock();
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
  if (!notifications_.ok()) return std::string("no change notifications: ") + std::strerror(errno);
  notifications_.drainLocked(true);
  std::string why;
  if (notifications_.watchChainLocked(key, &why) != Chain::Served) return why;
  return {};
}

std::size_t ContentSnapshot::memoryUsed() {
  std::shared_lock lock(mutex_);
  return used_;
}

}  // namespace ostrivo
