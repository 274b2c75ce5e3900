/*
 * Changes and reads one count under one mutex; logging inside the lock keeps logged values in step
 * order.
 */
#include "server/task_count.hpp"

#include "server/log.hpp"

namespace ostrivo {

int threadCnt = 0;
std::mutex threadCntMutex;

void adjThreadCnt(int step) {
  std::lock_guard lock(threadCntMutex);
  threadCnt += step;
  logf("thread count=%d", threadCnt);
}

int readThreadCnt() {
  std::lock_guard lock(threadCntMutex);
  return threadCnt;
}

}  // namespace ostrivo
