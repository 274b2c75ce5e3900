// The head of an HTTP/1.1 answer, formatted into the connection's head
// buffer: the status line and the answer's own fields, then the fields that
// frame the answer on this connection (Date, Connection, Content-Length).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/h1/request_head.hpp"

namespace ostrivo {

// The status line and the answer's own fields, without the blank line.
void startAnswerHead(std::string& head, unsigned version, unsigned status, std::string_view fieldLines);
// The fields that frame the answer on this connection, and the blank line.
void endAnswerHead(std::string& head, unsigned version, std::optional<std::uint64_t> length, bool keepAlive);
// The whole head of the answer to a request head that cannot be served (431
// for one too large, 400 otherwise), which closes the connection; returns
// the answer's body.
std::string_view malformedAnswer(std::string& head, HttpFault fault);

}  // namespace ostrivo
