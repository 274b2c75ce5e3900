// The content tree held in memory: listings, what each path names, and the
// contents of small files, and how reads are answered from them. What is
// held stays exact through the kernel's change notifications, taken before
// a read is answered (platform/content_notifications.hpp); each drops
// exactly what it touches, a queue overflow drops everything. Where no watch
// can be placed and for files above the size bound, the caller reads the
// disk. Used through platform/files.hpp; thread safe.
//
// Reads that find what they ask for held run under a shared lock, so that
// threads answering at once do not wait for each other; a read that must go
// to the disk takes the exclusive lock, reads without it and stores its
// answer only when no notification touched its key meanwhile. A hit marks
// its entry used with a relaxed store; the least recently used entries are
// found by their marks when the memory bound is passed. Each tree (the first
// component of a key) has a generation, raised when anything held of it
// goes: the stamps of files.hpp compare them.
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
#include <utility>
#include <vector>

#include "platform/content_keys.hpp"
#include "platform/content_notifications.hpp"
#include "platform/files.hpp"

namespace ostrivo {

class ContentSnapshot : private ContentNotifications::Store {
 public:
  // capacityBytes bounds the memory of the held entries (least recently used
  // leave first); watchLimit bounds the watches this snapshot places.
  explicit ContentSnapshot(std::size_t capacityBytes, std::size_t watchLimit = SIZE_MAX);
  ~ContentSnapshot();
  ContentSnapshot(const ContentSnapshot&) = delete;
  ContentSnapshot& operator=(const ContentSnapshot&) = delete;

  bool ok() const { return notifications_.ok(); }

  // Each returns nullopt when the snapshot cannot answer for that path: the
  // caller reads the disk then.
  struct Lookup {
    std::optional<FileInfo> followed;     // through links
    std::optional<FileInfo> own;          // the entry itself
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
  using Chain = ContentNotifications::Chain;

  // What the notifications drop (ContentNotifications::Store).
  void changeNoted(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now) override;
  void overflowed(std::chrono::steady_clock::time_point now) override;
  void subtreeChanged(const std::string& key) override { dropSubtreeLocked(key); }
  void entryChanged(const std::string& key) override { dropEntryLocked(key); }

  void dropAllLocked();
  void dropSubtreeLocked(const std::string& path, int depth = 0);
  void dropEntryLocked(const std::string& path);
  void eraseEntryLocked(Entries::iterator it);
  Entry& entryLocked(const std::string& path);
  void storedLocked(Entries::iterator it);
  void evictLocked();
  // A hit: the entry counts as just used.
  void markUsed(Entry& entry);
  std::optional<Lookup> cachedLookupLocked(const std::string& key);
  std::optional<std::optional<std::vector<std::string>>> heldNamesLocked(const std::string& key);

  SpreadSharedMutex mutex_;
  ContentNotifications notifications_;
  std::size_t capacity_;
  std::size_t fileBound_;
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
  template <class T, class ReadDisk, class StoreAnswer>
  T readThroughLocked(std::unique_lock<SpreadSharedMutex>& lock, const std::string& key, ReadDisk readDisk,
                      StoreAnswer store);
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
};

}  // namespace ostrivo
