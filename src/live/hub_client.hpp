// One WebSocket client: the upgrade, its reader and its writer.
#pragma once
#include <memory>

#include "http/context.hpp"
#include "live/hub.hpp"

namespace ostrivo {

// Limits and timings of a client connection.
struct ClientLimits {
  static constexpr std::size_t kMaxMessage = 2048;
  static constexpr std::chrono::seconds kWriteDeadline{60};
};

// How soon a client that has gone silent is let go: the writer pings every
// period, and a client that has answered no ping (no pong) for twice the
// period is closed. A browser answers every ping by itself; a silent client
// holding a descriptor is gone within a minute by default.
struct PingTimings {
  std::chrono::milliseconds period{30000};  // key `websocket_ping_period`
  std::chrono::milliseconds readDeadline() const { return 2 * period; }  // renewed by every pong
};

// The handler of "/ws": takes the connection over as a WebSocket client of
// `hub`. Anything but a WebSocket upgrade gets an HTTP error answer.
void serveWebSocket(const std::shared_ptr<Hub>& hub, Context& ctx, PingTimings timings = {});

// "websocket: close 1000 (normal)": the text of a peer's close for the log.
std::string closeErrorText(int code, std::string_view reason);

}  // namespace ostrivo
