// The content tree held in memory: listings, what each path names, and the
// contents of small files, kept exact by the kernel's change notifications
// (inotify). Before the snapshot answers, the notifications that are pending
// are taken without waiting; the kernel queues them before the changing call
// returns, so a change that finished before a read began is always seen.
// Each notification drops exactly what it touches; a queue overflow drops
// everything. Where no watch can be placed (the watch limit, a network or
// FUSE file system) and for files above the size bound, the caller reads the
// disk. Used through platform/files.hpp; thread safe.
//
// Reads that find what they ask for held run under a shared lock, so that
// threads answering at once do not wait for each other: the notifications
// are taken under it too, and only when one came (or another thread took
// some that are not yet applied) does the exclusive lock come in. A hit
// marks its entry used with a relaxed store; the least recently used entries
// are found by their marks when the memory bound is passed.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace ostrivo {

class ContentSnapshot {
 public:
  // capacityBytes bounds the memory of the held entries (least recently used
  // leave first); watchLimit bounds the watches this snapshot places.
  explicit ContentSnapshot(std::size_t capacityBytes, std::size_t watchLimit = SIZE_MAX);
  ~ContentSnapshot();
  ContentSnapshot(const ContentSnapshot&) = delete;
  ContentSnapshot& operator=(const ContentSnapshot&) = delete;

  bool ok() const { return static_cast<bool>(inotifyFd_); }

  // Each returns nullopt when the snapshot cannot answer for that path: the
  // caller reads the disk then.
  struct Lookup {
    std::optional<FileInfo> followed;  // through links
    std::optional<FileInfo> own;       // the entry itself
    int followedError = 0, ownError = 0;  // errno of a look-up that failed
  };
  std::optional<Lookup> lookup(const std::string& path);
  // outer nullopt: ask the disk; inner nullopt: the file cannot be read.
  // A negative answer leaves the disk's reason in errno, as the disk would.
  std::optional<std::optional<std::string>> content(const std::string& path);
  std::optional<std::optional<std::vector<std::string>>> names(const std::string& dir);
  // A regular file (not a link) of at most maxSize bytes whole, with the
  // size and time held with it; nullopt for anything else.
  std::optional<HeldFile> smallFile(const std::string& path, std::size_t maxSize);

  // The server changed `path` itself: what the snapshot holds of it, below
  // it and of its directory goes now, and this thread's next reads take the
  // pending notifications again.
  void changedByUs(const std::string& path);

  // Takes the pending notifications (once per request), then tells whether
  // no tree of the stamp has a new generation (see files.hpp).
  bool stampCurrent(const ContentStamp& stamp);
  // After taking the pending notifications: the generations the trees of
  // the stamp have now.
  ContentStamp stampNow(const ContentStamp& stamp);
  // After taking the pending notifications: when the last one came for a
  // tree of the stamp (see files.hpp).
  std::optional<std::chrono::steady_clock::time_point> lastChange(const ContentStamp& stamp);

  // Empty when the tree at `dir` is served from the snapshot, else why not.
  std::string whyNotServed(const std::string& dir);

  std::size_t memoryUsed();
  std::size_t capacity() const { return capacity_; }
  // Files above this size are read from the disk each time.
  std::size_t fileBound() const { return fileBound_; }

 private:
  struct Entry {
    bool hasLookup = false;
    Lookup lookup;
    bool hasContent = false;
    SharedBytes content;  // null: the file cannot be read
    int contentError = 0;
    bool hasNames = false;
    std::optional<std::vector<std::string>> names;
    int namesError = 0;
    std::size_t bytes = 0;
    // The use clock's reading at its last use; hits under the shared lock
    // store it relaxed, so it may lag a little: the order of eviction is
    // nearly, not strictly, the order of last use.
    std::atomic<std::uint64_t> lastUse{0};
  };
  using Entries = std::map<std::string, Entry>;
  struct DirWatch {
    int wd = -1;  // -1: not served from the snapshot
    std::string whyNot;
  };
  enum class Chain { Served, NotServed };

  // Under the shared lock: takes the pending notifications when this
  // request has not yet. Unless the held state is current then, the caller
  // takes the exclusive lock to apply what was taken (and to read on when
  // this read filled its buffer).
  enum class SharedDrain { Current, ApplyTaken, ReadMore };
  // `began`: the drain clock's reading before this read of the descriptor.
  SharedDrain drainShared(std::uint64_t& began);
  // The shared lock, with every notification queued before it applied.
  std::shared_lock<std::shared_mutex> currentReadLock();
  // Under the exclusive lock: applies what other threads took, then takes
  // the pending notifications (once per request unless `always`).
  void drainLocked(bool always);
  void applyTakenLocked();
  void applyEventsLocked(const char* buffer, std::size_t size);
  void handleEvent(int wd, std::uint32_t mask, const char* name);
  void dropAllLocked();
  void dropSubtreeLocked(const std::string& path, int depth = 0);
  void dropEntryLocked(const std::string& path);
  void eraseEntryLocked(Entries::iterator it);
  Chain watchChainLocked(const std::string& dir, std::string* whyNot = nullptr);
  Chain watchOneLocked(const std::string& dir, std::string* whyNot);
  Entry& entryLocked(const std::string& path);
  void storedLocked(Entries::iterator it);
  void evictLocked();
  // A hit: the entry counts as just used.
  void markUsed(Entry& entry);
  std::optional<Lookup> cachedLookupLocked(const std::string& key);
  std::optional<std::optional<std::vector<std::string>>> heldNamesLocked(const std::string& key);

  std::shared_mutex mutex_;
  UniqueFd inotifyFd_;
  std::size_t capacity_;
  std::size_t fileBound_;
  std::size_t watchLimit_;
  std::size_t used_ = 0;
  // Disk reads under way: a drop that touches a read's path between its
  // start and its storing makes its answer not worth keeping.
  struct PendingRead {
    std::string key;
    bool touched = false;
  };
  std::list<PendingRead> pending_;
  class ReadGuard;
  void touchPendingLocked(const std::string& path, bool subtree);
  // What a disk read found, and whether it may be held.
  template <class T>
  struct FromDisk {
    T answer;
    bool holdable = true;
  };
  template <class T, class ReadDisk, class Store>
  T readThroughLocked(std::unique_lock<std::shared_mutex>& lock, const std::string& key, ReadDisk readDisk,
                      Store store);
  // Per tree (the first component of a key), raised whenever a held entry
  // of it goes (a change, the memory bound); `allGeneration_` when
  // everything goes. While they stay the same, every held answer stands.
  std::map<std::string, std::uint64_t, std::less<>> treeGenerations_;
  // Per tree, when a change notification last came for it, whether or
  // not it dropped anything held; `allChangedAt_` for a queue overflow.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> treeChangedAt_;
  std::optional<std::chrono::steady_clock::time_point> allChangedAt_;
  std::uint64_t allGeneration_ = 0;
  // This request reads `key`: its tree's generation goes into the stamp.
  void noteReadLocked(const std::string& key);
  Entries entries_;
  // Advances with every entry stored; a hit marks its entry with the
  // reading. Entries marked with the lowest readings leave first.
  std::atomic<std::uint64_t> useClock_{0};
  // Notifications taken under the shared lock and not yet applied (under
  // the exclusive one), with the descriptor generation they were read from.
  // `drainers_` counts threads between the start of their read of the
  // descriptor and the queueing of what it gave: a thread whose read found
  // nothing may trust the held state only when none is in between and
  // nothing waits in the queue, since another thread may have taken the
  // notifications of a change that finished before its read.
  std::mutex takenMutex_;
  std::vector<std::pair<std::uint64_t, std::string>> taken_;
  std::atomic<bool> anyTaken_{false};
  std::atomic<int> drainers_{0};
  std::uint64_t descriptorGeneration_ = 0;  // raised when the descriptor is replaced
  std::map<std::string, DirWatch> dirs_;
  std::unordered_map<int, std::vector<std::string>> pathsOfWatch_;
  std::size_t watchCount_ = 0;
  // (resolved directory, link path): a change of the resolved path or above
  // it drops what is held below the link path.
  std::vector<std::pair<std::string, std::string>> links_;
};

// The lexical form used as a key: "." components and doubled slashes go, a
// trailing slash goes; "." for the working directory. False for a path with
// ".." (its meaning depends on links) or an empty one.
bool snapshotKey(const std::string& path, std::string& key);

// One request's reads on this thread: the pending notifications are taken
// once, at its first read (and again after each change the server makes
// itself), not before every read.
struct ReadScopeState {
  int depth = 0;
  bool drained = false;
  bool wrote = false;
  // A read was answered from the disk without being held: a later change
  // of what it read may raise no notification the snapshot takes.
  bool unheld = false;
  // Within a ContentArrivalScope: the requests that came in one read of a
  // connection share one drain, made after that read.
  int arrivalDepth = 0;
  bool arrivalDrained = false;
  // When the last drain on this thread that left the snapshot current
  // began, on the clock of contentArrivalStamp.
  std::uint64_t lastDrainBegan = 0;
  // The trees read and their generations at the first read (ContentStamp).
  std::uint64_t all = 0;
  std::vector<std::pair<std::string, std::uint64_t>> trees;
};
ReadScopeState& threadReadScope();

// The clock of contentArrivalStamp (files.hpp): one reading, never 0.
std::uint64_t drainClockNow();

}  // namespace ostrivo
