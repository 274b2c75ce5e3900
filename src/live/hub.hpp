// The WebSocket hub: one task that owns the connected clients and fans every
// broadcast out to them. Producers only hand a ready message to
// broadcastToWebSockets.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "live/frame.hpp"

namespace ostrivo {


class Hub;

// The hub's side of one client: its queue of waiting messages. The
// connection and its two tasks live in the derived class (hub_client).
class Client {
 public:
  static constexpr std::size_t kSendCapacity = 256;

  virtual ~Client() = default;

  // Queues messages in order without waiting. False when they do not all
  // fit under the 256 that may wait: those that fit are queued.
  bool offer(const Message* messages, std::size_t count);
  bool offer(const Message& message) { return offer(&message, 1); }
  // Like offer, but nothing when the same document waits already.
  bool offerUnlessWaiting(const Message& message);
  // No more messages: the writer sends what waits, then its close frame.
  void closeSend();

 protected:
  // The writer's side: moves every waiting message to `taken`, whose
  // earlier contents are dropped and whose storage the queue keeps for
  // reuse. With none left, `closed` tells whether the queue was closed; if
  // it was not, the writer counts as idle and the next offer wakes it.
  void takeAll(std::vector<Message>& taken, bool& closed);
  // Asks the writer to look at the queue; called without the lock held.
  virtual void wake() = 0;

 private:
  friend class Hub;

  std::mutex mutex_;
  std::vector<Message> send_;
  bool closed_ = false;
  bool writerAwake_ = false;
  // The hub's: the round of greetings again that this client's own
  // greeting stands for; that round passes it by.
  std::uint64_t greetedForRound_ = 0;
};

class Hub {
 public:
  static constexpr std::size_t kBroadcastCapacity = 64;
  static constexpr std::size_t kExitCapacity = 2;
  // The greeting goes again to everybody at most once in this period (the
  // tick's), however many clients connect meanwhile.
  static constexpr std::chrono::milliseconds kGreetAgainPeriod{1000};

  // `greeting` (may be empty) gives the message a new client gets first;
  // each new client makes the others get it again, coalesced.
  explicit Hub(std::function<Message()> greeting = {}) : greeting_(std::move(greeting)) {}
  ~Hub();

  // Starts the hub task on a thread of its own.
  void start();
  // The hub task: counts itself, serves the queues until the exit signal.
  void run();

  // Adds a client. Registers and unregisters are handled before any later
  // broadcast, so a client registered before a broadcast receives it.
  // False when the hub has stopped: the caller closes the connection.
  bool registerClient(std::shared_ptr<Client> client);
  // Removes a client and closes its queue; nothing once the hub has stopped.
  void unregisterClient(std::shared_ptr<Client> client);
  // Raises the exit signal (exitRequests_); the hub closes every client's queue and ends.
  void exit();
  // Waits until the hub task has ended (for tests and orderly teardown).
  void join();

  // The broadcast queue, for broadcastToWebSockets: offer without waiting;
  // drop the oldest waiting message (false when none was waiting).
  bool offerBroadcast(Message message);
  bool dropOldestBroadcast();
  std::size_t waitingBroadcasts();
  // The clients the hub serves now, for the status page.
  std::size_t clientCount() const { return clientCount_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;

  // Offers to every client with `offer(client)`; drops those whose queue
  // is full (offer returned false).
  template <class Offer>
  void offerToAll(Offer offer);

  const std::function<Message()> greeting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Client>> register_;
  std::deque<std::shared_ptr<Client>> unregister_;
  std::deque<Message> broadcast_;
  std::size_t exitRequests_ = 0;
  bool stopped_ = false;
  // Touched only by the hub task.
  std::unordered_set<std::shared_ptr<Client>> clients_;
  bool greetAgainDue_ = false;
  std::uint64_t greetRound_ = 0;
  Clock::time_point nextGreetAgain_{};
  std::atomic<std::size_t> clientCount_{0};
  std::thread thread_;
};

// Creates the one hub; its broadcast queue becomes the system-wide one.
std::shared_ptr<Hub> newHub(std::function<Message()> greeting = {});

// Queues one message for every client; never waits for the hub. When 64
// messages wait already, the oldest is dropped.
void broadcastToWebSockets(std::string buf);

// The log line of a client's error and of a message that cannot be encoded.
inline constexpr const char* kErrorLineFormat = "---------------ERR %s";

// The JSON encoding of a record (compact, declared key order, "<", ">",
// "&" escaped); empty, with a log line, if encoding fails.
template <class Record>
std::string makeJson(const Record& value) {
  try {
    nlohmann::ordered_json j = value;
    return jsonText(j);
  } catch (const std::exception& e) {
    logf(kErrorLineFormat, e.what());
    return {};
  }
}

}  // namespace ostrivo
