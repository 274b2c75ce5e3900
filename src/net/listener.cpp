#include "net/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "base/log.hpp"
#include "base/task_count.hpp"
#include "net/proxy_protocol.hpp"

namespace ostrivo {

Listener::Listener(std::vector<asio::io_context*> loops, ListenerOptions options, ReadGraceSweep::EndGrace endGrace,
                   Serve serve)
    : options_(std::move(options)), serve_(std::move(serve)) {
  for (asio::io_context* loop : loops) {
    acceptors_.push_back(std::make_unique<tcp::acceptor>(*loop));
    readGraceSweeps_.push_back(std::make_shared<ReadGraceSweep>(*loop, endGrace));
  }
}

ReadGraceSweep& Listener::readGraceSweep(const asio::any_io_executor& executor) {
  for (auto& sweep : readGraceSweeps_)
    if (sweep->runs(executor)) return *sweep;
  // Connections run on the loops the listener was made with.
  return *readGraceSweeps_.front();
}

beast::error_code Listener::start() {
  runningTasks().enter();
  beast::error_code ec;
  // Every loop has a listening socket of its own on the port (SO_REUSEPORT):
  // the kernel hands each new connection to one of them, so a connection
  // wakes one loop only and lives on it from accept to close. Linux lets
  // only sockets of the same user join the group.
  bool everyAddress = options_.address.empty();
  tcp::endpoint endpoint(asio::ip::address_v6::any(), options_.port);
  if (!everyAddress) {
    endpoint.address(asio::ip::make_address(options_.address, ec));
    if (ec) return stopStarting(ec);
  }
  auto open = [&](tcp::acceptor& listener) {
    listener.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) listener.set_option(asio::ip::v6_only(false), ec);
  };
  auto listen = [&](tcp::acceptor& listener) {
    if (!listener.is_open()) open(listener);
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    // Connections are taken by accept4 once the loop says one waits (accept).
    if (!ec) listener.non_blocking(true, ec);
  };
  tcp::acceptor& first = *acceptors_.front();
  open(first);
  if (ec && everyAddress) {
    // No IPv6 here: listen on every IPv4 interface instead.
    ec.clear();
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), options_.port);
    if (first.is_open()) first.close(ec);
    open(first);
  }
  // A port held by another program, or by another server of ours started
  // on it by mistake, stops this listener with the bind error, as it did
  // before the port's sockets shared it: a socket without SO_REUSEPORT
  // cannot bind beside any other.
  if (!ec) {
    tcp::acceptor probe(first.get_executor());
    open(probe);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && options_.port != 0) probe.bind(endpoint, ec);
  }
  if (!ec) listen(first);
  // A port of 0 (chosen by the system) is the first socket's for the others.
  if (!ec) endpoint.port(first.local_endpoint(ec).port());
  for (std::size_t i = 1; i < acceptors_.size() && !ec; ++i) listen(*acceptors_[i]);
  if (ec) return stopStarting(ec);
  acceptorsRunning_ = acceptors_.size();
  for (auto& acceptor : acceptors_) accept(*acceptor);
  return {};
}

beast::error_code Listener::stopStarting(beast::error_code ec) {
  for (auto& acceptor : acceptors_) {
    beast::error_code ignored;
    if (acceptor->is_open()) acceptor->close(ignored);
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  runningTasks().leave();
  changed_.notify_all();
  return ec;
}

namespace {

// A connection's socket as accept4 made it, non-blocking already, handed to
// Asio as what it is: a descriptor of its own, not a copy of another. Asio
// then neither sets it non-blocking with a call of its own nor takes it out
// of the loop's epoll set before closing it (the close does that), as it
// must for a descriptor it was given from outside.
class AcceptedSocket : public tcp::socket {
 public:
  AcceptedSocket(const asio::any_io_executor& executor, const tcp& protocol, int fd, beast::error_code& ec)
      : tcp::socket(executor) {
    assign(protocol, fd, ec);
    if (ec) return;
    namespace ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
  }
};

// The most connections taken in one turn of the loop before the others wait
// for the next turn: the loop's other connections go on meanwhile.
constexpr int kAcceptsPerTurn = 32;

// How long accepting pauses after a failure that passes (too many open
// files), and while the budget waits for evicted connections to close
// (each close is a turn of its loop away).
constexpr std::chrono::milliseconds kPassingFailureLasts{50};
constexpr std::chrono::milliseconds kClosesLandWithin{2};

}  // namespace

void Listener::accept(tcp::acceptor& acceptor) {
  // The connection stays on the accepting loop. One thread runs each loop,
  // so the steps of a connection never run at the same time: no strand.
  // The loop tells when connections wait; each is taken with its peer's
  // address by one accept4, made non-blocking by it, and the next accept4
  // that finds none is the only one that fails.
  acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), &acceptor](beast::error_code ec) {
    if (ec) {
      if (self->stopping_ || !acceptor.is_open()) return self->acceptorDone("");
      return self->acceptLater(acceptor, kPassingFailureLasts);
    }
    self->acceptWaiting(acceptor);
  });
}

void Listener::acceptWaiting(tcp::acceptor& acceptor) {
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    if (stopping_ || !acceptor.is_open()) return acceptorDone("");
    // Evicted connections are still closing, as many as the budget lets
    // pass it: the newcomers wait in the kernel's queue meanwhile, and the
    // process stays clear of its open-file limit.
    if (options_.budget && !options_.budget->acceptsNow()) return acceptLater(acceptor, kClosesLandWithin);
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return accept(acceptor);
      // A passing failure, such as too many open files: try again shortly.
      int failure = errno;
      if (!acceptFailing_.exchange(true, std::memory_order_relaxed))
        logf("%s accept: %s", options_.name.c_str(), std::generic_category().message(failure).c_str());
      return acceptLater(acceptor, kPassingFailureLasts);
    }
    if (acceptFailing_.load(std::memory_order_relaxed)) acceptFailing_.store(false, std::memory_order_relaxed);
    tcp::endpoint endpoint;
    std::size_t length = std::min<std::size_t>(size, endpoint.capacity());
    std::memcpy(endpoint.data(), &peer, length);
    endpoint.resize(length);
    beast::error_code ec;
    AcceptedSocket socket(acceptor.get_executor(), endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    serve(std::move(socket), endpoint);
  }
  // More may wait: taken at the loop's next turn, after the others' work.
  asio::post(acceptor.get_executor(), [self = shared_from_this(), &acceptor] { self->acceptWaiting(acceptor); });
}

void Listener::acceptLater(tcp::acceptor& acceptor, std::chrono::milliseconds after) {
  auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), after);
  timer->async_wait([self = shared_from_this(), timer, &acceptor](beast::error_code) { self->accept(acceptor); });
}

// Runs on the connection's loop, where every step of its session runs.
void Listener::serve(tcp::socket socket, const tcp::endpoint& peer) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  // The protocol's session registers itself (add); a refused connection
  // is dropped there and its socket closes with it.
  if (options_.proxyFrom && options_.proxyFrom->contains(address)) {
    // A balancer's connection names its client first, before TLS or HTTP.
    return readProxyHeader(std::move(socket), address.to_string(), options_.timeouts.header,
                           [self = shared_from_this()](tcp::socket socket, std::string client) {
                             self->serve_(self, std::move(socket), std::move(client));
                           });
  }
  serve_(shared_from_this(), std::move(socket), address.to_string());
}

void Listener::acceptorDone(const std::string& error) {
  if (acceptorsRunning_.fetch_sub(1) == 1) finish(error);
}

void Listener::finish(const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  if (!error.empty()) logf("%s %s\n", options_.name.c_str(), error.c_str());
  else if (stopping_) logf("%s shutdown OK.", options_.name.c_str());
  else logf("%s return nil.", options_.name.c_str());  // log text kept as it is
  runningTasks().leave();
  changed_.notify_all();
}

bool Listener::add(const std::shared_ptr<Connection>& connection, std::string_view remote) {
  if (options_.budget && !options_.budget->admit(connection, clientKeyOf(remote))) return false;
  {
    std::lock_guard lock(mutex_);
    connections_[connection.get()] = connection;
  }
  // Accepted just before the listener closed: shutdown's pass over the
  // connections may have missed it.
  if (stopping_) connection->closeIfIdle();
  return true;
}

void Listener::remove(Connection* connection) {
  if (options_.budget) options_.budget->leave(connection);
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  if (stopping_) changed_.notify_all();
}

BudgetPlace Listener::handOver(Connection* connection) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  if (stopping_) changed_.notify_all();
  return BudgetPlace(options_.budget, connection);
}

std::size_t Listener::openConnections() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void Listener::setWaiting(Connection* connection, bool waiting) {
  if (options_.budget) options_.budget->setWaiting(connection, waiting);
  // During shutdown a connection closes as soon as it idles.
  if (waiting && stopping_) connection->closeIfIdle();
}

std::string Listener::shutdown(std::chrono::steady_clock::time_point deadline) {
  stopping_ = true;
  // Each acceptor is closed on its own loop, where its accept waits.
  std::vector<std::future<void>> closed;
  for (auto& acceptor : acceptors_) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(acceptor->get_executor(), [&acceptor = *acceptor, done] {
      beast::error_code ignored;
      if (acceptor.is_open()) acceptor.close(ignored);
      done->set_value();
    });
  }
  for (auto& each : closed) each.wait();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [raw, weak] : connections_)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  // A busy one closes once it idles (setWaiting); each one that leaves wakes the wait.
  for (auto& connection : open) connection->closeIfIdle();
  open.clear();
  std::unique_lock lock(mutex_);
  bool done = changed_.wait_until(lock, deadline, [this] {
    if (!finished_) return false;
    for (auto& [raw, weak] : connections_)
      if (!weak.expired()) return false;
    return true;
  });
  return done ? std::string() : "context deadline exceeded";  // log text kept as it is
}

}  // namespace ostrivo
