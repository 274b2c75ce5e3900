#include "server/request_steps.hpp"

#include <charconv>
#include <ctime>

#include "server/acme_challenges.hpp"
#include "server/http_date.hpp"
#include "server/metrics.hpp"

namespace ostrivo {

namespace {

// "1.234ms": the latency in milliseconds with three decimals.
void appendLatency(std::string& out, std::chrono::steady_clock::duration d) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d + std::chrono::nanoseconds(500)).count();
  if (micros < 0) micros = 0;
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, micros / 1000);
  out.append(buffer, end);
  out += '.';
  out += static_cast<char>('0' + micros / 100 % 10);
  out += static_cast<char>('0' + micros / 10 % 10);
  out += static_cast<char>('0' + micros % 10);
  out += "ms";
}

// Log lines longer than this are cut, as every other log line is.
constexpr std::size_t kLongestRequestLine = 2047;

}  // namespace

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

bool prepareContext(Context& ctx, http::request<http::string_body>&& req, const std::string& remote, bool tls,
                    bool bodyTooLarge) {
  ctx.req = std::move(req);
  ctx.remoteAddress = remote;
  ctx.tls = tls;
  ctx.bodyTooLarge = bodyTooLarge;
  ctx.res.version(ctx.req.version());
  ctx.res.result(http::status::ok);
  if (readTarget(ctx)) return true;
  ctx.closeConnection = true;
  ctx.send(http::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request");
  return false;
}

void dispatchRequest(const Router& router, Context& ctx) {
  // ACME's HTTP-01 validations come before every middleware, so that no
  // site tree can answer or shadow them.
  if (!ctx.tls && ctx.path.rfind(kHttpChallengePrefix, 0) == 0) {
    runGuarded(ctx, [&] { answerHttpChallenge(ctx); });
    return;
  }
  runGuarded(ctx, [&] {
    router.dispatch(ctx);
    if (ctx.bodySink && !ctx.answered) {
      // A streamed route whose body was complete with the header.
      auto sink = std::move(ctx.bodySink);
      sink->write(ctx.req.body());
      sink->finish(ctx, BodySink::End::Complete);
    }
  });
}

unsigned finishAnswer(Context& ctx, bool keepAlive) {
  bool head = ctx.req.method() == http::verb::head;
  if (ctx.fileRes) {
    auto& res = *ctx.fileRes;
    unsigned status = res.result_int();
    res.version(ctx.req.version());
    res.set(http::field::date, dateHeader());
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (head) {
      // HEAD gets the length of the file, not its bytes.
      http::response<http::string_body> empty(res.base());
      empty.content_length(res.body().size());
      ctx.res = std::move(empty);
      ctx.fileRes.reset();
    }
    return status;
  }
  auto& res = ctx.res;
  unsigned status = res.result_int();
  res.set(http::field::date, dateHeader());
  res.keep_alive(keepAlive);
  if (status == 304 || status == 204 || status < 200) {
    res.erase(http::field::content_length);
    res.body().clear();
  } else {
    std::size_t length = res.body().size();
    res.content_length(length);
    if (head) res.body().clear();
  }
  return status;
}

void countAndLog(const Context& ctx, unsigned status, std::chrono::steady_clock::time_point started,
                 const std::string& remote) {
  metrics::countRequest(ctx.route, status);
  // "[http] 200 | 0.042ms | 127.0.0.1 | GET /path", built without a format
  // string: it is written once per request.
  thread_local std::string line;
  line.assign("[http] ");
  char number[16];
  auto [end, ec] = std::to_chars(number, number + sizeof number, status);
  line.append(number, end);
  line += " | ";
  appendLatency(line, std::chrono::steady_clock::now() - started);
  line += " | ";
  line += remote;
  line += " | ";
  line += ctx.method();
  line += ' ';
  line += ctx.originalPath;
  if (line.size() > kLongestRequestLine) line.resize(kLongestRequestLine);
  logLine(line);
}

}  // namespace ostrivo
