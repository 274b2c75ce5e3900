// The HTTP and HTTPS listeners as the application starts them: each accepted
// connection is served by the protocol it speaks. Plain connections speak
// HTTP/1.1; on HTTPS the TLS handshake comes first, then the ACME TLS-ALPN-01
// check and the protocol the client chose by ALPN (h2 or HTTP/1.1). Both
// hand every request to the one router.
#pragma once
#include "prelude.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/h3/server.hpp"
#include "http/request_steps.hpp"
#include "http/router.hpp"
#include "net/listener.hpp"

namespace ostrivo {

struct ServerOptions {
  std::string name;  // "http" or "https", used in the log lines
  unsigned short port = 0;
  std::string address;  // the IP address to listen on; empty: every address
  ssl::context* tls = nullptr;  // null for plain HTTP
  std::uint64_t bodyLimit = kRequestBodyLimit;
  ConnectionTimeouts timeouts;
  MinimumRate minimumRate;
  std::shared_ptr<ConnectionBudget> budget;  // null: no limit
  // Balancers whose connections begin with a PROXY protocol header.
  std::shared_ptr<const AddressRanges> proxyFrom;
  // HTTPS only: clients that choose "h2" are served over HTTP/2, with at
  // most this many streams at once per connection.
  bool http2 = false;
  std::uint32_t http2MaxStreams = 100;
  // HTTPS only: HTTP/3 on the same address and port (UDP), with
  // http2MaxStreams streams at once; answers over TCP announce it.
  bool http3 = false;
};

class HttpServer {
 public:
  // Every loop accepts from the one listening port, and a connection runs
  // on the loop that accepted it.
  HttpServer(std::vector<asio::io_context*> loops, const Router& router, ServerOptions options);

  // The server task: counts itself, listens, accepts until shut down. The
  // error when the port cannot be had.
  beast::error_code start();
  // Whether the error start() gave was the UDP port's (HTTP/3).
  bool failedOverUdp() const { return failedOverUdp_; }
  // Stops listening, closes idle connections (and each active one once it
  // idles) and waits for them until the deadline; returns an error text,
  // empty when all ended in time.
  std::string shutdown(std::chrono::steady_clock::time_point deadline);
  // The HTTP connections open now (WebSocket connections have left), QUIC's included.
  std::size_t openConnections();

 private:
  std::shared_ptr<Listener> listener_;
  std::unique_ptr<Http3Server> http3_;
  unsigned short port_ = 0;
  bool failedOverUdp_ = false;
};

}  // namespace ostrivo
