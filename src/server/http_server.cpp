#include "server/http_server.hpp"

#include "base/log.hpp"
#include "http/h1/session.hpp"
#include "http/h2/session.hpp"
#include "net/acme_challenges.hpp"
#include "net/tls.hpp"
#include "net/tls_stream.hpp"

namespace ostrivo {

namespace {

// An HTTPS connection until its TLS handshake is done, registered with the
// listener (and its budget) like any connection; then the protocol the
// client chose registers it anew under its own session.
class TlsHandshake : public Connection, public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(std::shared_ptr<Listener> listener, tcp::socket socket, ssl::context& tls, std::string remote)
      : listener_(std::move(listener)),
        stream_(std::move(socket), tls.native_handle()),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)) {}
  ~TlsHandshake() override { listener_->remove(this); }
  const std::string& remote() const { return remote_; }

  // A handshake waits for the client like an idle connection does.
  void closeIfIdle() override { evict(); }
  void evict() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->done_) self->closeSocket();
    });
  }

  template <class ChooseProtocol>
  void run(ChooseProtocol choose) {
    // One timer for the whole handshake, not the stream's own, which is
    // armed and cancelled again for each read and send of it.
    timer_.expires_after(listener_->timeouts().tlsHandshake);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec && !self->done_) {
        self->timedOut_ = true;
        self->closeSocket();
      }
    });
    stream_.async_handshake([self = shared_from_this(), choose](beast::error_code ec) {
      self->timer_.cancel();
      if (ec && self->timedOut_) ec = beast::error::timeout;
      if (ec) {
        // A client that gave up, or was too slow, is no error worth a line.
        if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != beast::error::timeout)
          logf("http: TLS handshake error from %s: %s", self->remote_.c_str(), ec.message().c_str());
        return self->closeSocket();
      }
      self->done_ = true;
      self->listener_->remove(self.get());
      // A CA validating a TLS-ALPN-01 challenge has seen what it came for.
      if (isAcmeValidationHandshake(self->stream_.native_handle())) return self->shutdown();
      choose(std::move(self->stream_), std::move(self->remote_));
    });
  }

 private:
  void shutdown() {
    // The peer's close_notify is waited for no longer than a send.
    beast::get_lowest_layer(stream_).expires_after(listener_->timeouts().send);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
  }
  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  std::shared_ptr<Listener> listener_;
  TlsStream stream_;
  asio::steady_timer timer_;  // the handshake's time limit
  std::string remote_;
  bool done_ = false;
  bool timedOut_ = false;
};

}  // namespace

// What serves a listener's connections; shared by them, so that it lasts
// as long as the last one.
struct Protocols {
  const Router& router;
  ServerOptions options;

  // Runs on the connection's loop.
  void serve(const std::shared_ptr<Listener>& listener, tcp::socket socket, std::string remote) const {
    if (!options.tls) return serveHttp1(listener, router, options.bodyLimit, std::move(socket), std::move(remote));
    auto handshake = std::make_shared<TlsHandshake>(listener, std::move(socket), *options.tls, std::move(remote));
    if (!listener->add(handshake, handshake->remote())) return;
    handshake->run([protocols = this, listener](TlsStream&& stream, std::string remote) {
      protocols->choose(listener, std::move(stream), std::move(remote));
    });
  }

  // The protocol the client chose by ALPN.
  void choose(const std::shared_ptr<Listener>& listener, TlsStream&& stream, std::string remote) const {
    if (options.http2 && negotiatedHttp2(stream.native_handle())) {
      Http2Limits limits;
      limits.bodyLimit = options.bodyLimit;
      limits.maxStreams = options.http2MaxStreams;
      return serveHttp2(listener, router, limits, std::move(stream), std::move(remote));
    }
    serveHttp1(listener, router, options.bodyLimit, std::move(stream), std::move(remote));
  }
};

HttpServer::HttpServer(std::vector<asio::io_context*> loops, const Router& router, ServerOptions options) {
  auto protocols = std::make_shared<const Protocols>(Protocols{router, options});
  ListenerOptions listen{options.name,         options.port,   options.address,  options.timeouts,
                         options.minimumRate,  options.budget, options.proxyFrom};
  listener_ = std::make_shared<Listener>(
      loops, std::move(listen), http1ReadGraceEnd(options.tls != nullptr),
      [protocols](const std::shared_ptr<Listener>& listener, tcp::socket socket, std::string remote) {
        protocols->serve(listener, std::move(socket), std::move(remote));
      });
  port_ = options.port;
  if (options.tls && options.http3) {
    http3_ = std::make_unique<Http3Server>(loops, router,
                                           Http3Options{.address = options.address,
                                                        .port = options.port,
                                                        .bodyLimit = options.bodyLimit,
                                                        .maxStreams = options.http2MaxStreams,
                                                        .timeouts = options.timeouts,
                                                        .minimumRate = options.minimumRate,
                                                        .budget = options.budget});
  }
}

beast::error_code HttpServer::start() {
  if (beast::error_code failed = listener_->start()) return failed;
  if (!http3_) return {};
  // The UDP side opens with the TCP one, on the port the TCP side has.
  // A failure stops the start (the TCP side is left to the exit: its
  // shutdown would wait on loops that do not run yet).
  if (beast::error_code failed = http3_->start()) {
    failedOverUdp_ = true;
    return failed;
  }
  announceHttp3(port_);
  return {};
}

std::string HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::string failed = listener_->shutdown(deadline);
  if (http3_) {
    std::string quicFailed = http3_->shutdown(deadline);
    if (failed.empty()) failed = quicFailed;
  }
  return failed;
}

std::size_t HttpServer::openConnections() {
  return listener_->openConnections() + (http3_ ? http3_->openConnections() : 0);
}

}  // namespace ostrivo
