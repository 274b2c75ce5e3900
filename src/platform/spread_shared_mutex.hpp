// A reader-writer lock whose readers on different threads touch different
// memory: each thread takes the shared lock of its own slot, a writer takes
// every slot's. Readers that run on every request of every loop then no
// longer pass one lock word from core to core; writers, rare, pay a lock
// per slot.
#pragma once
#include <atomic>
#include <cstddef>
#include <shared_mutex>

namespace ostrivo {

class SpreadSharedMutex {
 public:
  SpreadSharedMutex() = default;
  SpreadSharedMutex(const SpreadSharedMutex&) = delete;
  SpreadSharedMutex& operator=(const SpreadSharedMutex&) = delete;

  void lock() {
    for (Slot& slot : slots_) slot.mutex.lock();
  }
  bool try_lock() {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (slots_[i].mutex.try_lock()) continue;
      while (i > 0) slots_[--i].mutex.unlock();
      return false;
    }
    return true;
  }
  void unlock() {
    for (std::size_t i = kSlots; i > 0; --i) slots_[i - 1].mutex.unlock();
  }
  // A thread's slot stays the same for its life: unlock_shared finds the
  // slot lock_shared took. Threads beyond the slots' count share them.
  void lock_shared() { slots_[threadSlot()].mutex.lock_shared(); }
  bool try_lock_shared() { return slots_[threadSlot()].mutex.try_lock_shared(); }
  void unlock_shared() { slots_[threadSlot()].mutex.unlock_shared(); }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::shared_mutex mutex;
  };
  static std::size_t threadSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  Slot slots_[kSlots];
};

}  // namespace ostrivo
