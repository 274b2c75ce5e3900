/*
 * Builds the head of an HTTP/1 answer in a buffer the caller reuses. startAnswerHead replaces the
 * buffer's content and endAnswerHead appends to it, so they must run in that order;
 * malformedAnswer writes a complete head by itself.
 */
#include "http/h1/answer_head.hpp"

#include <charconv>

#include "http/message.hpp"
#include "http/request_steps.hpp"

namespace ostrivo {

namespace {

void appendNumber(std::string& out, std::uint64_t number) {
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

}  // namespace

void startAnswerHead(std::string& head, unsigned version, unsigned status, std::string_view fieldLines) {
  head.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(head, status);
  head += ' ';
  head += reasonPhrase(status);
  head += "\r\n";
  head += fieldLines;
}

void endAnswerHead(std::string& head, unsigned version, std::optional<std::uint64_t> length, bool keepAlive) {
  head += "Date: ";
  head += dateHeader();
  head += "\r\n";
  // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so only the departure
  // from the version's default is written.
  if (!keepAlive && version != 10) head += "Connection: close\r\n";
  if (keepAlive && version == 10) head += "Connection: keep-alive\r\n";
  if (length) {
    head += "Content-Length: ";
    appendNumber(head, *length);
    head += "\r\n";
  }
  head += "\r\n";
}

std::string_view malformedAnswer(std::string& head, HttpFault fault) {
  bool tooLarge = faultStatus(fault) == 431;
  std::string_view body = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
  startAnswerHead(head, 11, tooLarge ? 431 : 400, "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
  head += "Content-Length: ";
  appendNumber(head, body.size());
  head += "\r\n\r\n";
  return body;
}

}  // namespace ostrivo
