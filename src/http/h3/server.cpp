// The engine: each loop's table of connection ids, the datagrams that start
// a connection (or get a Retry, a Version Negotiation, a stateless reset),
// the hand-over of a datagram to the loop that owns its connection, and
// shutdown.
#include "http/h3/server.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "http/h3/connection.hpp"
#include "net/client_key.hpp"
#include "net/quic_ids.hpp"
#include "net/udp_listener.hpp"

namespace ostrivo {

using namespace h3;

struct Http3Server::Engine : std::enable_shared_from_this<Engine> {
  struct Loop : ConnectionHost {
    Loop(Engine& engine, std::size_t index, asio::io_context& context)
        : engine(engine), index(index), context(context) {}

    bool send(const QuicConnection::Batch& batch, const std::uint8_t* data) override {
      return engine.udp->send(index, batch.to, batch.from, data, batch.size, batch.segment);
    }
    bool blocked() const override { return engine.udp->blocked(index); }
    void whenWritable(std::function<void()> ready) override { engine.udp->whenWritable(index, std::move(ready)); }
    void idIssued(const std::string& id, Http3Connection& connection) override {
      auto it = all.find(&connection);
      if (it != all.end()) byId[id] = it->second;
    }
    void idRetired(const std::string& id) override { byId.erase(id); }
    void handshakeDone(Http3Connection& connection) override { halfOpen.erase(&connection); }
    void ended(Http3Connection& connection) override { forget(connection); }

    void forget(Http3Connection& connection) {
      auto it = all.find(&connection);
      if (it == all.end()) return;
      std::shared_ptr<Http3Connection> kept = std::move(it->second);
      all.erase(it);
      halfOpen.erase(&connection);
      for (const std::string& id : connection.ids()) {
        auto found = byId.find(id);
        if (found != byId.end() && found->second.get() == &connection) byId.erase(found);
      }
      // The connection may be inside one of its own calls: it goes once
      // they are over.
      asio::post(context, [kept = std::move(kept)] {});
      engine.connectionLeft();
    }

    // A reset or a Version Negotiation per datagram that earns one, this many a second at most.
    bool spendReply() {
      auto now = std::chrono::steady_clock::now();
      double seconds = std::chrono::duration<double>(now - refilled).count();
      refilled = now;
      replyTokens = std::min(100.0, replyTokens + seconds * 100.0);
      if (replyTokens < 1) return false;
      replyTokens -= 1;
      return true;
    }

    Engine& engine;
    std::size_t index;
    asio::io_context& context;
    std::unordered_map<std::string, std::shared_ptr<Http3Connection>> byId;
    std::unordered_map<Http3Connection*, std::shared_ptr<Http3Connection>> all;
    std::unordered_set<Http3Connection*> halfOpen;
    double replyTokens = 100;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kPacketSize);
  };

  Engine(std::vector<asio::io_context*> contexts, const Router& router, Http3Options options)
      : router(router), options(std::move(options)) {
    for (std::size_t i = 0; i < contexts.size(); ++i) loops.push_back(std::make_unique<Loop>(*this, i, *contexts[i]));
    udp = std::make_unique<UdpListener>(
        contexts, this->options.address, this->options.port,
        [this](std::size_t loop, const Datagram& datagram) { receive(*loops[loop], datagram, false); }, nullptr);
  }

  void connectionLeft() {
    if (open.fetch_sub(1) == 1 && stopping) {
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
  }

  void receive(Loop& loop, const Datagram& datagram, bool handedOver) {
    PacketHeader header = readPacketHeader(datagram.data, datagram.size);
    using Kind = PacketHeader::Kind;
    if (header.kind == Kind::Invalid) return;  // not QUIC: ignored
    if (header.kind == Kind::UnsupportedVersion) {
      // Only to a datagram of an Initial's size, so that it amplifies nothing.
      if (datagram.size < 1200 || !loop.spendReply()) return;
      if (std::size_t n = writeVersionNegotiation(loop.out.data(), loop.out.size(), header))
        udp->send(loop.index, datagram.remote, datagram.local, loop.out.data(), n, n);
      return;
    }
    std::string destination(header.destination);
    if (auto it = loop.byId.find(destination); it != loop.byId.end()) {
      std::shared_ptr<Http3Connection> connection = it->second;
      connection->receive(datagram);
      return;
    }
    // A connection of another loop (the client's address changed, and the
    // kernel's hash with it): the datagram goes to the loop that owns it.
    std::optional<std::size_t> owner = loopOfConnectionId(destination, loops.size());
    if (!handedOver && owner && *owner != loop.index && header.kind != Kind::Initial) {
      auto copy = std::make_shared<std::vector<std::uint8_t>>(datagram.data, datagram.data + datagram.size);
      Datagram moved = datagram;
      asio::post(loops[*owner]->context, [self = shared_from_this(), copy, moved, owner = *owner]() mutable {
        moved.data = copy->data();
        self->receive(*self->loops[owner], moved, true);
      });
      return;
    }
    if (header.kind == Kind::Initial) return startConnection(loop, datagram, header);
    if (header.kind == Kind::Short && loop.spendReply()) {
      // A connection this process does not know (it ended, or the server
      // restarted): the peer learns so at once instead of at its idle limit.
      if (std::size_t n = writeStatelessReset(loop.out.data(), loop.out.size(), tokens.resetTokenFor(destination),
                                              datagram.size))
        udp->send(loop.index, datagram.remote, datagram.local, loop.out.data(), n, n);
    }
  }

  void startConnection(Loop& loop, const Datagram& datagram, const PacketHeader& header) {
    if (stopping || datagram.size < 1200) return;
    std::string address = datagram.remote.bytes();
    std::optional<std::string> original;
    if (!header.token.empty()) original = tokens.checkRetryToken(header.token, address, QuicTokens::Clock::now());
    if (!original && loop.halfOpen.size() >= options.retryAfterHalfOpen) {
      // Many handshakes at once: a new client proves its address first,
      // with a Retry that costs us no state.
      std::string newId = makeConnectionId(loop.index);
      std::string token = tokens.makeRetryToken(address, header.destination, QuicTokens::Clock::now());
      if (std::size_t n = writeRetry(loop.out.data(), loop.out.size(), header, newId, token))
        udp->send(loop.index, datagram.remote, datagram.local, loop.out.data(), n, n);
      return;
    }
    std::string remote = datagram.remote.ipText();
    Http3Limits limits;
    limits.quic.maxStreams = options.maxStreams;
    // Twice the idle time: the connection's own check ends it at the idle
    // time when no stream is open, and a stream of events at the idle time
    // with nothing to say; this is for a peer that has gone.
    limits.quic.idle = 2 * options.timeouts.idle;
    limits.quic.handshake = options.timeouts.tlsHandshake;
    limits.bodyLimit = options.bodyLimit;
    const auto client = clientKeyOf(remote);
    limits.client = {options.budget.get(), client};
    limits.timeouts = options.timeouts;
    limits.minimumRate = options.minimumRate;
    auto connection = std::make_shared<Http3Connection>(loop, router, limits, remote, loop.context.get_executor());
    // Counted like any connection; one the budget refuses is not answered
    // (the client tries again later).
    if (options.budget && !options.budget->admit(connection, client)) return;
    std::string id = makeConnectionId(loop.index);
    loop.all[connection.get()] = connection;
    loop.byId[id] = connection;
    // The client's Initials repeat the id it chose until it hears from us.
    loop.byId[std::string(header.destination)] = connection;
    connection->addAlias(std::string(header.destination));
    loop.halfOpen.insert(connection.get());
    ++open;
    if (!connection->accept(QuicIdentity{loop.index, &tokens}, datagram, header, id, original))
      loop.forget(*connection);
  }

  const Router& router;
  Http3Options options;
  QuicTokens tokens;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<UdpListener> udp;
  std::atomic<std::size_t> open{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable changed;
};

Http3Server::Http3Server(std::vector<asio::io_context*> loops, const Router& router, Http3Options options)
    : engine_(std::make_shared<Engine>(std::move(loops), router, std::move(options))) {}

Http3Server::~Http3Server() = default;

beast::error_code Http3Server::start() { return engine_->udp->start(); }

std::size_t Http3Server::openConnections() const { return engine_->open.load(); }

std::string Http3Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  Engine& engine = *engine_;
  engine.stopping = true;
  auto onEveryLoop = [&engine](auto step) {
    std::vector<std::future<void>> done;
    for (auto& loop : engine.loops) {
      auto promise = std::make_shared<std::promise<void>>();
      done.push_back(promise->get_future());
      asio::post(loop->context, [&loop = *loop, promise, step] {
        std::vector<std::shared_ptr<Http3Connection>> connections;
        for (auto& [raw, connection] : loop.all) connections.push_back(connection);
        for (auto& connection : connections) step(*connection);
        promise->set_value();
      });
    }
    for (auto& each : done) each.wait();
  };
  // GOAWAY: an idle connection closes at once, a busy one once its streams are done.
  onEveryLoop([](Http3Connection& connection) { connection.closeIfIdle(); });
  bool done;
  {
    std::unique_lock lock(engine.mutex);
    done = engine.changed.wait_until(lock, deadline, [&engine] { return engine.open == 0; });
  }
  onEveryLoop([](Http3Connection& connection) { connection.close(false); });
  engine.udp->stop();
  return done ? std::string() : "context deadline exceeded";  // as the TCP listeners say it
}

}  // namespace ostrivo
