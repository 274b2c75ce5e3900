/*
 * Sends each state as one datagram over a socket opened for that call, so the only thing kept
 * between calls is whether a malformed name was already reported.
 */
#include "platform/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace ostrivo {

namespace {
std::atomic<bool> malformedReported{false};
}

std::string notifyServiceManager(std::string_view state) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (!value || !*value) return {};
  std::string name = value;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  bool usable = (name[0] == '/' || name[0] == '@') && name.size() >= 2 && name.size() < sizeof address.sun_path &&
                name.find('\0') == std::string::npos;
  if (!usable) {
    // The exchange sets the flag and reads its old value in one step, so concurrent callers get
    // the text once.
    if (malformedReported.exchange(true)) return {};
    return "NOTIFY_SOCKET=\"" + name +
           "\" is not an absolute socket path or @abstract name: the service manager is not told";
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  // Counts no terminator, since a trailing zero byte would become part of an abstract name: "@ab"
  // gives the offset plus 3.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::string("notify socket: ") + std::strerror(errno);
  ssize_t sent =
      ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  // Kept before the message is built, as its allocations may change errno.
  int error = errno;
  if (sent < 0) return "notify " + name + ": " + std::strerror(error);
  return {};
}

}  // namespace ostrivo
