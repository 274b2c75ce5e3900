/*
 * Takes a request from its parsed message to its log line. prepareContext fills the Context,
 * dispatchRequest has the ACME step or the router answer it, finishAnswer completes the headers
 * and drops bodies that must not be sent, and countAndLog records the outcome. The Context is the
 * state they share.
 */
#include "server/request_steps.hpp"

#include <cstdio>
#include <ctime>

#include "server/acme_challenges.hpp"
#include "server/http_date.hpp"
#include "server/metrics.hpp"

namespace ostrivo {

namespace {

std::string latencyText(std::chrono::steady_clock::duration d) {
  char buffer[32];
  double ms = std::chrono::duration<double, std::milli>(d).count();
  std::snprintf(buffer, sizeof buffer, "%.3fms", ms);
  return buffer;
}

}  // namespace

// Formats the date once a second per thread. The reference is to thread-local text that a later
// call on the same thread may overwrite, so copy it to keep it.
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
  // A request whose target cannot be read ends its connection; false tells the caller that the 400
  // is already in ctx.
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
    // Read before the HEAD branch below resets fileRes.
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
    // These statuses carry no body, so neither a length nor body bytes may remain.
    res.erase(http::field::content_length);
    res.body().clear();
  } else {
    std::size_t length = res.body().size();
    // The length is set before HEAD clears the body: a 1200-byte page still announces 1200.
    res.content_length(length);
    if (head) res.body().clear();
  }
  return status;
}

void countAndLog(const Context& ctx, unsigned status, std::chrono::steady_clock::time_point started,
                 const std::string& remote) {
  metrics::countRequest(ctx.route, status);
  logf("[http] %u | %s | %s | %s %s", status, latencyText(std::chrono::steady_clock::now() - started).c_str(),
       remote.c_str(), std::string(ctx.method()).c_str(), ctx.originalPath.c_str());
}

}  // namespace ostrivo
