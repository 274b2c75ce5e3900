// One request on its way through the middleware chain to its handler.
#pragma once
#include "prelude.hpp"
#include "http/message.hpp"
#include "net/connection_budget.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrivo {

// The TLS stream a WebSocket takes over (net/tls_stream.hpp); the request
// model needs only its name.
class TlsStream;

struct Context;
struct Route;
using Handler = std::function<void(Context&)>;

// Where a streamed request body goes while it arrives, so that a large body
// never has to sit in memory whole. A route registered with Body::Streamed
// gets its handler called right after the header; the handler either
// answers at once or leaves a sink in ctx.bodySink.
struct BodySink {
  enum class End { Complete, TooLarge, Broken };
  virtual ~BodySink() = default;
  // One piece of the body, in order.
  virtual void write(std::string_view piece) = 0;
  // The body ended. With Complete the sink answers ctx; with TooLarge the
  // size limit answers; with Broken nobody can be answered. Either way the
  // sink must leave nothing half-written behind.
  virtual void finish(Context& ctx, End end) = 0;
};

// A connection handed over to another protocol (WebSocket) after its
// request; it leaves the listener, which no longer waits for it. The
// WebSocket library takes the request in its own type, made from the
// request at the hand-over.
using PlainStream = beast::tcp_stream;
using UpgradeRequest = http::request<http::string_body>;
// The connection's place in the budget goes with it (BudgetPlace).
struct Upgrade {
  std::function<void(PlainStream&&, UpgradeRequest&&, BudgetPlace&&)> plain;
  std::function<void(TlsStream&&, UpgradeRequest&&, BudgetPlace&&)> tls;
  explicit operator bool() const { return plain || tls; }
};

// The connection's end of an answer that goes on after its head (a stream
// of Server-Sent Events). Pieces go out in order; it may be used from any
// thread and may outlive the connection, and then does nothing.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  virtual void send(std::string piece) = 0;
  // The connection closes once what was sent is written.
  virtual void end() = 0;
};

// The bytes sent to an answer stream that may wait behind the piece being
// written, for a client that reads slower than they come; past it the
// client is let go (a stream of events is reconnected by the browser)
// instead of held in memory.
constexpr std::size_t kAnswerStreamBacklog = 1024 * 1024;

// Set by a handler whose answer goes on after its head: the head in `res`
// is written without a length (the body ends when the connection closes),
// then `opened` gets the stream. `closed` runs once when the connection
// ends, for whatever reason (the client left, the idle or send time limit,
// the budget, shutdown). Until then the connection counts as waiting, so
// shutdown and the budget may close it like an idle one.
struct StreamedAnswer {
  std::function<void(std::shared_ptr<AnswerStream>)> opened;
  std::function<void()> closed;
  explicit operator bool() const { return static_cast<bool>(opened); }
};

struct Context;

// The decoded path and the raw query of a request target (an absolute
// "http://host/..." target counts from its path); nullopt for a target that
// cannot be served: no leading "/", a broken escape or a NUL byte.
std::optional<std::pair<std::string, std::string>> targetParts(std::string_view target);
// Sets path, originalPath and rawQuery from the request's target; false
// for a target that cannot be served (answered 400).
bool readTarget(Context& ctx);

// The budget and the client a request is counted for.
struct ClientPlaces {
  ConnectionBudget* budget = nullptr;  // null: no limits; outlives the connections
  ClientKey key;
};

struct Context {
  Request req;
  // The decoded request path; the "/pub/" alias step may rewrite it for the
  // steps after it.
  std::string path;
  std::string originalPath;
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> params;
  // The connection's peer (the client a balancer's PROXY protocol header
  // named, when it sent one).
  std::string remoteAddress;
  // Set when a trusted proxy's X-Forwarded-For or Forwarded named another
  // client than the peer; read it through clientAddress().
  std::string forwardedClient;
  ClientPlaces client;
  bool tls = false;
  // The body was over the request size limit and was not read.
  bool bodyTooLarge = false;

  // The answer. Fields set on `res` before a file is served go out with it.
  Response res;
  bool answered = false;
  bool closeConnection = false;
  // What answered, for the status page's figures: the route's pattern,
  // "middleware" when a step of the chain did, "not_found", "redirect", or
  // "other" when the request never reached the router.
  std::string_view route = "other";
  // The route the router found for the request (null: none), once looked up.
  const Route* foundRoute = nullptr;
  bool routeLookedUp = false;
  // Set by the router when the handler must run off the networking threads.
  Handler deferred;
  // Set by a handler of a streamed route to receive the body.
  std::shared_ptr<BodySink> bodySink;
  // Set by a handler that takes the connection over; nothing is answered.
  Upgrade upgrade;
  // Set by a handler whose answer is a stream of events.
  StreamedAnswer streamed;

  std::string_view method() const { return req.methodName(); }
  bool isGet() const { return req.method() == Method::Get; }
  // HEAD is answered like GET, without the body.
  bool isGetOrHead() const { return isGet() || req.method() == Method::Head; }
  std::string_view header(std::string_view name) const { return req.header(name); }
  std::string_view host() const { return header("Host"); }
  // The real client: what the request log, the access log and every
  // per-client limit go by.
  const std::string& clientAddress() const { return forwardedClient.empty() ? remoteAddress : forwardedClient; }
  // First value of a query parameter, decoded; empty when absent.
  std::string query(std::string_view name) const;
  std::string param(std::string_view name) const;

  void setHeader(std::string_view name, std::string_view value) { res.set(name, value); }
  void send(Status status, std::string_view contentType, std::string body);
  void sendEmpty(Status status);
  // The answer written from bytes held in memory (a file the content
  // snapshot holds, a kept page), not from a copy: the answer keeps them
  // while it is written. The range must lie within the bytes.
  void sendHeld(Status status, SharedBytes bytes, std::uint64_t offset, std::uint64_t length);
  // The answer written from a range of an open file, read piece by piece.
  // The file holds a place of the client's in the budget while the answer
  // is written; a client that holds as many files as it may (or a budget
  // that has no room) gets 503 instead, and the file closes at once.
  void sendFileRange(Status status, UniqueFd fd, std::uint64_t offset, std::uint64_t length);
  void redirect(Status status, std::string_view location);
  // A place for one more file (an upload's) or HTTP/2 stream of events of
  // the request's client; nullopt when the client holds as many as it may
  // or no room can be made; an empty hold without a budget.
  std::optional<BudgetHold> holdPlace(Holding holding);
  // 503 with "Retry-After": the client holds as much as it may.
  void answerBusy();

  // Ready for the connection's next request; keeps its memory.
  void clear();
};

}  // namespace ostrivo
