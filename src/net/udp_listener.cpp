#include "net/udp_listener.hpp"

#include <arpa/inet.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <future>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace ostrivo {

std::string UdpAddress::ipText() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (storage.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    else inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

std::string UdpAddress::bytes() const {
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    return std::string(reinterpret_cast<const char*>(&a.sin_addr), 4) +
           std::string(reinterpret_cast<const char*>(&a.sin_port), 2);
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
  return std::string(reinterpret_cast<const char*>(&a.sin6_addr), 16) +
         std::string(reinterpret_cast<const char*>(&a.sin6_port), 2);
}

namespace {

// Datagrams read per call and the room for each: QUIC packets from clients
// fit in 1500 bytes; a larger datagram is cut and fails to decrypt.
constexpr std::size_t kReadBatch = 32;
constexpr std::size_t kSlotSize = 2048;
// Room for the one control message a read carries: the destination address.
constexpr std::size_t kReadControl = CMSG_SPACE(sizeof(in6_pktinfo));
// A send's control messages: the segment size and the source address.
constexpr std::size_t kSendControl = CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo));

// The address a datagram came to, from its control message, with the
// socket's port; false when the kernel gave none.
bool destinationOf(msghdr& message, const UdpAddress& socket, UdpAddress& local) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && socket.storage.ss_family == AF_INET6) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in6 a = reinterpret_cast<const sockaddr_in6&>(socket.storage);
      a.sin6_addr = info.ipi6_addr;
      // A link-local address means something only with its interface.
      a.sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? info.ipi6_ifindex : 0;
      std::memcpy(&local.storage, &a, sizeof a);
      local.size = sizeof a;
      return true;
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && socket.storage.ss_family == AF_INET) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in a = reinterpret_cast<const sockaddr_in&>(socket.storage);
      a.sin_addr = info.ipi_addr;
      std::memcpy(&local.storage, &a, sizeof a);
      local.size = sizeof a;
      return true;
    }
  }
  return false;
}

// A send's control data into `control` (kSendControl bytes): the segment
// size when `segment` is not 0, the source address when `from` names one.
// Puts one control message of `value` at `c`; the next one's place.
template <class Value>
cmsghdr* putControl(msghdr& message, cmsghdr* c, int level, int type, const Value& value, std::size_t& used) {
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof value);
  std::memcpy(CMSG_DATA(c), &value, sizeof value);
  used += CMSG_SPACE(sizeof value);
  return CMSG_NXTHDR(&message, c);
}

// Its length.
std::size_t sendControl(char* control, const UdpAddress& from, std::uint16_t segment) {
  std::memset(control, 0, kSendControl);
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = kSendControl;
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  if (segment != 0) c = putControl(message, c, SOL_UDP, UDP_SEGMENT, segment, used);
  if (from.storage.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from.storage);
    if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) return used;
    // An IPv4-mapped source on a socket of both families is the IPv4 one.
    in6_pktinfo info{};
    info.ipi6_addr = a.sin6_addr;
    info.ipi6_ifindex = a.sin6_scope_id;
    putControl(message, c, IPPROTO_IPV6, IPV6_PKTINFO, info, used);
  } else if (from.storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from.storage);
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) return used;
    in_pktinfo info{};
    info.ipi_spec_dst = a.sin_addr;
    putControl(message, c, IPPROTO_IP, IP_PKTINFO, info, used);
  }
  return used;
}

}  // namespace

struct UdpListener::Socket {
  explicit Socket(asio::io_context& loop) : socket(loop) {}
  asio::ip::udp::socket socket;
  UdpAddress local;
  std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(kReadBatch * kSlotSize);
  alignas(cmsghdr) char controls[kReadBatch][kReadControl];
  // Packets a full send buffer did not take, and what waits for them to go.
  std::vector<std::uint8_t> pending;
  UdpAddress pendingTo, pendingFrom;
  std::size_t pendingSegment = 0;
  std::vector<std::function<void()>> ready;
};

UdpListener::UdpListener(std::vector<asio::io_context*> loops, std::string address, unsigned short port,
                         Receive receive, BatchDone batchDone)
    : loops_(std::move(loops)),
      address_(std::move(address)),
      port_(port),
      receive_(std::move(receive)),
      batchDone_(std::move(batchDone)) {
  for (asio::io_context* loop : loops_) sockets_.push_back(std::make_unique<Socket>(*loop));
}

UdpListener::~UdpListener() = default;

beast::error_code UdpListener::start() {
  beast::error_code ec;
  asio::ip::udp::endpoint endpoint(asio::ip::address_v6::any(), port_);
  if (!address_.empty()) {
    endpoint.address(asio::ip::make_address(address_, ec));
    if (ec) return ec;
  }
  auto open = [&](asio::ip::udp::socket& socket) {
    socket.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
  };
  open(sockets_.front()->socket);
  if (ec && address_.empty()) {
    // No IPv6 here: every IPv4 interface instead.
    ec.clear();
    endpoint = asio::ip::udp::endpoint(asio::ip::address_v4::any(), port_);
    beast::error_code ignored;
    sockets_.front()->socket.close(ignored);
    open(sockets_.front()->socket);
  }
  // A port another program holds stops the start, as for TCP: a socket
  // without SO_REUSEPORT cannot bind beside any other, and this probe
  // without it fails beside a holder of any kind.
  if (!ec && port_ != 0) {
    asio::ip::udp::socket probe(sockets_.front()->socket.get_executor());
    open(probe);
    if (!ec) probe.bind(endpoint, ec);
  }
  for (auto& each : sockets_) {
    if (ec) break;
    if (!each->socket.is_open()) open(each->socket);
    if (!ec) each->socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    // Bursts of Initials and of many streams' packets come at once.
    if (!ec) each->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    if (!ec) each->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    // Each read says the address it came to (an IPv4 one as IPv4-mapped on
    // a socket of both families), which the answers go out from.
    if (!ec && endpoint.address().is_v6())
      each->socket.set_option(asio::detail::socket_option::boolean<IPPROTO_IPV6, IPV6_RECVPKTINFO>(true), ec);
    if (!ec && endpoint.address().is_v4())
      each->socket.set_option(asio::detail::socket_option::boolean<IPPROTO_IP, IP_PKTINFO>(true), ec);
    if (!ec) each->socket.bind(endpoint, ec);
    if (!ec) each->socket.non_blocking(true, ec);
    // The port the system chose for the first is the others' too.
    if (!ec && endpoint.port() == 0) endpoint.port(each->socket.local_endpoint(ec).port());
    if (!ec) {
      auto local = each->socket.local_endpoint(ec);
      std::memcpy(&each->local.storage, local.data(), local.size());
      each->local.size = static_cast<socklen_t>(local.size());
    }
  }
  if (ec) {
    for (auto& each : sockets_) {
      beast::error_code ignored;
      if (each->socket.is_open()) each->socket.close(ignored);
    }
    return ec;
  }
  for (std::size_t i = 0; i < sockets_.size(); ++i) read(i);
  return {};
}

void UdpListener::read(std::size_t index) {
  Socket& s = *sockets_[index];
  s.socket.async_wait(asio::ip::udp::socket::wait_read, [this, index](beast::error_code ec) {
    if (ec || stopping_) return;
    Socket& s = *sockets_[index];
    mmsghdr messages[kReadBatch];
    iovec vectors[kReadBatch];
    sockaddr_storage from[kReadBatch];
    // A few batches per wake-up, then the loop's other work gets its turn.
    for (int round = 0; round < 8; ++round) {
      for (std::size_t i = 0; i < kReadBatch; ++i) {
        vectors[i] = iovec{s.buffers.data() + i * kSlotSize, kSlotSize};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_control = s.controls[i];
        messages[i].msg_hdr.msg_controllen = kReadControl;
      }
      int n = recvmmsg(s.socket.native_handle(), messages, kReadBatch, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        Datagram datagram;
        datagram.data = s.buffers.data() + static_cast<std::size_t>(i) * kSlotSize;
        datagram.size = messages[i].msg_len;
        if (!destinationOf(messages[i].msg_hdr, s.local, datagram.local)) datagram.local = s.local;
        std::memcpy(&datagram.remote.storage, &from[i], messages[i].msg_hdr.msg_namelen);
        datagram.remote.size = messages[i].msg_hdr.msg_namelen;
        if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // no QUIC packet is this large
        receive_(index, datagram);
      }
      if (static_cast<std::size_t>(n) < kReadBatch) break;
    }
    if (batchDone_) batchDone_(index);
    read(index);
  });
}

bool UdpListener::send(std::size_t loop, const UdpAddress& to, const UdpAddress& from, const std::uint8_t* data,
                       std::size_t size, std::size_t segment) {
  Socket& s = *sockets_[loop];
  if (size == 0) return true;
  // A batch waits already: the socket is full, and these would only be lost.
  if (!s.pending.empty()) return false;
  std::size_t sent = transmit(s, to, from, data, size, segment);
  if (sent == size) return true;
  // The buffer is full: the rest waits (this one batch of the loop's), and
  // goes out before anything else once the socket can take it.
  s.pending.assign(data + sent, data + size);
  s.pendingTo = to;
  s.pendingFrom = from;
  s.pendingSegment = segment;
  awaitWritable(loop);
  return false;
}

bool UdpListener::blocked(std::size_t loop) const { return !sockets_[loop]->pending.empty(); }

void UdpListener::whenWritable(std::size_t loop, std::function<void()> ready) {
  Socket& s = *sockets_[loop];
  if (s.pending.empty()) return asio::post(s.socket.get_executor(), std::move(ready));
  s.ready.push_back(std::move(ready));
}

void UdpListener::awaitWritable(std::size_t loop) {
  Socket& s = *sockets_[loop];
  s.socket.async_wait(asio::ip::udp::socket::wait_write, [this, loop](beast::error_code ec) {
    if (ec || stopping_) return;
    Socket& s = *sockets_[loop];
    std::size_t sent = transmit(s, s.pendingTo, s.pendingFrom, s.pending.data(), s.pending.size(), s.pendingSegment);
    if (sent < s.pending.size()) {
      s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(sent));
      return awaitWritable(loop);
    }
    s.pending.clear();
    // The connections that waited write again, in turn.
    auto ready = std::move(s.ready);
    s.ready.clear();
    for (auto& each : ready) each();
  });
}

std::size_t UdpListener::transmit(Socket& s, const UdpAddress& to, const UdpAddress& from, const std::uint8_t* data,
                                  std::size_t size, std::size_t segment) {
  int fd = s.socket.native_handle();
  auto full = [] { return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS; };
  if (size > segment && segmentation_) {
    iovec vector{const_cast<std::uint8_t*>(data), size};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.get());
    message.msg_namelen = to.size;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[kSendControl];
    message.msg_control = control;
    message.msg_controllen = sendControl(control, from, static_cast<std::uint16_t>(segment));
    for (;;) {
      if (syscalls_.sendmsg(fd, &message, MSG_DONTWAIT) >= 0) return size;
      if (errno == EINTR) continue;
      break;
    }
    if (full()) return 0;
    // EIO: the device cannot segment; EINVAL, ENOPROTOOPT: the kernel
    // cannot; EMSGSIZE: this run is too long for one send (they go one by
    // one below). Other errors lose these packets only (QUIC resends).
    // An EINVAL may be the source address's (one the host no longer has):
    // then the packets go one by one below and are lost there too, without
    // giving up segmentation for every other client.
    bool named = message.msg_controllen > CMSG_SPACE(sizeof(std::uint16_t));
    if (errno == EIO || errno == ENOPROTOOPT || (errno == EINVAL && !named)) segmentation_ = false;
    else if (errno != EMSGSIZE && errno != EINVAL) return size;
  }
  constexpr std::size_t kMax = 64;
  mmsghdr messages[kMax];
  iovec vectors[kMax];
  // The same source address for every packet.
  alignas(cmsghdr) char control[kSendControl];
  std::size_t controlSize = sendControl(control, from, 0);
  std::size_t count = 0, first = 0;  // `first`: the offset of messages[0]'s packet
  for (std::size_t at = 0; at < size; at += segment) {
    if (count == 0) first = at;
    vectors[count] = iovec{const_cast<std::uint8_t*>(data + at), std::min(segment, size - at)};
    messages[count] = mmsghdr{};
    messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
    messages[count].msg_hdr.msg_namelen = to.size;
    messages[count].msg_hdr.msg_iov = &vectors[count];
    messages[count].msg_hdr.msg_iovlen = 1;
    if (controlSize > 0) {
      messages[count].msg_hdr.msg_control = control;
      messages[count].msg_hdr.msg_controllen = controlSize;
    }
    if (++count == kMax || at + segment >= size) {
      std::size_t sent = 0;
      while (sent < count) {
        int n = syscalls_.sendmmsg(fd, messages + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && full()) return first + sent * segment;
        // Another error loses this packet only.
        sent += n > 0 ? static_cast<std::size_t>(n) : 1;
      }
      count = 0;
    }
  }
  return size;
}

void UdpListener::stop() {
  stopping_ = true;
  std::vector<std::future<void>> closed;
  for (auto& each : sockets_) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(each->socket.get_executor(), [&socket = each->socket, done] {
      beast::error_code ignored;
      if (socket.is_open()) socket.close(ignored);
      done->set_value();
    });
  }
  for (auto& each : closed) each.wait();
}

}  // namespace ostrivo
