// The request and its answer as the middleware and the handlers see them,
// whichever protocol carried them: HTTP/1.1 fills a request from the head it
// read in place, HTTP/2 from a stream's decoded fields, and each writes the
// answer in its own framing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_range.hpp"

namespace ostrivo {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Options, Patch, Connect, Trace, Other };
// Methods are case-sensitive: "get" is Other.
Method methodNamed(std::string_view name);

// The statuses the server answers with; a service may answer any other
// code by casting it.
enum class Status : unsigned {
  Continue = 100,
  SwitchingProtocols = 101,
  Ok = 200,
  Created = 201,
  NoContent = 204,
  PartialContent = 206,
  MovedPermanently = 301,
  Found = 302,
  SeeOther = 303,
  NotModified = 304,
  TemporaryRedirect = 307,
  PermanentRedirect = 308,
  BadRequest = 400,
  Unauthorized = 401,
  Forbidden = 403,
  NotFound = 404,
  MethodNotAllowed = 405,
  RequestTimeout = 408,
  Conflict = 409,
  Gone = 410,
  PreconditionFailed = 412,
  PayloadTooLarge = 413,
  RangeNotSatisfiable = 416,
  TooManyRequests = 429,
  RequestHeaderFieldsTooLarge = 431,
  InternalServerError = 500,
  ServiceUnavailable = 503,
  InsufficientStorage = 507,
};
// "OK", "Not Found", ...; "Unknown" for a code without a phrase.
std::string_view reasonPhrase(unsigned status);

// Connection-specific fields, which HTTP/2 and HTTP/3 forbid (RFC 9113,
// 8.2.2; RFC 9114, 4.2); `lowerName` in lower case.
inline bool isConnectionField(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "proxy-connection";
}

// A request's head and its body. The method, the target and the fields are
// kept as spans of bytes the request holds itself, copied once from where
// the protocol read them, so a request may be moved.
class Request {
 public:
  Method method() const { return method_; }
  // As sent ("GET").
  std::string_view methodName() const { return view(methodAt_); }
  std::string_view target() const { return view(targetAt_); }
  // 10, 11, 20 or 30 (HTTP/3).
  unsigned version() const { return version_; }
  // Over HTTP/1.1, whether the client asked to keep the connection.
  bool keepAlive() const { return keepAlive_; }
  // The first field of that name (any case); empty when absent.
  std::string_view header(std::string_view name) const;
  template <class F>
  void forEachField(F&& f) const {
    for (const auto& [name, value] : fields_) f(view(name), view(value));
  }

  // A body read whole before the chain runs.
  std::string body;

  // --- Filled by a protocol, in any order ---
  // Room for a head of about this many bytes and fields at once, rather
  // than growing piece by piece.
  void reserve(std::size_t bytes, std::size_t fields);
  void setHead(std::string_view method, std::string_view target, unsigned version, bool keepAlive);
  void setMethod(std::string_view method);
  void setTarget(std::string_view target);
  void setVersion(unsigned version, bool keepAlive);
  void addField(std::string_view name, std::string_view value);
  // Ready for the next request; keeps its memory.
  void clear();

 private:
  struct Span {
    std::uint32_t at = 0, size = 0;
  };
  std::string_view view(Span span) const { return std::string_view(bytes_).substr(span.at, span.size); }
  Span append(std::string_view text);

  std::string bytes_;
  Span methodAt_, targetAt_;
  std::vector<std::pair<Span, Span>> fields_;
  Method method_ = Method::Get;
  unsigned version_ = 11;
  bool keepAlive_ = true;
};

// An answer's status, its header fields and its body. The fields are kept
// as the lines of an HTTP/1.1 head ("Name: value\r\n"), which HTTP/1.1 writes
// as they are and HTTP/2 reads back field by field. The framing fields
// (Date, Content-Length, Connection) are the protocol's to add.
class Response {
 public:
  Status status = Status::Ok;

  // Replaces the field of that name (any case), or adds it at the end. A
  // CR, LF or NUL in the value becomes a blank: a value cannot end its line.
  void set(std::string_view name, std::string_view value);
  // Adds a field even when one of that name is there (Set-Cookie).
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // The first value of that name; empty when absent.
  std::string_view header(std::string_view name) const;
  bool has(std::string_view name) const;
  template <class F>
  void forEachField(F&& f) const {
    std::string_view rest = lines_;
    while (!rest.empty()) {
      std::size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      std::size_t colon = line.find(':');
      f(line.substr(0, colon), line.substr(colon + 2));
      rest.remove_prefix(end + 2);
    }
  }
  const std::string& fieldLines() const { return lines_; }
  void setFieldLines(std::string_view lines) { lines_.assign(lines); }

  // The body: these bytes, or, when set, a range of a file or of held bytes.
  std::string body;
  std::optional<BodyRange> range;
  std::uint64_t bodySize() const { return range ? range->size() : body.size(); }

  // Ready for the next answer; keeps its memory.
  void clear();

 private:
  // Where the line of that name starts; npos when absent.
  std::size_t find(std::string_view name) const;
  std::string lines_;
};

}  // namespace ostrivo
