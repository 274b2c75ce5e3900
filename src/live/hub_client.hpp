// One WebSocket client: the upgrade, its reader and its writer.
#pragma once
#include <memory>

#include "http/context.hpp"
#include "live/hub.hpp"

namespace ostrivo {

// Limits and timings of a client connection.
struct ClientLimits {
  static constexpr std::size_t kMaxMessage = 2048;
  static constexpr std::chrono::seconds kReadDeadline{8 * 3600};  // renewed by every pong
  static constexpr std::chrono::seconds kPingPeriod{9600};
  static constexpr std::chrono::seconds kWriteDeadline{60};
};

// The handler of "/ws": takes the connection over as a WebSocket client of
// `hub`. Anything but a WebSocket upgrade gets an HTTP error answer.
void serveWebSocket(const std::shared_ptr<Hub>& hub, Context& ctx);

// "websocket: close 1000 (normal)": the text of a peer's close for the log.
std::string closeErrorText(int code, std::string_view reason);

}  // namespace ostrivo
