// HTTP/3 from the network without sockets: datagrams, cut at places the
// input chooses, go the way the engine sends them (their header read
// first), to a real server-side QUIC connection made from the first
// Initial among them. The seed is a real client's first Initial, so the
// handshake's first flight (GnuTLS reading the ClientHello) is reached;
// what follows it is Initial, Handshake and 1-RTT packets or garbage.
#include <fuzzer/FuzzedDataProvider.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/h3/connection.hpp"
#include "http/router.hpp"
#include "net/tls.hpp"

using namespace ostrivo;
using namespace ostrivo::h3;

namespace {

struct Host : ConnectionHost {
  std::size_t sent = 0;
  bool send(const QuicConnection::Batch& batch, const std::uint8_t*) override {
    sent += batch.size;
    return true;
  }
  bool blocked() const override { return false; }
  void whenWritable(std::function<void()> ready) override { ready(); }
  void idIssued(const std::string&, Http3Connection&) override {}
  void idRetired(const std::string&) override {}
  void handshakeDone(Http3Connection&) override {}
  void ended(Http3Connection&) override {}
};

const Router& router() {
  static const Router r = [] {
    Router router;
    router.setNotFound({}, [](Context& ctx) { ctx.send(Status::NotFound, "text/plain", "404"); });
    return router;
  }();
  return r;
}

UdpAddress address(const char* ip, unsigned short port) {
  UdpAddress a;
  auto& in = reinterpret_cast<sockaddr_in&>(a.storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  a.size = sizeof in;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/ostrivo-fuzz-http3-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
  static std::string made = dir;
  std::atexit([] { std::filesystem::remove_all(made); });
  // The default pair the handshake serves.
  std::filesystem::create_directories("cert");
  if (std::system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                  "-keyout cert/localhost.key -out cert/localhost.crt 2>/dev/null") != 0)
    std::abort();
  setPrimaryDomain("localhost");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const QuicTokens tokens(std::string(32, 'k'));
  asio::io_context io;
  Host host;
  Http3Limits limits;
  limits.bodyLimit = 4096;
  limits.quic.maxStreams = 8;
  std::shared_ptr<Http3Connection> connection;
  Datagram datagram;
  datagram.local = address("127.0.0.1", 443);
  datagram.remote = address("127.0.0.1", 50000);
  // The seed's Initial is a datagram of its own: 1200 bytes first.
  bool first = true;
  while (in.remaining_bytes() > 0) {
    std::size_t cut = first ? 1200 : in.ConsumeIntegralInRange<std::size_t>(1, 1500);
    first = false;
    std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(cut);
    datagram.data = bytes.data();
    datagram.size = bytes.size();
    PacketHeader header = readPacketHeader(datagram.data, datagram.size);
    std::uint8_t out[kPacketSize];
    if (header.kind == PacketHeader::Kind::UnsupportedVersion) writeVersionNegotiation(out, sizeof out, header);
    if (header.kind == PacketHeader::Kind::Short)
      writeStatelessReset(out, sizeof out, tokens.resetTokenFor(header.destination), datagram.size);
    if (!connection) {
      if (header.kind != PacketHeader::Kind::Initial) continue;
      connection = std::make_shared<Http3Connection>(host, router(), limits, "127.0.0.1", io.get_executor());
      if (!connection->accept(QuicIdentity{0, &tokens}, datagram, header, makeConnectionId(0), std::nullopt))
        connection.reset();
      continue;
    }
    connection->receive(datagram);
    io.poll();
    io.restart();
    if (connection->ended()) break;
  }
  if (connection && !connection->ended()) connection->close();
  io.poll();
  return 0;
}
