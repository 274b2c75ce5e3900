#include "live/hub.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/metrics.hpp"
#include "base/task_count.hpp"

namespace ostrivo {

namespace {
std::mutex currentHubMutex;
// The system-wide broadcast queue is the one hub's.
std::shared_ptr<Hub> currentHub;
}  // namespace

bool Client::offer(const Message* messages, std::size_t count) {
  bool wakeWriter = false;
  bool fits = true;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    std::size_t room = kSendCapacity - std::min(send_.size(), kSendCapacity);
    if (count > room) {
      count = room;
      fits = false;
    }
    if (count == 0) return fits;
    send_.insert(send_.end(), messages, messages + count);
    wakeWriter = !writerAwake_;
    writerAwake_ = true;
  }
  if (wakeWriter) wake();
  return fits;
}

bool Client::offerUnlessWaiting(const Message& message) {
  {
    std::lock_guard lock(mutex_);
    for (const Message& waiting : send_)
      if (waiting == message || waiting->bytes() == message->bytes()) return true;
  }
  // Only the hub task offers, so nothing can have come in between.
  return offer(message);
}

void Client::closeSend() {
  bool wakeWriter = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    wakeWriter = !writerAwake_;
    writerAwake_ = true;
  }
  if (wakeWriter) wake();
}

void Client::takeAll(std::vector<Message>& taken, bool& closed) {
  taken.clear();
  std::lock_guard lock(mutex_);
  taken.swap(send_);
  closed = closed_;
  if (taken.empty() && !closed_) writerAwake_ = false;
}

Hub::~Hub() {
  exit();
  join();
}

void Hub::start() {
  thread_ = std::thread([this] { run(); });
}

void Hub::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

template <class Offer>
void Hub::offerToAll(Offer offer) {
  static auto& droppedClients = metrics::counter("ostrivo_websocket_clients_dropped_total");
  // Never wait for a client: one whose queue is full is dropped.
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (offer(**it)) {
      ++it;
    } else {
      (*it)->closeSend();
      it = clients_.erase(it);
      droppedClients.fetch_add(1, std::memory_order_relaxed);
    }
  }
  clientCount_.store(clients_.size(), std::memory_order_relaxed);
}

void Hub::run() {
  runningTasks().enter();
  // Every broadcast that waits is fanned out in one pass: one lock and at
  // most one wake per client, however many there are.
  std::vector<Message> batch;
  while (true) {
    std::deque<std::shared_ptr<Client>> added, removed;
    bool stop = false;
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] {
        return !register_.empty() || !unregister_.empty() || !broadcast_.empty() || exitRequests_ > 0;
      };
      if (greetAgainDue_) ready_.wait_until(lock, nextGreetAgain_, ready);
      else ready_.wait(lock, ready);
      added.swap(register_);
      removed.swap(unregister_);
      if (exitRequests_ > 0) {
        --exitRequests_;
        stopped_ = true;
        stop = true;
      } else {
        batch.assign(std::make_move_iterator(broadcast_.begin()), std::make_move_iterator(broadcast_.end()));
        broadcast_.clear();
      }
    }
    if (!added.empty() && greeting_) {
      // The newcomer's first message; nothing can be waiting before it.
      const Message greeting = greeting_();
      for (const auto& client : added) {
        client->offer(greeting);
        client->greetedForRound_ = greetRound_ + 1;
      }
      greetAgainDue_ = true;
    }
    for (auto& client : added) clients_.insert(std::move(client));
    for (auto& client : removed) {
      if (clients_.erase(client) > 0) client->closeSend();
    }
    clientCount_.store(clients_.size(), std::memory_order_relaxed);
    if (stop) {
      // The clients stay in the set; their writers send close frames and end.
      for (const auto& client : clients_) client->closeSend();
      break;
    }
    if (!batch.empty()) offerToAll([&](Client& client) { return client.offer(batch.data(), batch.size()); });
    batch.clear();
    // Each new client used to send the greeting to all at once: N clients
    // connecting together cost N * N messages and filled the queues with
    // copies of one document. Now one greeting per period goes to the
    // clients that were there before the newcomers, and not to one that has
    // it waiting still.
    const auto now = Clock::now();
    if (greetAgainDue_ && now >= nextGreetAgain_) {
      greetAgainDue_ = false;
      nextGreetAgain_ = now + kGreetAgainPeriod;
      ++greetRound_;
      const Message greeting = greeting_();
      offerToAll([&](Client& client) {
        return client.greetedForRound_ == greetRound_ || client.offerUnlessWaiting(greeting);
      });
    }
  }
  runningTasks().leave();
}

bool Hub::registerClient(std::shared_ptr<Client> client) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    register_.push_back(std::move(client));
  }
  ready_.notify_one();
  return true;
}

void Hub::unregisterClient(std::shared_ptr<Client> client) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    unregister_.push_back(std::move(client));
  }
  ready_.notify_one();
}

void Hub::exit() {
  {
    std::lock_guard lock(mutex_);
    if (exitRequests_ >= kExitCapacity) return;
    ++exitRequests_;
  }
  ready_.notify_one();
}

bool Hub::offerBroadcast(Message message) {
  {
    std::lock_guard lock(mutex_);
    if (broadcast_.size() >= kBroadcastCapacity) return false;
    broadcast_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

bool Hub::dropOldestBroadcast() {
  std::lock_guard lock(mutex_);
  if (broadcast_.empty()) return false;
  broadcast_.pop_front();
  return true;
}

std::size_t Hub::waitingBroadcasts() {
  std::lock_guard lock(mutex_);
  return broadcast_.size();
}

std::shared_ptr<Hub> newHub(std::function<Message()> greeting) {
  auto hub = std::make_shared<Hub>(std::move(greeting));
  std::lock_guard lock(currentHubMutex);
  currentHub = hub;
  return hub;
}

void broadcastToWebSockets(std::string buf) {
  // Framed here, once, outside the lock: every client that gets the message
  // alone is sent these bytes.
  auto message = std::make_shared<const Frame>(buf);
  std::lock_guard lock(currentHubMutex);
  if (!currentHub) return;
  if (currentHub->offerBroadcast(message)) return;
  currentHub->dropOldestBroadcast();
  static auto& dropped = metrics::counter("ostrivo_broadcasts_dropped_total");
  dropped.fetch_add(1, std::memory_order_relaxed);
  // Log texts kept as they are.
  logLine("Explorer chan full, appending....");
  // Only producers add, and they hold currentHubMutex: there is room now.
  currentHub->offerBroadcast(message);
  logLine("Explorer chan apppend successful");
}

}  // namespace ostrivo
