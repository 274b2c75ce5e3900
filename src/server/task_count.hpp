// The running-task count that shutdown waits on: server tasks, the hub task
// and WebSocket writer tasks count themselves while they run.
#pragma once
#include <mutex>

namespace ostrivo {

extern int threadCnt;
extern std::mutex threadCntMutex;

// Adds step (+1 or -1) and logs "thread count=%d" while holding the lock.
void adjThreadCnt(int step);
int readThreadCnt();

}  // namespace ostrivo
