// An answer that goes on after its head, over HTTP/1.1: a real listener on
// the loopback address and a client socket that reads as the case says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "server/http_server.hpp"
#include "support/event_route.hpp"

using namespace ostrivo;

namespace {

unsigned short freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A plain HTTP listener with one route of events, on a thread of its own.
class EventServer {
 public:
  explicit EventServer(std::chrono::milliseconds sendTimeout) {
    events_.addTo(router_, "/events");
    ServerOptions options;
    options.name = "http";
    options.port = freeLoopbackPort();
    options.timeouts.send = sendTimeout;
    port_ = options.port;
    server_ = std::make_shared<HttpServer>(std::vector<asio::io_context*>{&io_}, router_, options);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EventServer() {
    server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    io_.stop();
    thread_.join();
  }

  // A client whose receive buffer is small, so that what it does not read
  // soon holds up the server's writes; returns once the stream is open.
  int openStream() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(waitUntil([&] { return opened(); }, std::chrono::seconds(10)));
    return fd;
  }
  // The stream may be used from any thread (it is set once, before
  // openStream returns).
  void send(std::string piece) { events_.stream->send(std::move(piece)); }
  bool opened() {
    std::promise<bool> seen;
    asio::post(io_, [&] { seen.set_value(events_.stream != nullptr); });
    return seen.get_future().get();
  }
  bool closed() {
    std::promise<bool> seen;
    asio::post(io_, [&] { seen.set_value(events_.closed); });
    return seen.get_future().get();
  }
  template <class Probe>
  static bool waitUntil(Probe probe, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!probe()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  asio::io_context io_;
  Router router_;
  EventRoute events_;
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Reads what has come, without waiting; false once the server has closed.
bool readWaiting(int fd, std::string& into, std::size_t most) {
  char buffer[8192];
  while (most > 0) {
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, most), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    into.append(buffer, static_cast<std::size_t>(n));
    most -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// More than the kernel's socket buffers hold on the loopback interface
// (several MiB), so that a client that does not read holds the write up.
constexpr std::size_t kStallingPiece = 16 * 1024 * 1024;

TEST(HttpEvents, AClientThatStopsReadingIsCutBySendTimeoutOnceAWriteStalls) {
  EventServer server(std::chrono::milliseconds(300));
  int fd = server.openStream();
  // One piece, written while nothing waits behind it: only the send time
  // limit can end the stream (the idle limit is minutes away).
  server.send(std::string(kStallingPiece, 'e'));
  EXPECT_TRUE(EventServer::waitUntil([&] { return server.closed(); }, std::chrono::seconds(10)));
  ::close(fd);
}

TEST(HttpEvents, WhatWaitsBehindAStalledWriteIsBounded) {
  EventServer server(std::chrono::minutes(1));
  int fd = server.openStream();
  server.send(std::string(kStallingPiece, 'e'));
  // The pieces are taken in order on the connection's loop, before it
  // answers closed(): up to the backlog they wait...
  const std::string piece(64 * 1024, 'e');
  for (std::size_t queued = 0; queued < kAnswerStreamBacklog; queued += piece.size()) server.send(piece);
  EXPECT_FALSE(server.closed());
  // ...one byte more lets the client go, long before the send time limit.
  server.send("x");
  EXPECT_TRUE(server.closed());
  ::close(fd);
}

TEST(HttpEvents, AClientThatReadsSlowlyButSteadilyGetsEveryByte) {
  EventServer server(std::chrono::milliseconds(300));
  int fd = server.openStream();
  // One large piece read 64 KiB every 10 ms: its write waits on the client
  // for several times the send time limit in all, but it keeps moving.
  const std::size_t total = kStallingPiece / 2;
  server.send(std::string(total, 'e'));
  std::string got;
  auto bodyOf = [&got] {
    auto head = got.find("\r\n\r\n");
    return head == std::string::npos ? 0 : got.size() - head - 4;
  };
  auto started = std::chrono::steady_clock::now();
  for (bool open = true;
       open && bodyOf() < total && std::chrono::steady_clock::now() - started < std::chrono::seconds(60);) {
    open = readWaiting(fd, got, 64 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(server.closed());
  ::close(fd);
  EXPECT_EQ(bodyOf(), total);
}
