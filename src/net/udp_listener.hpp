// The UDP side of the HTTPS port: one socket per networking loop, all bound
// to the port with SO_REUSEPORT. The kernel hashes a client's address and
// port to one socket, so a client's datagrams wake one loop. Reads take
// many datagrams per call (recvmmsg); sends give the kernel a run of
// packets at once (UDP_SEGMENT), falling back to one send per packet where
// the kernel or the path cannot. Each read learns the address the datagram
// came to (IP_PKTINFO / IPV6_PKTINFO), and a send names it as its source:
// on a host of several addresses, a socket bound to every address would
// otherwise answer from whichever the route prefers, and the client drops
// what does not come from the address it sent to.
#pragma once
#include "prelude.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrivo {

struct UdpAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // The IP address as the logs show it (an IPv4-mapped one as IPv4).
  std::string ipText() const;
  // The address and port as bytes, for tokens bound to a client's address.
  std::string bytes() const;
};

struct Datagram {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // `local`: the address and port it came to (the socket's own address
  // where the kernel did not say).
  UdpAddress local, remote;
};

class UdpListener {
 public:
  // Runs on loop `loop`'s thread for each datagram read there.
  using Receive = std::function<void(std::size_t loop, const Datagram& datagram)>;
  // Runs after each batch of reads on a loop: time to send what they caused.
  using BatchDone = std::function<void(std::size_t loop)>;

  UdpListener(std::vector<asio::io_context*> loops, std::string address, unsigned short port, Receive receive,
              BatchDone batchDone);
  ~UdpListener();

  // Binds every loop's socket and starts reading; the bind's error otherwise
  // (nothing is left open then).
  beast::error_code start();
  // Stops reading and closes the sockets, each on its own loop; waits.
  void stop();

  // Sends `size` bytes of packets from loop `loop`'s socket to `to`, from
  // the local address `from` (a Datagram's `local`; empty: the kernel's
  // choice): each packet `segment` bytes, the last perhaps shorter. True
  // when they went out (an error other than a full buffer loses them: QUIC
  // resends what was lost). False when the socket's buffer is full: what
  // it did not take is kept, one batch per loop, and goes out first once
  // the socket is writable; while it waits, a send keeps nothing and
  // returns false (see blocked() and whenWritable()).
  bool send(std::size_t loop, const UdpAddress& to, const UdpAddress& from, const std::uint8_t* data,
            std::size_t size, std::size_t segment);
  // A batch waits for loop `loop`'s socket: new packets would only be lost.
  bool blocked(std::size_t loop) const;
  // Runs `ready` on the loop once no batch waits (soon when none does).
  void whenWritable(std::size_t loop, std::function<void()> ready);

  // The system calls that send; tests put theirs in before start().
  struct Syscalls {
    ssize_t (*sendmsg)(int, const msghdr*, int) = ::sendmsg;
    int (*sendmmsg)(int, mmsghdr*, unsigned, int) = ::sendmmsg;
  };
  void setSyscalls(Syscalls syscalls) { syscalls_ = syscalls; }

  std::size_t loopCount() const { return sockets_.size(); }
  asio::io_context& loop(std::size_t index) { return *loops_[index]; }

 private:
  struct Socket;
  void read(std::size_t index);
  // Packets to the socket until its buffer is full; the bytes it took.
  std::size_t transmit(Socket& s, const UdpAddress& to, const UdpAddress& from, const std::uint8_t* data,
                       std::size_t size, std::size_t segment);
  void awaitWritable(std::size_t loop);

  std::vector<asio::io_context*> loops_;
  std::string address_;
  unsigned short port_;
  Receive receive_;
  BatchDone batchDone_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::atomic<bool> stopping_{false};
  // Cleared once the kernel refused a segmented send: one send per packet.
  std::atomic<bool> segmentation_{true};
  Syscalls syscalls_;
};

}  // namespace ostrivo
