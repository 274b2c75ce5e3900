// The UDP listener's sends when the socket's buffer is full: the batch the
// kernel did not take waits (one per loop) and goes out, in order and
// once, when the socket is writable; sends meanwhile keep nothing.
#include "net/udp_listener.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

using namespace ostrivo;

namespace {

// The sends the kernel would see: what went out; how many segmented sends
// to refuse, and with which error; how many packets sent one by one it
// takes before the buffer is full, and how many such calls it refuses.
struct FakeKernel {
  static inline std::string wire;
  static inline int segmentedRefusals = 0, segmentedErrno = EAGAIN;
  static inline int takeBeforeFull = 0, singleRefusals = 0;

  static void record(const msghdr& message) {
    for (std::size_t i = 0; i < message.msg_iovlen; ++i)
      wire.append(static_cast<const char*>(message.msg_iov[i].iov_base), message.msg_iov[i].iov_len);
  }
  static ssize_t sendmsg(int, const msghdr* message, int) {
    if (segmentedRefusals > 0) {
      --segmentedRefusals;
      errno = segmentedErrno;
      return -1;
    }
    record(*message);
    return static_cast<ssize_t>(message->msg_iov[0].iov_len);
  }
  static int sendmmsg(int, mmsghdr* messages, unsigned count, int) {
    unsigned taken = 0;
    while (taken < count && (singleRefusals == 0 || takeBeforeFull > 0)) {
      record(messages[taken++].msg_hdr);
      if (takeBeforeFull > 0) --takeBeforeFull;
    }
    if (taken > 0) return static_cast<int>(taken);
    --singleRefusals;
    errno = EAGAIN;
    return -1;
  }
};

std::string packets(std::size_t count, std::size_t segment, char first) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += std::string(segment, static_cast<char>(first + i));
  return bytes;
}

const std::uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

TEST(UdpListener, ABatchAFullBufferRefusedGoesOutOnceWritable) {
  struct Case {
    const char* name;
    std::size_t packets;
    int segmentedRefusals, segmentedErrno, takeBeforeFull, singleRefusals;
  } cases[] = {
      {"a segmented send refused whole", 4, 1, EAGAIN, 0, 0},
      {"refused twice before the socket takes it", 4, 2, EAGAIN, 0, 0},
      {"one packet refused", 1, 0, 0, 0, 1},
      // A kernel that cannot segment: the packets go one by one.
      {"one by one, the first taken and the rest refused", 3, 1, EIO, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    UdpListener listener({&context}, "127.0.0.1", 0, [](std::size_t, const Datagram&) {}, nullptr);
    listener.setSyscalls({FakeKernel::sendmsg, FakeKernel::sendmmsg});
    ASSERT_FALSE(listener.start());
    UdpAddress to;
    auto& v4 = reinterpret_cast<sockaddr_in&>(to.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.size = sizeof v4;
    constexpr std::size_t kSegment = 100;
    std::string batch = packets(c.packets, kSegment, 'a');
    FakeKernel::wire.clear();
    FakeKernel::segmentedRefusals = c.segmentedRefusals;
    FakeKernel::segmentedErrno = c.segmentedErrno;
    FakeKernel::takeBeforeFull = c.takeBeforeFull;
    FakeKernel::singleRefusals = c.singleRefusals;

    EXPECT_FALSE(listener.send(0, to, {}, bytesOf(batch), batch.size(), kSegment)) << "the buffer was full";
    EXPECT_TRUE(listener.blocked(0));
    // While it waits, another send keeps nothing.
    std::string other = packets(1, kSegment, 'x');
    EXPECT_FALSE(listener.send(0, to, {}, bytesOf(other), other.size(), kSegment));

    bool ready = false;
    listener.whenWritable(0, [&] { ready = true; });
    for (int turns = 0; !ready && turns < 1000; ++turns) context.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ready) << "the waiting connection was told";
    EXPECT_FALSE(listener.blocked(0));
    EXPECT_EQ(FakeKernel::wire, batch) << "every packet went out once, in order";
  }
}
