// The kernel's change notifications for the content snapshot (inotify): the
// watch chain placed over every directory whose entries are held, and the
// drain that takes the pending notifications before a read is answered. The
// kernel queues a notification before the changing call returns, so a change
// that finished before a read began is always seen by the drain that read
// makes. Each notification is turned into what it drops in the store of held
// entries (platform/content_snapshot.hpp); a queue overflow drops everything
// and starts a new descriptor. Where no watch can be placed (the watch
// limit, a network or FUSE file system, a link reached through another
// link) the chain is not served, and the caller reads the disk.
//
// Kept apart from the store so that each half is read on its own: this one
// knows descriptors, watches and the drain protocol between threads, the
// store knows entries, memory and answers. Both are guarded by the store's
// lock, which it hands in: methods named ...Locked run under it exclusive.
//
// The drain under the shared lock: threads answering at once take the
// notifications without waiting for each other, and only when one came (or
// another thread took some that are not yet applied) does the exclusive lock
// come in.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/spread_shared_mutex.hpp"
#include "platform/unique_fd.hpp"

namespace ostrivo {

class ContentNotifications {
 public:
  // What the notifications drop in the store of held entries; called under
  // the exclusive lock, in the order the notifications came.
  class Store {
   public:
    // A notification came for these keys (whether or not it drops anything).
    virtual void changeNoted(const std::vector<std::string>& keys, std::chrono::steady_clock::time_point now) = 0;
    // The queue overflowed: nothing held may stay, and the watches are
    // placed again from a new descriptor (restartLocked).
    virtual void overflowed(std::chrono::steady_clock::time_point now) = 0;
    // What is held of `key` and below it goes.
    virtual void subtreeChanged(const std::string& key) = 0;
    // What is held of `key` itself goes.
    virtual void entryChanged(const std::string& key) = 0;

   protected:
    ~Store() = default;
  };

  // `lock` guards the store and these watches alike; watchLimit bounds the
  // watches placed.
  ContentNotifications(Store& store, SpreadSharedMutex& lock, std::size_t watchLimit);
  ContentNotifications(const ContentNotifications&) = delete;
  ContentNotifications& operator=(const ContentNotifications&) = delete;

  bool ok() const { return static_cast<bool>(fd_); }

  // The shared lock, with every notification queued before it applied.
  std::shared_lock<SpreadSharedMutex> currentReadLock();
  // Under the exclusive lock: applies what other threads took, then takes
  // the pending notifications (once per request unless `always`).
  void drainLocked(bool always);

  enum class Chain { Served, NotServed };
  // Watches `dir` and every directory above it; NotServed (with the reason
  // in whyNot) when one of them cannot tell its changes.
  Chain watchChainLocked(const std::string& dir, std::string* whyNot = nullptr);
  // The watches of `key` and below it go; returns the link paths whose
  // targets lay there (what is held below them must go too).
  std::vector<std::string> unwatchSubtreeLocked(const std::string& key);
  // A new descriptor without watches; what the old one queued is not applied.
  void restartLocked();

 private:
  struct DirWatch {
    int wd = -1;  // -1: not served from the snapshot
    std::string whyNot;
  };

  // Under the shared lock: takes the pending notifications when this
  // request has not yet. Unless the held state is current then, the caller
  // takes the exclusive lock to apply what was taken (and to read on when
  // this read filled its buffer).
  enum class SharedDrain { Current, ApplyTaken, ReadMore };
  // `began`: the drain clock's reading before this read of the descriptor.
  SharedDrain drainShared(std::uint64_t& began);
  void applyTakenLocked();
  void applyEventsLocked(const char* buffer, std::size_t size);
  void handleEvent(int wd, std::uint32_t mask, const char* name);

  Store& store_;
  SpreadSharedMutex& lock_;
  UniqueFd fd_;
  std::size_t watchLimit_;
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
