// The PROXY protocol (versions 1 and 2) a load balancer puts before the
// connection's first byte: who the client is. Only peers listed in
// `proxy_protocol` send it, and from them it is required; the listener
// reads it before TLS or HTTP see a byte.
#pragma once
#include "prelude.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrivo {

struct ProxyHeader {
  enum class State { Incomplete, Invalid, Complete };
  State state = State::Incomplete;
  // Complete: the header's bytes. Incomplete: how many bytes are needed at
  // least before it can be judged again.
  std::size_t length = 0;
  // Complete: the client's address; empty for a header that names none (a
  // balancer's own health check: v2 LOCAL, v1 UNKNOWN, a Unix socket), when
  // the peer's address stays.
  std::string client;
  std::string error;  // Invalid: why
};

// The header at the start of `bytes` (all bytes read so far).
ProxyHeader parseProxyHeader(std::string_view bytes);

// Reads the header from `socket`, taking exactly its bytes, within
// `deadline`; then `serve` gets the socket and the client's address (the
// peer's when the header names none). A connection without a valid header
// in time is closed with a log line naming the peer.
void readProxyHeader(tcp::socket socket, std::string peer, std::chrono::milliseconds deadline,
                     std::function<void(tcp::socket, std::string)> serve);

}  // namespace ostrivo
