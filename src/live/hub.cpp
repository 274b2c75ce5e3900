#include "live/hub.hpp"

#include "server/metrics.hpp"
#include "server/task_count.hpp"

namespace ostrivo {

namespace {
std::mutex broadcast_mutex;
// The system-wide broadcast queue is the one hub's.
std::shared_ptr<Hub> Broadcast;
}  // namespace

bool Client::offer(const Message& message) {
  bool wakeWriter = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    if (send_.size() >= kSendCapacity) return false;
    send_.push_back(message);
    wakeWriter = !writerAwake_;
    writerAwake_ = true;
  }
  if (wakeWriter) wake();
  return true;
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

std::deque<Message> Client::takeAll(bool& closed) {
  std::lock_guard lock(mutex_);
  std::deque<Message> taken;
  taken.swap(send_);
  closed = closed_;
  if (taken.empty() && !closed_) writerAwake_ = false;
  return taken;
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

void Hub::run() {
  static auto& droppedClients = metrics::counter("ostrivo_websocket_clients_dropped_total");
  adjThreadCnt(1);
  while (true) {
    std::deque<std::shared_ptr<Client>> added, removed;
    Message message;
    bool stop = false;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock,
                  [&] { return !register_.empty() || !unregister_.empty() || !broadcast_.empty() || exitSig_ > 0; });
      added.swap(register_);
      removed.swap(unregister_);
      if (exitSig_ > 0) {
        --exitSig_;
        stopped_ = true;
        stop = true;
      } else if (!broadcast_.empty()) {
        message = std::move(broadcast_.front());
        broadcast_.pop_front();
      }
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
    if (!message) continue;
    // Never wait for a client: one whose queue is full is dropped.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->offer(message)) {
        ++it;
      } else {
        (*it)->closeSend();
        it = clients_.erase(it);
        droppedClients.fetch_add(1, std::memory_order_relaxed);
      }
    }
    clientCount_.store(clients_.size(), std::memory_order_relaxed);
  }
  adjThreadCnt(-1);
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
    if (exitSig_ >= kExitCapacity) return;
    ++exitSig_;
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

std::shared_ptr<Hub> newHub() {
  auto hub = std::make_shared<Hub>();
  std::lock_guard lock(broadcast_mutex);
  Broadcast = hub;
  return hub;
}

void SendToAllWebSocket(std::string buf) {
  std::lock_guard lock(broadcast_mutex);
  if (!Broadcast) return;
  auto message = std::make_shared<const std::string>(std::move(buf));
  if (Broadcast->offerBroadcast(message)) return;
  Broadcast->dropOldestBroadcast();
  static auto& dropped = metrics::counter("ostrivo_broadcasts_dropped_total");
  dropped.fetch_add(1, std::memory_order_relaxed);
  logLine("Explorer chan full, appending....");
  // Only producers add, and they hold broadcast_mutex: there is room now.
  Broadcast->offerBroadcast(message);
  logLine("Explorer chan apppend successful");
}

}  // namespace ostrivo
