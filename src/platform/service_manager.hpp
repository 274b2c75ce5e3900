// The service manager's notify protocol: one datagram of "KEY=value" lines
// to the Unix socket that NOTIFY_SOCKET names (an absolute path, or "@" and
// an abstract name). Without the variable nothing is sent.
#pragma once
#include <string>
#include <string_view>

namespace ostrivo {

// Sends the state, for example "READY=1" or "MAINPID=1234". Returns an
// error text to log, empty when the datagram went out or nothing was to be
// sent. A malformed NOTIFY_SOCKET is reported by the first call only.
std::string notifyServiceManager(std::string_view state);

}  // namespace ostrivo
