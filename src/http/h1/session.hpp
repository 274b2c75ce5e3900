// HTTP/1.1 connections: requests read from the connection's buffer (heads
// parsed in place, bodies whole or streamed into a route's sink), run
// through the request steps, and answered with their head formatted in place
// and their body from memory, a file range or a stream of events; a
// WebSocket upgrade hands the connection over.
#pragma once
#include "prelude.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "net/listener.hpp"
#include "net/read_grace.hpp"
#include "net/tls_stream.hpp"

namespace ostrivo {

// Serves HTTP/1.1 on an accepted socket, or on a TLS stream whose handshake
// is done; the session registers with the listener (and its budget) and is
// dropped when the budget refuses it.
void serveHttp1(std::shared_ptr<Listener> listener, const Router& router, std::uint64_t bodyLimit, tcp::socket socket,
                std::string remote);
void serveHttp1(std::shared_ptr<Listener> listener, const Router& router, std::uint64_t bodyLimit, TlsStream&& stream,
                std::string remote);

// What ends the read grace of a listener's HTTP/1.1 connections, plain or TLS.
ReadGraceSweep::EndGrace http1ReadGraceEnd(bool tls);

}  // namespace ostrivo
