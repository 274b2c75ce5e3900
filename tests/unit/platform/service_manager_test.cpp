// The service manager's notify socket: one datagram per state, and the
// errors named.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/service_manager.hpp"
#include "support/file_tree.hpp"

using namespace ostrivo;

namespace {

// A datagram socket bound at `name` (a path, or "@" and an abstract name).
int boundDatagramSocket(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  return fd;
}

std::string receive(int fd) {
  char buffer[256];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

TEST_F(FileTree, NotifySocketGetsOneDatagramPerState) {
  const std::string pathName = path("notify.sock");
  const std::string abstractName = "@ostrivo-unit-" + std::to_string(::getpid());
  for (const std::string& name : {pathName, abstractName}) {
    int fd = boundDatagramSocket(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(notifyServiceManager("READY=1"), "");
    EXPECT_EQ(notifyServiceManager("MAINPID=42"), "");
    EXPECT_EQ(receive(fd), "READY=1") << name;
    EXPECT_EQ(receive(fd), "MAINPID=42") << name;
    ::close(fd);
  }
  // Nobody listens there (any more): the error names the socket.
  ::setenv("NOTIFY_SOCKET", path("gone.sock").c_str(), 1);
  EXPECT_NE(notifyServiceManager("READY=1").find("gone.sock"), std::string::npos);
  // Not set: nothing to do, no error.
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notifyServiceManager("READY=1"), "");
  // Malformed: reported by the first call only.
  ::setenv("NOTIFY_SOCKET", "relative.sock", 1);
  EXPECT_NE(notifyServiceManager("READY=1").find("not an absolute socket path"), std::string::npos);
  EXPECT_EQ(notifyServiceManager("STOPPING=1"), "");
  ::unsetenv("NOTIFY_SOCKET");
}
