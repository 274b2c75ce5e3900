// The status page for monitoring, on an address of its own (the setting
// `status_listen`): GET /metrics in the Prometheus text format and GET
// /healthz, 200 while the server takes requests, 503 once shutdown began.
// Nothing else is served there, and its requests are not logged.
#pragma once
#include "prelude.hpp"

#include <memory>
#include <string>

namespace ostrivo {

class StatusPage;

// Listens on "address:port" ("127.0.0.1:9145", "[::1]:9145"). Null, with a log
// line, when the address is malformed or cannot be bound; the server goes
// on without the status page then.
std::shared_ptr<StatusPage> startStatusPage(asio::io_context& io, const std::string& listen);

}  // namespace ostrivo
