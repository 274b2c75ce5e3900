// HTTP/2 on a TLS connection whose client chose "h2": the socket's reads
// and writes and the connection's time limits around an Http2Codec.
#pragma once
#include "prelude.hpp"

#include <memory>
#include <string>

#include "http/context.hpp"

namespace ostrivo {

class HttpServer;

// Serves a TLS connection whose client chose "h2"; it registers with the
// server (and its connection budget) like an HTTP/1.1 connection.
void serveHttp2(std::shared_ptr<HttpServer> server, TlsStream&& stream, std::string remote);

}  // namespace ostrivo
