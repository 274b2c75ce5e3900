/*
 * Answers monitoring requests over plain HTTP on a listener of its own. startStatusPage parses the
 * address, binds it and only then starts the accept loop; each accepted connection becomes a
 * session that reads one request, writes one answer and closes. Pages and sessions stay alive
 * through the shared pointers their pending handlers hold, so both must be owned by a shared_ptr
 * before their asynchronous work begins.
 */
#include "app/status_page.hpp"

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "net/listen_address.hpp"

namespace ostrivo {

namespace {

// Set anew for the read and for the write, so a connection may take up to this long for each.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr std::uint64_t kHeadLimit = 8192;

class StatusSession : public std::enable_shared_from_this<StatusSession> {
 public:
  explicit StatusSession(tcp::socket socket) : stream_(std::move(socket)) {}

  void run() {
    parser_.header_limit(kHeadLimit);
    // A request that carries a body fails the read, and the session then closes without an answer.
    parser_.body_limit(0);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }

 private:
  void answer() {
    const auto& req = parser_.get();
    auto& res = response_;
    res.version(req.version());
    // Set after the version, because the Connection header it needs depends on it: HTTP/1.1 has to
    // say "close".
    res.keep_alive(false);
    res.set(http::field::cache_control, "no-cache");
    std::string_view target = req.target();
    // Without a "?" find gives npos and the whole target stays; "/metrics?x=1" becomes "/metrics".
    target = target.substr(0, target.find('?'));
    bool read = req.method() == http::verb::get || req.method() == http::verb::head;
    if (read && target == "/metrics") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res.body() = metrics::render();
    } else if (read && target == "/healthz") {
      // Read once, so the status and the body agree even if shutdown begins between the two.
      bool stopping = metrics::shuttingDown();
      res.result(stopping ? http::status::service_unavailable : http::status::ok);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = stopping ? "shutting down\n" : "ok\n";
    } else {
      // GET of an unknown path gets 404; POST gets 405, even for /metrics.
      res.result(read ? http::status::not_found : http::status::method_not_allowed);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = read ? "not found\n" : "method not allowed\n";
    }
    res.prepare_payload();
    // The body is emptied only after prepare_payload has set Content-Length, so HEAD announces the
    // length that GET would send.
    if (req.method() == http::verb::head) res.body().clear();
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, res, [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    // The peer may be gone already, so an error here changes nothing: the stream is closed next in
    // either case.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  // A member, not a local of answer(): async_write uses the message until it completes, after
  // answer() has returned.
  http::response<http::string_body> response_;
};

}  // namespace

class StatusPage : public std::enable_shared_from_this<StatusPage> {
 public:
  // Accepted sockets take over the acceptor's executor, so the handlers of the page and its
  // sessions share this strand and run one at a time, however many threads run `io`.
  explicit StatusPage(asio::io_context& io) : acceptor_(asio::make_strand(io)) {}

  std::string listen(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before succeeded, so `ec` keeps the first failure. The
    // address option must come before bind; it lets a restarted server bind while old connections
    // linger in TIME_WAIT.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    return ec ? ec.message() : std::string();
  }

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<StatusSession>(std::move(socket))->run();
      // A closed acceptor ends the loop; otherwise it would retry for ever.
      if (!self->acceptor_.is_open()) return;
      if (!ec) return self->accept();
      // A passing failure, such as too many open files: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(self->acceptor_.get_executor(), std::chrono::milliseconds(50));
      // The handler holds the timer too. Otherwise the timer would be destroyed on return, which
      // cancels the wait and calls accept() without the pause.
      timer->async_wait([self, timer](beast::error_code) { self->accept(); });
    });
  }

 private:
  tcp::acceptor acceptor_;
};

std::shared_ptr<StatusPage> startStatusPage(asio::io_context& io, const std::string& listen) {
  auto endpoint = parseListenAddress(listen);
  if (!endpoint) {
    logLine("status_listen \"" + listen + "\" is not an IP address and port (such as 127.0.0.1:9145): no status page");
    return nullptr;
  }
  auto page = std::make_shared<StatusPage>(io);
  std::string error = page->listen(*endpoint);
  if (!error.empty()) {
    logLine("status_listen " + listen + ": " + error + ": no status page");
    return nullptr;
  }
  // Reached only with a listening acceptor, as both failures above return null first.
  page->accept();
  logLine("status page on " + listen + " (/metrics, /healthz)");
  return page;
}

}  // namespace ostrivo
