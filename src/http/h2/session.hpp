// HTTP/2 on a TLS connection whose client chose "h2": the socket's reads
// and writes and the connection's time limits around an Http2Codec.
#pragma once
#include "prelude.hpp"

#include <memory>
#include <string>

#include "http/h2/codec.hpp"
#include "http/router.hpp"
#include "net/listener.hpp"
#include "net/tls_stream.hpp"

namespace ostrivo {

// Serves a TLS connection whose client chose "h2"; it registers with the
// listener (and its connection budget) like an HTTP/1.1 connection.
void serveHttp2(std::shared_ptr<Listener> listener, const Router& router, Http2Limits limits, TlsStream&& stream,
                std::string remote);

}  // namespace ostrivo
