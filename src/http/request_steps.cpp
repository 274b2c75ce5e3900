/*
 * Carries a request from its parsed head to its logged answer. A protocol first has the context
 * filled and the target read, then the router run under a guard, which may answer, leave a sink
 * for the body or leave a deferred handler. Once the answer stands, finishAnswer settles its
 * framing and may still change its fields, so it comes before answerHeadFields, which turns both
 * into a list of views. Scratch texts are kept per thread, so loops share no buffers; the Alt-Svc
 * text is the one value they have in common.
 */
#include "http/request_steps.hpp"

#include <charconv>
#include <ctime>

#include "base/http_date.hpp"
#include "base/metrics.hpp"
#include "base/strings.hpp"
#include "http/access_log.hpp"
#include "http/client_address.hpp"

namespace ostrivo {

namespace {

// "1.234ms": the latency in milliseconds with three decimals.
void appendLatency(std::string& out, std::chrono::steady_clock::duration d) {
  // Half a microsecond is added so that the cast, which truncates, rounds to the nearest:
  // 1,234,567 ns becomes 1235 µs and prints as "1.235ms".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d + std::chrono::nanoseconds(500)).count();
  if (micros < 0) micros = 0;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, micros / 1000);
  out.append(buffer, end);
  out += '.';
  // The three decimals are written digit by digit to keep leading zeros: 42 µs gives "0.042ms".
  out += static_cast<char>('0' + micros / 100 % 10);
  out += static_cast<char>('0' + micros / 10 % 10);
  out += static_cast<char>('0' + micros % 10);
  out += "ms";
}

// Log lines longer than this are cut, as every other log line is.
constexpr std::size_t kLongestRequestLine = 2047;

}  // namespace

// The reference is to the calling thread's own string, which a later call rewrites once the second
// has changed.
const std::string& dateHeader() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(now);
  }
  return text;
}

bool prepareContext(Context& ctx, const std::string& remote, const ClientPlaces& client, bool tls, bool bodyTooLarge) {
  ctx.remoteAddress = remote;
  // The forwarded address is stored only when it differs from the peer's.
  if (std::string forwarded = clientOf(ctx.req, remote); forwarded != remote) ctx.forwardedClient = std::move(forwarded);
  ctx.client = client;
  ctx.tls = tls;
  ctx.bodyTooLarge = bodyTooLarge;
  ctx.res.status = Status::Ok;
  if (readTarget(ctx)) return true;
  ctx.closeConnection = true;
  ctx.send(Status::BadRequest, "text/plain; charset=utf-8", "400 Bad Request");
  return false;
}

void dispatchRequest(const Router& router, Context& ctx) {
  runGuarded(ctx, [&] {
    if (router.preRoute(ctx)) return;
    router.dispatch(ctx);
    if (ctx.bodySink && !ctx.answered) {
      // A streamed route whose body was complete with the header.
      auto sink = std::move(ctx.bodySink);
      // The sink has been moved out of the context, and gets the whole body in one write before
      // its end. Both calls run inside the guard, so a throwing sink is answered 500 like a
      // failing handler.
      sink->write(ctx.req.body);
      sink->finish(ctx, BodySink::End::Complete);
    }
  });
}

void finishStreamedBody(Context& ctx, BodySink& sink, BodySink::End end) {
  if (end == BodySink::End::TooLarge) {
    sink.finish(ctx, end);
    ctx.bodyTooLarge = true;
    return answerRequestTooLarge(ctx);
  }
  runGuarded(ctx, [&] { sink.finish(ctx, end); });
}

void dispatchOnStream(const Router& router, Context& ctx) {
  dispatchRequest(router, ctx);
  if (ctx.upgrade && !ctx.answered) {
    // The pending upgrade is dropped before the 400 goes out, so that the context no longer holds
    // one.
    ctx.upgrade = {};
    ctx.send(Status::BadRequest, "text/plain; charset=utf-8", "400 Bad Request");
  }
}

void answerRequestTooLarge(Context& ctx) {
  ctx.closeConnection = true;
  ctx.send(Status::PayloadTooLarge, "text/plain; charset=utf-8", "request too large");
}

namespace {
// Written once at start, before any loop serves: read without a lock.
std::string altSvc;
}  // namespace

// Port 443 gives `h3=":443"; ma=86400`, which a client may remember for a day.
void announceHttp3(unsigned short port) { altSvc = "h3=\":" + std::to_string(port) + "\"; ma=86400"; }

AnswerFraming finishAnswer(Context& ctx) {
  Response& res = ctx.res;
  // `set` replaces an Alt-Svc field that a handler put in. Without a call to announceHttp3 the
  // text is empty and no field is added.
  if (ctx.tls && ctx.req.version() < 30 && !altSvc.empty()) res.set("Alt-Svc", altSvc);
  auto status = static_cast<unsigned>(res.status);
  if (status == 304 || status == 204 || status < 200) {
    res.body.clear();
    res.range.reset();
    return {status, false, 0};
  }
  // The length is taken before the body is dropped: a HEAD for a 5120-byte file still reports
  // 5120, where the reverse order would report 0.
  std::uint64_t length = res.bodySize();
  if (ctx.req.method() == Method::Head) {
    // HEAD gets the length of the body, not its bytes.
    res.body.clear();
    res.range.reset();
  }
  return {status, true, length};
}

void countAndLog(const Context& ctx, unsigned status, std::chrono::steady_clock::time_point started) {
  metrics::countRequest(ctx.route, status);
  // The time is measured once, so the access log and the line below report the same latency.
  std::chrono::steady_clock::duration took = std::chrono::steady_clock::now() - started;
  logAccess(ctx, status, took, ctx.clientAddress());
  // "[http] 200 | 0.042ms | 127.0.0.1 | GET /path", built without a format
  // string: it is written once per request.
  thread_local std::string line;
  line.assign("[http] ");
  char number[16];
  auto [end, ec] = std::to_chars(number, number + sizeof number, status);
  line.append(number, end);
  line += " | ";
  appendLatency(line, took);
  line += " | ";
  line += ctx.clientAddress();
  line += " | ";
  line += ctx.method();
  line += ' ';
  line += ctx.originalPath;
  // The path comes last, so an overlong one is cut at its end while the status, latency and client
  // stay readable.
  if (line.size() > kLongestRequestLine) line.resize(kLongestRequestLine);
  logLine(line);
}

const std::vector<AnswerField>& answerHeadFields(const Response& res, const std::optional<AnswerFraming>& framing,
                                               std::string_view leftOut) {
  thread_local char statusText[16];
  thread_local char lengthText[24];
  thread_local std::string names;
  thread_local std::vector<AnswerField> head;
  char* statusEnd = std::to_chars(statusText, statusText + sizeof statusText, static_cast<unsigned>(res.status)).ptr;
  // The lower-case names go into one string, sized first: the views into it
  // must stay put.
  names.clear();
  // The field lines also hold separators and values, so their size is more than all the names
  // need. A reallocation midway would leave the views already in `head` dangling.
  names.reserve(res.fieldLines().size());
  head.clear();
  head.emplace_back(":status", std::string_view(statusText, static_cast<std::size_t>(statusEnd - statusText)));
  res.forEachField([&](std::string_view fieldName, std::string_view value) {
    std::size_t at = names.size();
    appendLower(names, fieldName);
    std::string_view name = std::string_view(names).substr(at);
    // Names are compared in lower case, so `leftOut` must be given that way. A handler's own date
    // and content-length are dropped even without framing; a skipped name merely stays unused in
    // `names`.
    if (isConnectionField(name) || name == "date" || name == "content-length" || (!leftOut.empty() && name == leftOut))
      return;
    // The value still points into the answer's own lines, so `res` must not change while the head
    // is in use.
    head.emplace_back(name, value);
  });
  if (framing) head.emplace_back("date", dateHeader());
  if (framing && framing->hasLength) {
    char* lengthEnd = std::to_chars(lengthText, lengthText + sizeof lengthText, framing->length).ptr;
    head.emplace_back("content-length", std::string_view(lengthText, static_cast<std::size_t>(lengthEnd - lengthText)));
  }
  return head;
}

}  // namespace ostrivo
